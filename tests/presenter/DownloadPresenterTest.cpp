// The main window's behaviour without a display: a recording view, and a host that carries
// the worker's calls over to the test's thread and makes the worker wait for them, as a
// window's GUI thread does. The serial numbers' downloads go to the simulated target.
#include "presenter/DownloadPresenter.h"
#include "presenter/StatusTexts.h"
#include "presenter/WorkerRelay.h"

#include "loader/CommandPacket.h"
#include "sim/SimulatedTarget.h"
#include "store/BoardNumbers.h"
#include "store/NumberStore.h"
#include "system/Sha256.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace sorbel::presenter {
namespace {

using namespace std::chrono_literals;

// The main window's tab order, which is where a toolkit moves the focus from a button it
// disables.
const std::vector<int> tabOrder{exitButton,  fileBoxControl, browseButton,   statusListControl,
                                startButton, runButton,      configureButton};

class RecordingView : public DownloadView {
public:
    std::function<void(const std::string&)> onLine; // called with each line added
    std::vector<std::string> lines;
    std::string fileText;
    std::map<int, bool> enabled{{exitButton, true},       {browseButton, true},
                                {startButton, true},      {runButton, true},
                                {configureButton, true},  {fileBoxControl, true},
                                {statusListControl, true}};
    int focus = noControl;
    std::vector<Question> asked;
    std::vector<Question> closed;
    bool answer = false;
    std::function<void()> duringQuestion;
    std::vector<std::string> warnings;
    std::vector<FileRequest> requests;
    std::optional<std::string> chosenFile;
    std::optional<DownloadSettings> configuration; // what OK leaves; nothing: Cancel

    void addLine(const std::string& text, bool) override {
        lines.push_back(text);
        if (onLine)
            onLine(text);
    }
    void replaceLastLine(const std::string& text) override { lines.back() = text; }
    void setFileText(const std::string& path) override { fileText = path; }
    bool buttonEnabled(int id) const override { return enabled.at(id); }
    void setButtonEnabled(int id, bool on) override {
        enabled[id] = on;
        if (on || focus != id)
            return;
        // Onwards in the tab order to the next enabled control, round the end.
        const auto at = std::find(tabOrder.begin(), tabOrder.end(), id) - tabOrder.begin();
        focus = noControl;
        for (std::size_t step = 1; step < tabOrder.size(); ++step) {
            const int next = tabOrder[(at + step) % tabOrder.size()];
            if (enabled[next]) {
                focus = next;
                break;
            }
        }
    }
    int focusedControl() const override { return focus; }
    void setFocusTo(int id) override { focus = id; }
    bool ask(Question question, const std::string&) override {
        asked.push_back(question);
        closedNow_ = false;
        if (duringQuestion)
            duringQuestion();
        return closedNow_ ? false : answer;
    }
    void closeQuestion(Question question) override {
        closed.push_back(question);
        closedNow_ = true;
    }
    void warn(const std::string& text) override { warnings.push_back(text); }
    std::optional<std::string> chooseFile(const FileRequest& request) override {
        requests.push_back(request);
        return chosenFile;
    }
    bool editConfiguration(DownloadSettings& settings) override {
        if (!configuration)
            return false;
        settings = *configuration;
        return true;
    }

private:
    bool closedNow_ = false;
};

// The windows' relay over a queue that the test's thread serves (pump): each waiting call
// waits until the test has run it, or until close(). The bar and the boxes are recorded.
class QueuedHost : public WorkerRelay {
public:
    std::vector<std::string> boxes;
    bool connectionOver = false;
    int barMaximum = 0;
    int barPosition = 0;
    int framesStarted = 0;

    void attach(DownloadPresenter& presenter) { attachPresenter(presenter); }
    // The frame the relay started has ended (the view's timer).
    void endFrame() { progressFrameEnded(); }
    void connectionEnded(ConnectionEnd end) override {
        WorkerRelay::connectionEnded(end);
        callOnView([this] { connectionOver = true; });
    }

    // Runs the worker's calls until done() or the limit; returns done().
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        while (!done()) {
            // done() may turn true without a call (a packet the target logged): asked again
            // every 50 ms.
            const auto step = std::min(end, std::chrono::steady_clock::now() + 50ms);
            if (!changed_.wait_until(lock, step, [this] { return !queue_.empty(); })) {
                if (std::chrono::steady_clock::now() >= end)
                    return done();
                continue;
            }
            Pending pending = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            pending.fn();
            lock.lock();
            *pending.ran = true;
            changed_.notify_all();
        }
        return true;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    struct Pending {
        std::function<void()> fn;
        std::shared_ptr<bool> ran;
    };

    bool onViewThread() const override { return std::this_thread::get_id() == viewThread_; }
    bool callOnView(std::function<void()> fn) override {
        if (onViewThread()) {
            fn();
            return true;
        }
        std::unique_lock lock(mutex_);
        if (closed_)
            return false;
        auto ran = std::make_shared<bool>(false);
        queue_.push_back({std::move(fn), ran});
        changed_.notify_all();
        changed_.wait(lock, [&] { return *ran || closed_; });
        return *ran;
    }
    void postOnView(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        if (!closed_)
            queue_.push_back({std::move(fn), std::make_shared<bool>(false)});
        changed_.notify_all();
    }
    void startProgressFrame() override { ++framesStarted; }
    void drawProgressRange(int maximum) override {
        barMaximum = maximum;
        barPosition = std::clamp(barPosition, 0, maximum);
    }
    void drawProgress(int position) override { barPosition = std::clamp(position, 0, barMaximum); }
    void showWorkerBox(const std::string& text) override { boxes.push_back(text); }

    const std::thread::id viewThread_ = std::this_thread::get_id();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending> queue_;
    bool closed_ = false;
};

class Presenter : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("sorbel-presenter-" +
                  std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        dir = folder.string() + "/";
    }
    void TearDown() override {
        host.close();
        presenter.shutdown();
        std::filesystem::remove_all(folder);
    }

    void writeSettings(const std::string& name, const std::string& text) {
        std::ofstream(dir + name) << text;
    }
    // A port that never opens, so that a Start ends at once with its box.
    void open(const std::string& keys = "Port=" + std::string("/nonexistent/sorbel-tty") + "\n",
              const std::string& named = "") {
        writeSettings("sorbel.ini", "[Sorbel]\n" + keys);
        store.locateSettingsFile(dir, named);
        host.attach(presenter);
        faults = presenter.initialise(SerialPort::instance());
    }

    std::filesystem::path folder;
    std::string dir;
    RecordingView view;
    QueuedHost host;
    SettingsStore store;
    DownloadPresenter presenter{view, host, store};
    std::string faults;
};

TEST_F(Presenter, InitialiseShowsTheConnectPromptAndGivesExitTheFocus) {
    open("Port=COM3\nBaud=115200\nFile=/boards/blink.hex\n");
    EXPECT_EQ(view.lines,
              (std::vector<std::string>{"    Connect test board to PC COM3 at 115200 Baud.",
                                        "    Click Start."}));
    EXPECT_FALSE(view.enabled[runButton]);
    EXPECT_EQ(view.focus, exitButton);
    EXPECT_EQ(view.fileText, "/boards/blink.hex");
    EXPECT_EQ(presenter.session()->downloadPath(), "/boards/blink.hex");
    EXPECT_EQ(faults, "");
    EXPECT_FALSE(presenter.jobRunning());
}

TEST_F(Presenter, InitialiseSaysOnceThatTheSettingsJoinCommands) {
    open("Port=COM3\nBaud=115200\nJoinRecords=yes\n");
    EXPECT_EQ(view.lines, (std::vector<std::string>{
                              "    Connect test board to PC COM3 at 115200 Baud.",
                              "    Click Start.", "    Joined commands: up to 128 bytes each."}));
    EXPECT_TRUE(store.snapshot().joinRecords);
}

// A reset sequence in the settings file wins over Reset= there: one line says so, no box.
TEST_F(Presenter, InitialiseSaysOnceThatTheResetSequenceWins) {
    open("Port=COM3\nBaud=115200\nReset=rts\nResetSequence=dtr=0,wait=50,dtr=1\n");
    EXPECT_EQ(view.lines,
              (std::vector<std::string>{"    Connect test board to PC COM3 at 115200 Baud.",
                                        "    Click Start.",
                                        dir + "sorbel.ini: ResetSequence= is used; Reset=rts is "
                                              "ignored"}));
    EXPECT_EQ(faults, "");
}

// The command line names the settings file without its ending: a name given with it is
// looked for as NAME.ini.ini, and the line says how to name it.
TEST_F(Presenter, MissingSettingsFileNamedWithItsEndingGetsAHint) {
    const std::string hint = " not found: defaults in use (name the file without .ini).";
    struct Case {
        std::string named, file, ending;
    };
    for (const Case& c : std::vector<Case>{
             {"board1.ini", "board1.ini.ini", hint},
             {"Board1.INI", "Board1.INI.ini", hint},
             {"board1", "board1.ini", " not found: defaults in use."},
             {"board1.ini.bak", "board1.ini.bak.ini", " not found: defaults in use."},
         }) {
        SCOPED_TRACE(c.named);
        RecordingView lines;
        QueuedHost quiet;
        SettingsStore settings;
        DownloadPresenter shown{lines, quiet, settings};
        quiet.attach(shown);
        settings.locateSettingsFile(dir, dir + c.named);
        shown.initialise(SerialPort::instance());
        ASSERT_EQ(lines.lines.size(), 3u);
        EXPECT_EQ(lines.lines[2], "    Settings file " + dir + c.file + c.ending);
    }
}

// The worker's positions come faster than a window draws: the relay posts one call at a
// time, and the newest position is on the bar before any later call the worker waits for
// takes effect. A range keeps its low 16 bits, and 0 there is an empty bar, not a busy one.
TEST_F(Presenter, TheRelayDrawsTheNewestPositionBeforeTheWorkersNextCall) {
    open();
    struct Case {
        int range;
        int maximum;
        int last;
    };
    for (const Case& c : {Case{70000, 4464, 4000}, Case{0x10000, 1, 1}}) {
        SCOPED_TRACE(c.range);
        int drawnAtLine = -1;
        view.onLine = [&](const std::string& text) {
            if (text == "after the positions " + std::to_string(c.range))
                drawnAtLine = host.barPosition;
        };
        const int framesBefore = host.framesStarted;
        std::atomic<bool> goOn{false};
        std::thread worker([&] {
            host.setProgressRange(c.range);
            host.setProgressPos(1);
            while (!goOn.load())
                std::this_thread::sleep_for(1ms);
            for (int position = 2; position <= c.last; ++position)
                host.setProgressPos(position);
            host.addStatusLine("after the positions " + std::to_string(c.range));
        });
        // The first position's call has drawn it and begun a frame, which has not ended when
        // the others come: they post nothing, and only the rule draws the newest.
        EXPECT_TRUE(host.pumpUntil([&] { return host.framesStarted == framesBefore + 1; }));
        goOn = true;
        EXPECT_TRUE(host.pumpUntil([&] { return drawnAtLine >= 0; }));
        worker.join();
        host.endFrame();
        EXPECT_EQ(host.barMaximum, c.maximum);
        EXPECT_EQ(drawnAtLine, c.last);
        // One posted call began one frame; the rest waited for its end.
        EXPECT_EQ(host.framesStarted, framesBefore + 1);
        view.onLine = nullptr;
    }
}

TEST_F(Presenter, InitialiseNamesAMissingSettingsFileAndRefusedValues) {
    open("Baud=fast\n", dir + "board1");
    ASSERT_EQ(view.lines.size(), 3u);
    EXPECT_EQ(view.lines[2], "    Settings file " + dir + "board1.ini not found: defaults in use.");

    RecordingView otherView;
    QueuedHost otherHost;
    SettingsStore otherStore;
    DownloadPresenter other{otherView, otherHost, otherStore};
    otherHost.attach(other);
    otherStore.locateSettingsFile(dir, "");
    const std::string box = other.initialise(SerialPort::instance());
    EXPECT_EQ(box.rfind("Settings error\n" + dir + "sorbel.ini: ", 0), 0u) << box;
    EXPECT_EQ(otherView.lines.size(), 2u);
}

struct RepeatCase {
    const char* name;
    std::vector<std::string> arriving;
    std::vector<std::string> shown;
};

class RepeatedLines : public Presenter, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatedLines, CountOnTheLastLine) {
    open();
    const std::string connect =
        "    Connect test board to PC /nonexistent/sorbel-tty at 9600 Baud.";
    for (const std::string& line : GetParam().arriving)
        presenter.statusLine(line);
    std::vector<std::string> shown{connect};
    shown.insert(shown.end(), GetParam().shown.begin(), GetParam().shown.end());
    EXPECT_EQ(view.lines, shown);
    // Copy all's text is the list as shown.
    std::string copied;
    for (const std::string& line : shown)
        copied += line + "\n";
    EXPECT_EQ(presenter.statusText(), copied);
}

// After the connect prompt and "    Click Start.".
INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedLines,
    ::testing::Values(
        RepeatCase{"Distinct", {"a", "b", "a"}, {"    Click Start.", "a", "b", "a"}},
        RepeatCase{"ThreeInARow",
                   {"HELLO received.", "HELLO received.", "HELLO received."},
                   {"    Click Start.", "HELLO received. (x3)"}},
        RepeatCase{"CountEndsWithADifferentLine",
                   {"x", "x", "y", "y", "x"},
                   {"    Click Start.", "x (x2)", "y (x2)", "x"}},
        RepeatCase{"EqualToThePromptBefore", {"    Click Start."}, {"    Click Start. (x2)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One step: the worker sets a button, or the operator moves the focus.
struct FocusStep {
    int id;
    bool enabled;
    int operatorFocus = noControl;
};

struct FocusCase {
    const char* name;
    int focusAtStart;
    std::vector<FocusStep> steps;
    int focusAtEnd;
};

class FocusRules : public Presenter, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(FocusRules, FocusComesBackAfterTheJob) {
    open();
    view.focus = GetParam().focusAtStart;
    for (const FocusStep& step : GetParam().steps) {
        if (step.operatorFocus != noControl)
            view.focus = step.operatorFocus;
        else
            presenter.workerButton(step.id, step.enabled);
    }
    EXPECT_EQ(view.focus, GetParam().focusAtEnd);
}

const std::vector<FocusStep> wholeJob{{startButton, false},    {configureButton, false},
                                      {runButton, false},      {runButton, true},
                                      {configureButton, true}, {startButton, true}};

INSTANTIATE_TEST_SUITE_P(
    Cases, FocusRules,
    ::testing::Values(
        FocusCase{"StartGetsItBack", startButton, wholeJob, startButton},
        FocusCase{"RunGetsItBack",
                  runButton,
                  {{runButton, true},
                   {runButton, false},
                   {startButton, false},
                   {runButton, true},
                   {startButton, true}},
                  runButton},
        FocusCase{
            "RunStillDisabledHandsItToStart",
            runButton,
            {{runButton, true}, {runButton, false}, {startButton, false}, {startButton, true}},
            startButton},
        FocusCase{"OperatorMovedItMeanwhile",
                  startButton,
                  {{startButton, false}, {0, false, browseButton}, {startButton, true}},
                  browseButton},
        FocusCase{"ExitKeepsItWhenNoButtonOfTheWorkerHadIt", exitButton, wholeJob, exitButton}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Presenter, NothingToDoStartsNothing) {
    open("Port=/nonexistent/sorbel-tty\nMassErase=No\nProgram=No\nVerify=No\n");
    presenter.start();
    EXPECT_EQ(view.warnings, std::vector<std::string>{nothingToDoText});
    EXPECT_FALSE(presenter.worker()->running());
    EXPECT_TRUE(view.enabled[configureButton]);
    EXPECT_EQ(presenter.session()->controlFlags.linkActive.get(), 0);
}

TEST_F(Presenter, StartTakesRunAndConfigureAtOnceAndAPortThatFailsGivesThemBack) {
    open();
    view.enabled[runButton] = true;
    presenter.start();
    // Before the worker reported anything.
    EXPECT_FALSE(view.enabled[runButton]);
    EXPECT_FALSE(view.enabled[configureButton]);
    EXPECT_EQ(presenter.session()->controlFlags.linkActive.get(), 1);
    ASSERT_TRUE(host.pumpUntil([&] { return host.connectionOver; }));
    EXPECT_EQ(host.boxes.size(), 1u);
    EXPECT_TRUE(view.enabled[runButton]);
    EXPECT_TRUE(view.enabled[configureButton]);
    EXPECT_TRUE(view.enabled[startButton]);
}

struct RunCase {
    const char* name;
    JobResult lastJob;
    bool answer;
    bool asks;
    bool runs;
};

class RunAfterAJob : public Presenter, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunAfterAJob, AsksOnlyAfterAFailedDownload) {
    open();
    view.enabled[runButton] = true;
    view.focus = runButton;
    view.answer = GetParam().answer;
    presenter.jobEnded({GetParam().lastJob});
    presenter.run();
    EXPECT_EQ(view.asked.size(), GetParam().asks ? 1u : 0u);
    if (GetParam().asks) {
        EXPECT_EQ(view.asked[0], Question::partialRun);
    }
    EXPECT_EQ(presenter.session()->controlFlags.runRequested.on(), GetParam().runs);
    EXPECT_EQ(view.enabled[runButton], !GetParam().runs);
    if (GetParam().runs) {
        EXPECT_TRUE(view.enabled[configureButton]);
        EXPECT_EQ(view.focus, startButton);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunAfterAJob,
    ::testing::Values(RunCase{"AfterSuccess", JobResult::complete, false, false, true},
                      RunCase{"AfterFlashErrorNo", JobResult::failed, false, true, false},
                      RunCase{"AfterFlashErrorYes", JobResult::failed, true, true, true},
                      RunCase{"AfterAFileThatDidNotOpen", JobResult::fileOpenError, false, false,
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Presenter, QuitIdleEndsAtOnce) {
    open();
    EXPECT_TRUE(presenter.mayClose());
    EXPECT_TRUE(view.asked.empty());
}

TEST_F(Presenter, QuitDuringADownloadAsksOnceAndTheEndClosesTheQuestion) {
    open();
    presenter.start(); // the worker now waits for its first call to be shown
    presenter.workerButton(startButton, false); // as the worker does once its port is open
    ASSERT_TRUE(presenter.jobRunning());

    view.answer = false;
    EXPECT_FALSE(presenter.mayClose());
    EXPECT_EQ(view.asked, std::vector<Question>{Question::exit});

    // A second request while the question is open adds none; the end of the download closes it.
    bool secondRequest = true;
    view.duringQuestion = [&] {
        secondRequest = presenter.mayClose();
        presenter.connectionEnded(ConnectionEnd::jobEnded);
    };
    view.answer = true;
    EXPECT_FALSE(presenter.mayClose());
    EXPECT_FALSE(secondRequest);
    EXPECT_EQ(view.asked.size(), 2u);
    EXPECT_EQ(view.closed, std::vector<Question>{Question::exit});
}

TEST_F(Presenter, EscapeWhileWaitingForTheTargetAsksAndAMatchClosesTheQuestion) {
    open();
    EXPECT_FALSE(presenter.escape()); // not waiting: the view ends the window
    presenter.portOpened();
    view.duringQuestion = [&] { presenter.identificationReceived(true); };
    EXPECT_TRUE(presenter.escape());
    EXPECT_EQ(view.asked, std::vector<Question>{Question::stopWaiting});
    EXPECT_EQ(view.closed, std::vector<Question>{Question::stopWaiting});
    EXPECT_FALSE(presenter.escape()); // the target answered: no longer waiting
}

TEST_F(Presenter, ConfigureSavesAddsAConnectLineAndDisablesRun) {
    open();
    view.enabled[runButton] = true;
    DownloadSettings chosen = store.snapshot();
    chosen.port = "COM2";
    chosen.baud = 115200;
    view.configuration = chosen;
    presenter.configure();
    EXPECT_EQ(view.lines.back(), "    Connect test board to PC COM2 at 115200 Baud. Click Start.");
    EXPECT_FALSE(view.enabled[runButton]);
    EXPECT_TRUE(view.warnings.empty());
    std::ifstream file(dir + "sorbel.ini");
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    EXPECT_NE(text.find("Port=COM2"), std::string::npos) << text;

    // Cancel changes nothing.
    view.configuration.reset();
    view.enabled[runButton] = true;
    presenter.configure();
    EXPECT_TRUE(view.enabled[runButton]);
}

TEST_F(Presenter, AFailedSaveNamesTheFileAndKeepsTheNewValues) {
    open();
    std::filesystem::remove_all(folder); // the settings' folder is gone
    presenter.configure();               // Cancel
    view.chosenFile = "/boards/new.hex";
    presenter.browse();
    ASSERT_EQ(view.warnings.size(), 1u);
    EXPECT_EQ(view.warnings[0].rfind("Settings not saved\n" + dir + "sorbel.ini: ", 0), 0u)
        << view.warnings[0];
    EXPECT_NE(view.warnings[0].find("\nThe new settings hold until the program ends."),
              std::string::npos);
    EXPECT_EQ(presenter.session()->downloadPath(), "/boards/new.hex");
    EXPECT_EQ(view.fileText, "/boards/new.hex");
    EXPECT_EQ(store.snapshot().hexFile, "/boards/new.hex");
}

struct BrowseCase {
    const char* name;
    std::string stored;
    std::string folder;
    std::string fileName;
};

class BrowseRequest : public Presenter, public ::testing::WithParamInterface<BrowseCase> {};

TEST_P(BrowseRequest, SplitsTheStoredPathAtItsLastSlash) {
    open("Port=COM1\nFile=" + GetParam().stored + "\n");
    presenter.browse(); // cancelled
    ASSERT_EQ(view.requests.size(), 1u);
    const FileRequest& request = view.requests[0];
    EXPECT_EQ(request.title, "Select File");
    EXPECT_EQ(request.folder, GetParam().folder);
    EXPECT_EQ(request.name, GetParam().fileName);
    ASSERT_EQ(request.filters.size(), 2u);
    EXPECT_EQ(request.filters[0].pattern, "*.hex");
    EXPECT_EQ(request.filters[1].pattern, "*");
    EXPECT_EQ(presenter.session()->downloadPath(), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrowseRequest,
                         ::testing::Values(BrowseCase{"FullPath", "/work/boards/blink.hex",
                                                      "/work/boards/", "blink.hex"},
                                           BrowseCase{"BareName", "blink.hex", "", "blink.hex"},
                                           BrowseCase{"FolderOnly", "/work/boards/",
                                                      "/work/boards/", ""},
                                           // 260 characters of a name beyond ASCII, not 260 bytes.
                                           BrowseCase{"LongName",
                                                      "/t/" +
                                                          [] {
                                                              std::string name;
                                                              for (int i = 0; i < 300; ++i)
                                                                  name += "\xC3\xA9";
                                                              return name;
                                                          }(),
                                                      "/t/",
                                                      [] {
                                                          std::string name;
                                                          for (int i = 0; i < 260; ++i)
                                                              name += "\xC3\xA9";
                                                          return name;
                                                      }()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Serial numbers from the settings file's keys, downloaded into the simulated target: two
// 16-byte records at 0x0000 and the number's field at 0x7f00, on a page of its own.
class SerialDownload : public Presenter {
protected:
    static constexpr std::uint32_t fieldAddress = 0x7f00;

    void startTarget(sim::TargetOptions options = {}) {
        target = std::make_unique<sim::SimulatedTarget>(std::move(options));
        std::string error;
        ASSERT_TRUE(target->start(error)) << error;
    }
    void TearDown() override {
        Presenter::TearDown();
        target.reset();
    }

    // The settings for the target's port with every step but mass erase, and these keys.
    // The window never makes a store: it is made first, as sorbel-cli --serial-store-create
    // does, with the sequence serialKeys name (1 to 2).
    void openLine(const std::string& keys) {
        store::NumberTexts made;
        made.store = {dir + "line.db", "--serial-store-create"};
        made.first = {"1", "--serial-first"};
        made.last = {"2", "--serial-last"};
        std::string error;
        ASSERT_TRUE(store::createNumberStore(made, error)) << error;
        hexPath = dir + "board.hex";
        std::ofstream(hexPath) << ":10000000000102030405060708090A0B0C0D0E0F78\n"
                                  ":10001000101112131415161718191A1B1C1D1E1F68\n"
                                  ":00000001FF\n";
        open("Port=" + target->portPath() + "\nBaud=115200\nFile=" + hexPath +
             "\nMassErase=No\nProgram=Yes\nVerify=Yes\n" + keys);
    }

    // One Start, until its connection has ended.
    bool download() {
        host.connectionOver = false;
        presenter.start();
        return host.pumpUntil([&] { return host.connectionOver; });
    }

    bool hasLine(const std::string& text) const {
        return std::find(view.lines.begin(), view.lines.end(), text) != view.lines.end();
    }

    std::vector<std::uint8_t> field() const {
        const std::vector<std::uint8_t> flash = target->flash();
        return {flash.begin() + fieldAddress, flash.begin() + fieldAddress + 4};
    }

    // The store as another program sees it.
    std::unique_ptr<store::NumberStore> lineStore() const {
        std::string error;
        auto opened = store::openSerialStore(dir + "line.db", {}, error);
        EXPECT_TRUE(opened) << error;
        return opened;
    }
    std::vector<store::BoardRecord> rows() const {
        std::vector<store::BoardRecord> rows;
        std::string error;
        if (auto opened = lineStore()) {
            EXPECT_TRUE(opened->boards(rows, error)) << error;
        }
        return rows;
    }
    std::optional<store::SerialState> state(std::uint64_t number) const {
        std::string error;
        auto opened = lineStore();
        return opened ? opened->state(number, error) : std::nullopt;
    }

    std::unique_ptr<sim::SimulatedTarget> target;
    std::string hexPath;
};

// A relative store is the settings file's neighbour, whatever the working directory.
const std::string serialKeys = "Serial=0x7f00:le32\nSerialStore=line.db\nSerialLast=2\n"
                               "Station=bench-3\nOperator=ana\nOrder=PO-77\n";

TEST_F(SerialDownload, EachBoardGetsTheNextNumberAndItsRowUntilNoneIsLeft) {
    startTarget();
    openLine(serialKeys);

    ASSERT_TRUE(download());
    EXPECT_TRUE(hasLine("Serial number 1.")) << ::testing::PrintToString(view.lines);
    EXPECT_TRUE(hasLine("Download Complete."));
    EXPECT_EQ(field(), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(target->flash()[0x1f], 0x1f); // the file went in around it

    ASSERT_TRUE(download());
    EXPECT_TRUE(hasLine("Serial number 2."));
    EXPECT_EQ(field(), (std::vector<std::uint8_t>{2, 0, 0, 0}));
    EXPECT_TRUE(host.boxes.empty()) << ::testing::PrintToString(host.boxes);
    EXPECT_EQ(state(1), store::SerialState::used);
    EXPECT_EQ(state(2), store::SerialState::used);

    // SerialLast=2: the third board is refused before it is touched.
    const std::size_t packets = target->packets().size();
    ASSERT_TRUE(download());
    EXPECT_EQ(host.boxes,
              std::vector<std::string>{"No serial number is left in " + dir + "line.db."});
    EXPECT_EQ(view.lines.back(), "No serial number: the board was not programmed.");
    EXPECT_EQ(target->packets().size(), packets);
    EXPECT_TRUE(view.enabled[startButton]);

    std::string digest, error;
    ASSERT_TRUE(sha256File(hexPath, digest, error)) << error;
    const std::vector<store::BoardRecord> boards = rows();
    ASSERT_EQ(boards.size(), 2u);
    for (std::uint64_t number = 1; number <= 2; ++number) {
        const store::BoardRecord& row = boards[number - 1];
        EXPECT_EQ(row.serial, number);
        EXPECT_EQ(row.serialState, "used");
        EXPECT_EQ(row.result, "ok");
        EXPECT_EQ(row.exitStatus, 0);
        EXPECT_EQ(row.port, target->portPath());
        EXPECT_EQ(row.board, 1);
        EXPECT_EQ(row.file, hexPath);
        EXPECT_EQ(row.fileSha256, digest);
        EXPECT_EQ(row.bytes, 36u); // the file's 32 bytes and the number's 4
        EXPECT_EQ(row.station, "bench-3");
        EXPECT_EQ(row.operatorName, "ana");
        EXPECT_EQ(row.order, "PO-77");
        EXPECT_TRUE(row.time.ends_with("Z")) << row.time;
    }
}

// A board whose line hangs up in the middle of its job: its row carries the words and the
// exit status that sorbel-cli records for the same end ("port", 3), not a word of its own.
TEST_F(SerialDownload, ABoardsRowSaysWhatSorbelCliRecordsOfTheSameEnd) {
    sim::TargetOptions options;
    options.hangUpAfter = 4; // the erases and the first writes, then the line is gone
    startTarget(options);
    openLine(serialKeys);

    download();
    std::vector<store::BoardRecord> boards = rows();
    ASSERT_EQ(boards.size(), 1u) << ::testing::PrintToString(view.lines);
    EXPECT_EQ(boards[0].result, "port");
    EXPECT_EQ(boards[0].exitStatus, 3);
}

TEST_F(SerialDownload, AJobThatFailsBeforeTheNumberWentOutGivesItBack) {
    // After the two page erases, the write of the file's first record is refused at every
    // attempt (the number's write comes after the file's); the next board's are taken.
    sim::TargetOptions options;
    for (int packet = 3; packet < 3 + maxSendAttempts; ++packet)
        options.nakOn.insert(packet);
    startTarget(options);
    openLine(serialKeys);

    ASSERT_TRUE(download());
    EXPECT_TRUE(hasLine("Serial number 1."));
    EXPECT_TRUE(hasLine("Flash error."));
    EXPECT_EQ(state(1), std::nullopt);
    std::vector<store::BoardRecord> boards = rows();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].serial, std::nullopt);
    EXPECT_EQ(boards[0].serialState, "");
    EXPECT_EQ(boards[0].result, "failed");
    EXPECT_EQ(boards[0].exitStatus, 1);

    view.lines.clear();
    ASSERT_TRUE(download());
    EXPECT_TRUE(hasLine("Serial number 1.")) << ::testing::PrintToString(view.lines);
    EXPECT_EQ(field(), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(state(1), store::SerialState::used);
}

TEST_F(SerialDownload, ClosingTheWindowWhileTheNumberIsWrittenVoidsIt) {
    // Two page erases, the file's two records, then the number's write, which is never
    // answered.
    sim::TargetOptions options;
    for (int packet = 5; packet <= 40; ++packet)
        options.silentOn.insert(packet);
    startTarget(options);
    openLine(serialKeys);

    presenter.start();
    // The write pass's line is the worker's last call that waits before the number's write.
    ASSERT_TRUE(host.pumpUntil(
        [&] { return !view.lines.empty() && view.lines.back().starts_with("Downloading ..."); }));
    EXPECT_TRUE(hasLine("Serial number 1."));
    // The window's thread goes on serving the worker's calls (the bar's) meanwhile.
    ASSERT_TRUE(host.pumpUntil([&] {
        const auto packets = target->packets();
        return std::any_of(packets.begin(), packets.end(),
                           [](const auto& packet) { return packet.address == fieldAddress; });
    }));
    host.close();
    presenter.shutdown();

    EXPECT_EQ(state(1), store::SerialState::voided);
    const std::vector<store::BoardRecord> boards = rows();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].serial, 1u);
    EXPECT_EQ(boards[0].serialState, "void");
    EXPECT_EQ(boards[0].result, "interrupted");
    EXPECT_EQ(boards[0].exitStatus, 128 + SIGINT);
}

// Another station holds the store locked when the board ends: its row is not written (after
// the store's busy wait), the operator is told, and the next Start opens the store anew. The
// number that was not recorded was reserved by the store the first download closed: the
// next Start's open finds its reserver gone and voids it (the board may hold it), as a
// PostgreSQL store does when the session that reserved it has ended.
TEST_F(SerialDownload, ARowTheStoreDidNotTakeIsToldAndTheNextStartOpensItAgain) {
    startTarget();
    openLine(serialKeys);
    presenter.start();
    ASSERT_TRUE(host.pumpUntil([&] { return hasLine("Serial number 1."); }));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "line.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(host.pumpUntil([&] { return host.connectionOver; }, 40s));
    sqlite3_close(other);
    EXPECT_TRUE(hasLine("Download Complete."));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].rfind("serial store " + dir + "line.db: ", 0), 0u) << host.boxes[0];
    EXPECT_TRUE(host.boxes[0].ends_with("\nThe board's record was not written.")) << host.boxes[0];

    ASSERT_TRUE(download());
    EXPECT_TRUE(hasLine("Serial number 2.")) << ::testing::PrintToString(view.lines);
    EXPECT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(state(1), store::SerialState::voided);
    EXPECT_EQ(state(2), store::SerialState::used);
    ASSERT_EQ(rows().size(), 1u);
}

struct RefusedCase {
    const char* name;
    std::string keys;
    std::string box; // after "<settings file>: "
    std::string heading;
};

class RefusedSerialKeys : public Presenter, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSerialKeys, NameTheKeyAndTheFileAndStartNothing) {
    open("Port=/nonexistent/sorbel-tty\n" + GetParam().keys);
    view.enabled[runButton] = true;
    presenter.start();
    ASSERT_EQ(view.warnings.size(), 1u);
    const std::string& box = view.warnings[0];
    EXPECT_EQ(box.rfind(GetParam().heading + "\n" + dir + "sorbel.ini: " + GetParam().box, 0), 0u)
        << box;
    EXPECT_TRUE(box.ends_with("\nThe download was not started.")) << box;
    EXPECT_EQ(box.find("s3cret"), std::string::npos) << box;
    EXPECT_FALSE(presenter.worker()->running());
    EXPECT_EQ(presenter.session()->controlFlags.linkActive.get(), 0);
    EXPECT_TRUE(view.enabled[runButton]);
    EXPECT_TRUE(view.enabled[configureButton]);
    EXPECT_FALSE(std::filesystem::exists(dir + "line.db"));
    if (GetParam().name == std::string("StoreNotMade")) {
        EXPECT_NE(box.find("sorbel-cli --serial-store-create " + dir + "line.db --serial-first N"),
                  std::string::npos)
            << box;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSerialKeys,
    ::testing::Values(
        RefusedCase{"FieldOverTheLoader", "Serial=0xf800\nSerialStore=line.db\n",
                    "Serial=0xf800: ", "Serial number settings refused"},
        RefusedCase{"StoreWithoutAField", "SerialStore=line.db\n",
                    "SerialStore=", "Serial number settings refused"},
        // The window never makes a store.
        RefusedCase{"StoreNotMade", "Serial=0x7f00\nSerialStore=line.db\n",
                    "SerialStore=", "Serial store not opened"},
        // Nothing listens in a folder that does not exist.
        RefusedCase{"StoreNotReached",
                    "Serial=0x7f00\nSerialStore=postgresql://op:s3cret@/serials?host=/"
                    "nonexistent-sorbel-folder\n",
                    "SerialStore=postgresql://op:***@/serials?host=/nonexistent-sorbel-folder: ",
                    "Serial store not opened"},
        RefusedCase{
            "StoreWithoutAFieldHidesItsPassword",
            "SerialStore=postgresql://op:s3cret@db.line/serials\n",
            "SerialStore=postgresql://op:***@db.line/serials: ", "Serial number settings refused"},
        RefusedCase{"PasswordWithAQuestionMarkHidden",
                    "Serial=0x7f00\nSerialStore=postgresql://op:ab?s3cret@/serials?host=/"
                    "nonexistent-sorbel-folder\n",
                    "SerialStore=postgresql://op:***@/serials?host=/nonexistent-sorbel-folder: ",
                    "Serial store not opened"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sorbel::presenter
