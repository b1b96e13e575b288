// The main window driving a real download into the simulated target over a pseudo-terminal:
// the lines in order, the buttons at each moment, the boxes, and closing the window while
// the worker waits or downloads.
#include "../worker/RecordingPort.h"
#include "UiTestSupport.h"

#include "sim/SimulatedTarget.h"
#include "store/BoardNumbers.h"
#include "store/NumberStore.h"
#include "ui/ConfigDialog.h"
#include "ui/DownloadDialog.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace sorbel::ui {
namespace {

using namespace test;
using sim::SimulatedTarget;
using sim::TargetOptions;

// Closing may wait for one port time-out of the worker; the bound is generous for a loaded
// machine, yet far below a hang.
constexpr qint64 closeLimitMs = 5000;

class Download : public ::testing::Test {
protected:
    void startTarget(TargetOptions options = {}) {
        target = std::make_unique<SimulatedTarget>(std::move(options));
        std::string error;
        ASSERT_TRUE(target->start(error)) << error;
    }

    // Settings for the target's port at 115200 baud with every step on, and a HEX file.
    void open(int records, std::map<std::string, std::string> keys = {}) {
        image = makeHex(records);
        hexPath = folder.path() + "prog.hex";
        writeFile(hexPath, image.text);
        keys.try_emplace("Port", target ? target->portPath() : "");
        keys.try_emplace("Baud", "115200");
        keys.try_emplace("File", hexPath);
        keys.try_emplace("MassErase", "Yes");
        keys.try_emplace("Program", "Yes");
        keys.try_emplace("Verify", "Yes");
        folder.writeSettings(keys);
        folder.locate(store);

        window = std::make_unique<DownloadDialog>(store);
        window->setSerialPort(&port);
        QObject::connect(
            window->statusList()->model(), &QAbstractItemModel::rowsInserted, window.get(),
            [this](const QModelIndex&, int first, int last) {
                for (int row = first; row <= last; ++row)
                    seen.push_back({window->statusList()->item(row)->text(), buttons(*window)});
            });
        window->show();
        QApplication::processEvents();
    }

    void TearDown() override {
        window.reset();
        target.reset();
    }

    // The buttons as they were when the first line starting with prefix arrived.
    std::optional<Buttons> buttonsAtLine(const QString& prefix) const {
        for (const auto& [text, state] : seen)
            if (text.startsWith(prefix))
                return state;
        return std::nullopt;
    }

    bool hasLine(const QString& text) const { return lines(*window).contains(text); }

    // Closes the window from the test, answers Yes to the question a running job asks, and
    // checks it ended promptly and for good.
    void closeAndCheck() {
        int questions = 0;
        Responder responder;
        responder.on<QMessageBox>([&](QMessageBox* box) {
            ++questions;
            box->button(QMessageBox::Yes)->click();
        });
        QElapsedTimer clock;
        clock.start();
        window->close();
        EXPECT_EQ(questions, 1);
        EXPECT_LT(clock.elapsed(), closeLimitMs);
        EXPECT_FALSE(window->isVisible());
        EXPECT_FALSE(window->worker()->running());
        const int count = window->statusList()->count();
        waitUntil([] { return false; }, 100ms);
        EXPECT_EQ(window->statusList()->count(), count); // the worker is gone
    }

    struct Seen {
        QString text;
        Buttons buttons;
    };

    SettingsFolder folder;
    SettingsStore store;
    std::unique_ptr<SimulatedTarget> target;
    // Records the modem-line calls a reset makes (a pseudo-terminal would refuse them).
    sorbel::test::RecordingPort port;
    HexImage image;
    std::string hexPath;
    std::vector<Seen> seen;
    std::unique_ptr<DownloadDialog> window;
};

// The reset keys of the settings file reach the worker: the prompt names the line and the
// board is reset through it when the identification wait begins.
TEST_F(Download, ResetKeysOfTheSettingsFileResetTheBoard) {
    startTarget();
    open(2, {{"Reset", "dtr"}, {"ResetMs", "20"}, {"MassErase", "No"}, {"Verify", "No"}});
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return hasLine("    Click Run to run program."); }))
        << lines(*window).join('|').toStdString();
    const QStringList all = lines(*window);
    EXPECT_EQ(all[3], "    Resetting the board through DTR.");
    EXPECT_FALSE(all.contains("    Press Download and pulse Reset on hardware."));
    EXPECT_EQ(port.lineCalls(), (std::vector<std::string>{"DTR low", "DTR high"}));
}

// A written sequence wins over Reset= of the same file, which one line says; a port that
// cannot set its lines is one status line for the sequence, not a box, and the board is
// programmed all the same.
TEST_F(Download, ResetSequenceThatThePortRefusesIsAStatusLineNotABox) {
    startTarget();
    open(2, {{"Reset", "dtr"},
             {"ResetSequence", "dtr=0,rts=1,wait=20,rts=0"},
             {"MassErase", "No"},
             {"Verify", "No"}});
    port.refuse("/dev/pts/9: the driver refused to set DTR (Inappropriate ioctl for device)");
    int boxes = 0;
    Responder responder;
    responder.on<QMessageBox>([&](QMessageBox* box) {
        ++boxes;
        box->button(QMessageBox::Ok)->click();
    });
    EXPECT_TRUE(hasLine(QString::fromStdString(folder.settingsFile() +
                                               ": ResetSequence= is used; Reset=dtr is ignored")))
        << lines(*window).join('|').toStdString();
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return hasLine("    Click Run to run program."); }))
        << lines(*window).join('|').toStdString();
    const QStringList all = lines(*window);
    EXPECT_TRUE(all.contains("    Resetting the board with dtr=0,rts=1,wait=20,rts=0."));
    EXPECT_EQ(all.filter("Reset error: ").size(), 1) << all.join('|').toStdString();
    EXPECT_TRUE(all.contains("Reset error: /dev/pts/9: the driver refused to set DTR "
                             "(Inappropriate ioctl for device)"));
    EXPECT_EQ(boxes, 0);
}

TEST_F(Download, StartDownloadsThenRunStartsTheProgram) {
    startTarget();
    open(8);
    const Buttons idle{true, false, true, true, true};
    const Buttons busy{false, false, false, true, true};
    EXPECT_EQ(buttons(*window), idle);

    window->button(startButton)->click();
    // The end of the connection enables Start, Run and Configure, one call each.
    const Buttons ended{true, true, true, true, true};
    ASSERT_TRUE(waitUntil([&] {
        return hasLine("    Click Run to run program.") && buttons(*window) == ended;
    })) << lines(*window).join('|').toStdString();

    const QStringList all = lines(*window);
    ASSERT_EQ(all.size(), 10) << all.join('|').toStdString();
    const QString bytes = QString::number(image.data.size()); // the file's data bytes
    EXPECT_EQ(all[2], "Ready @ 115200 baud n,8,1.");
    EXPECT_EQ(all[3], "    Press Download and pulse Reset on hardware.");
    EXPECT_TRUE(all[4].startsWith("QZKV5160") && all[4].endsWith(" received."))
        << all[4].toStdString();
    EXPECT_EQ(all[5], "Mass Erasing ");
    EXPECT_EQ(all[6], "Downloading ... " + bytes + " bytes");
    EXPECT_EQ(all[7], "Verifying ... " + bytes + " bytes");
    EXPECT_EQ(all[8], "Download Complete.");

    EXPECT_EQ(buttonsAtLine("QZKV5160"), busy);
    EXPECT_EQ(buttonsAtLine("Download Complete."), busy);
    EXPECT_EQ(window->progressBar()->value(), 0);
    EXPECT_TRUE(window->button(flashButton)->isHidden());
    EXPECT_FALSE(window->button(flashButton)->isEnabled());
    const std::vector<std::uint8_t> flash = target->flash();
    EXPECT_TRUE(std::equal(image.data.begin(), image.data.end(), flash.begin()));

    window->button(runButton)->click();
    EXPECT_EQ(buttons(*window), (Buttons{true, false, true, true, true}));
    ASSERT_TRUE(waitUntil([&] { return hasLine("    Click Start for new download."); }));
    EXPECT_EQ(lines(*window).mid(10),
              QStringList({"Running.", "    Click Start for new download."}));
    EXPECT_TRUE(target->runStarted());
    EXPECT_EQ(buttons(*window), (Buttons{true, false, true, true, true}));
}

// A chip that erases a page in 100 ms behind an adapter that delivers every answer 16 ms
// late, over a flash an earlier program filled: the window programs it right, every page the
// file touches holding the file and 0xFF beyond it.
TEST_F(Download, ASlowChipBehindALateAdapterIsProgrammedRight) {
    TargetOptions slow;
    slow.baud = 115200;
    slow.pageEraseTime = std::chrono::milliseconds(100);
    slow.ackDelay = std::chrono::milliseconds(16);
    startTarget(slow);
    constexpr std::size_t pages = 3;
    target->setFlash(0, std::vector<std::uint8_t>(pages * 512, 0x00));
    open(80, {{"MassErase", "No"}}); // 1280 bytes: two pages and half of the third

    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return hasLine("Download Complete.") || hasLine("Flash error."); },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(hasLine("Download Complete.")) << lines(*window).join('|').toStdString();
    std::vector<std::uint8_t> wanted(pages * 512, 0xFF);
    std::copy(image.data.begin(), image.data.end(), wanted.begin());
    const std::vector<std::uint8_t> flash = target->flash();
    EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), flash.begin()));
}

TEST_F(Download, APortThatDoesNotOpenShowsItsBoxEachStart) {
    open(1, {{"Port", folder.path() + "no-such-tty"}});
    std::vector<QMessageBox*> boxes;
    QStringList texts, titles;
    Responder responder;
    responder.on<QMessageBox>([&](QMessageBox* box) {
        texts << box->text();
        titles << box->windowTitle();
        box->button(QMessageBox::Ok)->click();
    });

    for (int press = 1; press <= 2; ++press) {
        window->button(startButton)->click();
        ASSERT_TRUE(waitUntil([&] { return texts.size() == press; }));
        // The worker gives up the request once the box is closed; a press before that
        // would only repeat the request that is ending.
        ASSERT_TRUE(
            waitUntil([&] { return window->session()->controlFlags.linkActive.get() == 0; }));
        EXPECT_TRUE(window->button(startButton)->isEnabled());
    }
    waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(texts.size(), 2);
    for (const QString& text : texts)
        EXPECT_TRUE(text.startsWith("Communication Port Error.")) << text.toStdString();
    EXPECT_EQ(titles.front(), QCoreApplication::applicationName());
    EXPECT_EQ(lines(*window).size(), 2); // no "Ready @" line
    EXPECT_EQ(buttons(*window), (Buttons{true, false, true, true, true}));
}

TEST_F(Download, ClosingDuringTheIdentificationWaitEndsPromptly) {
    TargetOptions silent;
    silent.idText = ""; // the board is never reset into its loader
    startTarget(silent);
    open(4);
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return target->wakeBytesReceived() >= 2; }));
    EXPECT_EQ(buttons(*window), (Buttons{false, false, false, true, true}));
    closeAndCheck();
}

TEST_F(Download, ClosingDuringADownloadEndsPromptly) {
    TargetOptions slow;
    slow.writeByteTime = std::chrono::microseconds(3000); // 48 ms a record
    startTarget(slow);
    open(64);
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] {
        for (const QString& line : lines(*window))
            if (line.startsWith("Downloading ... "))
                return target->packets().size() >= 4;
        return false;
    }));
    closeAndCheck();
    EXPECT_LT(target->bytesProgrammed(), image.data.size()); // it was under way
}

// The window hands the worker's serial-number calls to the presenter: the board gets its
// number and leaves its row.
TEST_F(Download, SerialKeysGiveTheBoardItsNumberAndItsRow) {
    startTarget();
    const std::string storePath = folder.path() + "line.db";
    // Made first, as sorbel-cli --serial-store-create does: the window never makes one.
    store::NumberTexts made;
    made.store = {storePath, "--serial-store-create"};
    made.first = {"1042", "--serial-first"};
    std::string fault;
    ASSERT_TRUE(store::createNumberStore(made, fault)) << fault;
    open(2, {{"Serial", "0x7f00:le16"}, {"SerialStore", storePath}, {"SerialFirst", "1042"}});
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return hasLine("    Click Run to run program."); }))
        << lines(*window).join('|').toStdString();
    // The job's last lines come before its end, where the worker writes the board's row:
    // the row is there once the worker has let the link go.
    ASSERT_TRUE(waitUntil([&] { return window->session()->controlFlags.linkActive.get() == 0; }));
    const QStringList all = lines(*window);
    EXPECT_EQ(all.indexOf("Serial number 1042."), all.indexOf("Mass Erasing ") + 1)
        << all.join('|').toStdString();
    const std::vector<std::uint8_t> flash = target->flash();
    EXPECT_EQ(flash[0x7f00], 1042 & 0xFF);
    EXPECT_EQ(flash[0x7f01], 1042 >> 8);

    std::string error;
    const auto lineStore = store::openSerialStore(storePath, {}, error);
    ASSERT_TRUE(lineStore) << error;
    EXPECT_EQ(lineStore->state(1042, error), store::SerialState::used);
    std::vector<store::BoardRecord> rows;
    ASSERT_TRUE(lineStore->boards(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "ok");
}

// Started with the mouse, Start holds the focus until the worker disables it; afterwards
// the focus is back on Start, so Enter starts the next download and never ends the program.
TEST_F(Download, EnterAfterADownloadStartedWithTheMouseNeverEndsTheProgram) {
    startTarget();
    open(8);
    window->activateWindow();
    QTest::mouseClick(window->button(startButton), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return hasLine("Download Complete.") && buttons(*window).start; }))
        << lines(*window).join('|').toStdString();
    EXPECT_EQ(window->focusWidget(), window->button(startButton));

    QTest::keyClick(window->focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(waitUntil([&] { return lines(*window).count("Download Complete.") == 2; }));
    EXPECT_TRUE(window->isVisible());
}

// A focus the operator put elsewhere stays there through the job.
TEST_F(Download, AFocusTheOperatorLeftElsewhereStaysThere) {
    startTarget();
    open(8);
    window->button(browseButton)->setFocus();
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return hasLine("Download Complete.") && buttons(*window).start; }));
    EXPECT_EQ(window->focusWidget(), window->button(browseButton));
}

struct QuitCase {
    const char* name;
    std::function<void(DownloadDialog&)> act;
};

void PrintTo(const QuitCase& c, std::ostream* out) {
    *out << c.name;
}

class QuitDuringADownload : public Download, public ::testing::WithParamInterface<QuitCase> {};

// While the worker has the port open, each way out asks once; No leaves the download
// running, Yes ends the program.
TEST_P(QuitDuringADownload, AsksOnceAndNoKeepsItRunning) {
    TargetOptions slow;
    slow.writeByteTime = std::chrono::microseconds(3000); // 48 ms a record
    startTarget(slow);
    open(64);
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return buttonsAtLine("Downloading ... ").has_value(); }));

    QStringList texts, titles;
    QMessageBox::StandardButtons offered;
    QAbstractButton* defaultButton = nullptr;
    QMessageBox::StandardButton answer = QMessageBox::No;
    Responder responder;
    responder.on<QMessageBox>([&](QMessageBox* box) {
        texts << box->text();
        titles << box->windowTitle();
        offered = box->standardButtons();
        defaultButton = box->defaultButton();
        const bool no = defaultButton == box->button(QMessageBox::No);
        GetParam().act(*window); // asked again while the question is open
        box->button(answer)->click();
        EXPECT_TRUE(no);
    });
    GetParam().act(*window);
    EXPECT_EQ(texts, QStringList({"A download is in progress. Stop it and exit?"}));
    EXPECT_EQ(titles, QStringList({"ui_tests"}));
    EXPECT_EQ(offered, QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(window->isVisible());
    const std::size_t packets = target->packets().size();
    ASSERT_TRUE(waitUntil([&] { return target->packets().size() > packets + 2; }));

    answer = QMessageBox::Yes;
    GetParam().act(*window);
    EXPECT_EQ(texts.size(), 2);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->worker()->running());
    EXPECT_FALSE(hasLine("Download Complete."));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QuitDuringADownload,
    ::testing::Values(QuitCase{"ExitButton",
                               [](DownloadDialog& w) { w.button(exitButton)->click(); }},
                      QuitCase{"Escape",
                               [](DownloadDialog& w) {
                                   QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape,
                                                   Qt::NoModifier);
                                   QApplication::sendEvent(w.statusList(), &press);
                               }},
                      QuitCase{"CloseBox", [](DownloadDialog& w) { w.close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Download, ClosingWhileTheWorkersBoxIsOpenEndsPromptly) {
    open(1, {{"Port", folder.path() + "no-such-tty"}});
    QElapsedTimer clock;
    qint64 closeMs = -1;
    Responder responder;
    responder.on<QMessageBox>([&](QMessageBox*) {
        if (closeMs >= 0)
            return;
        clock.start();
        window->close(); // from the box's own event loop, the worker waiting on the box
        closeMs = clock.elapsed();
    });
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return closeMs >= 0 && !window->isVisible(); }));
    EXPECT_LT(closeMs, closeLimitMs);
    EXPECT_FALSE(window->worker()->running());
    QApplication::processEvents();
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(widget) && widget->isVisible());
}

// Start then Run at once: Run is gone before the worker runs, so the failed download is never
// followed by a run. Afterwards Run asks before it starts the half-written program.
TEST_F(Download, RunNeverFollowsAFailedDownloadUnasked) {
    TargetOptions refusing;
    // The first job takes packets 1 to 10 (mass erase, the top page, 4 writes, 4 verifies);
    // the second one's first write (packet 13) is refused ten times.
    for (int packet = 13; packet <= 22; ++packet)
        refusing.nakOn.insert(packet);
    startTarget(refusing);
    open(4);
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return hasLine("Download Complete.") && buttons(*window).run; }));

    QStringList texts;
    QMessageBox::StandardButton answer = QMessageBox::No;
    bool noByDefault = false;
    Responder responder;
    responder.on<QMessageBox>([&](QMessageBox* box) {
        texts << box->text();
        if (box->button(QMessageBox::Ok)) {
            box->button(QMessageBox::Ok)->click();
            return;
        }
        noByDefault = box->defaultButton() == box->button(QMessageBox::No);
        box->button(answer)->click();
    });
    int configurations = 0;
    Responder configuration;
    configuration.on<ConfigDialog>([&](ConfigDialog* dialog) {
        ++configurations;
        dialog->cancelButton()->click();
    });
    window->activateWindow();
    QTest::mouseClick(window->button(startButton), Qt::LeftButton);
    // Taken away by Start itself, before the worker has done anything.
    EXPECT_FALSE(window->button(runButton)->isEnabled());
    EXPECT_FALSE(window->button(configureButton)->isEnabled());
    QTest::mouseClick(window->button(runButton), Qt::LeftButton);
    QTest::mouseClick(window->button(configureButton), Qt::LeftButton);
    EXPECT_EQ(window->session()->controlFlags.runRequested.get(), 0);
    EXPECT_EQ(configurations, 0);
    ASSERT_TRUE(waitUntil([&] { return hasLine("Flash error.") && buttons(*window).start; }))
        << lines(*window).join('|').toStdString();
    waitUntil([] { return false; }, 300ms);
    EXPECT_FALSE(target->runStarted());
    EXPECT_FALSE(hasLine("Running."));
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].startsWith("Error at 0x0 - 0x10")) << texts[0].toStdString();

    // Run after the failure asks first; No sends nothing, Yes runs.
    window->button(runButton)->click();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[1],
              "The last download failed, so the flash holds a partial program. Run it anyway?");
    EXPECT_TRUE(noByDefault);
    waitUntil([] { return false; }, 200ms);
    EXPECT_FALSE(target->runStarted());
    EXPECT_TRUE(window->button(runButton)->isEnabled());

    answer = QMessageBox::Yes;
    window->button(runButton)->click();
    ASSERT_TRUE(waitUntil([&] { return hasLine("Running."); }));
    EXPECT_TRUE(target->runStarted());
}

struct FailedCommandCase {
    const char* name;
    bool silent; // the target does not answer (else it refuses)
    const char* line;
};

void PrintTo(const FailedCommandCase& c, std::ostream* out) {
    *out << c.name;
}

class FailedCommand : public Download, public ::testing::WithParamInterface<FailedCommandCase> {};

// After the box for a write given up, one line says whether the target refused it or never
// answered it; then "Flash error.".
TEST_P(FailedCommand, OneLineSaysWhy) {
    TargetOptions options;
    for (int packet = 2; packet <= 11; ++packet) // packet 1 erases the page
        (GetParam().silent ? options.silentOn : options.nakOn).insert(packet);
    startTarget(options);
    open(2, {{"MassErase", "No"}, {"Verify", "No"}});
    QStringList texts;
    Responder responder;
    responder.on<QMessageBox>([&](QMessageBox* box) {
        texts << box->text();
        box->button(QMessageBox::Ok)->click();
    });
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return hasLine("Flash error.") && buttons(*window).start; }))
        << lines(*window).join('|').toStdString();
    const QStringList all = lines(*window);
    const auto at = all.indexOf("Flash error.");
    ASSERT_GT(at, 1);
    EXPECT_EQ(all[at - 1], GetParam().line);
    EXPECT_EQ(all.count(GetParam().line), 1);
    EXPECT_EQ(texts.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedCommand,
    ::testing::Values(FailedCommandCase{"Refused", false,
                                        "    The target refused the command 10 times."},
                      FailedCommandCase{"Silent", true, "    The target did not answer."}),
    [](const auto& info) { return std::string(info.param.name); });

// A wrong identification text fills one line with a count, not a line each time; Escape
// asks whether to stop waiting: No goes on, Yes ends the connection and gives the buttons
// back with the window still open.
TEST_F(Download, AWrongIdentificationIsCountedAndEscapeStopsTheWait) {
    TargetOptions wrong;
    wrong.idText = "HELLO WORLD 123";
    startTarget(wrong);
    open(4);
    const QString line = "HELLO WORLD 123 received.Waiting for correct ID string.";
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return lines(*window).last() == line + " (x3)"; }))
        << lines(*window).join('|').toStdString();
    EXPECT_EQ(lines(*window).size(), 5);

    QStringList texts;
    QMessageBox::StandardButton answer = QMessageBox::No;
    Responder responder;
    responder.on<QMessageBox>([&](QMessageBox* box) {
        texts << box->text();
        box->button(answer)->click();
    });
    const auto escape = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(window->statusList(), &press);
    };
    escape();
    EXPECT_EQ(texts, QStringList({"Stop waiting for the target?"}));
    EXPECT_TRUE(window->isVisible());
    const int wakes = target->wakeBytesReceived();
    ASSERT_TRUE(waitUntil([&] { return target->wakeBytesReceived() > wakes + 2; }));
    EXPECT_EQ(buttons(*window), (Buttons{false, false, false, true, true}));

    answer = QMessageBox::Yes;
    escape();
    EXPECT_EQ(texts.size(), 2);
    ASSERT_TRUE(waitUntil([&] {
        return buttons(*window) == Buttons{true, true, true, true, true};
    }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->worker()->running());
    EXPECT_EQ(window->session()->controlFlags.linkActive.get(), 0);
    const int stopped = target->wakeBytesReceived();
    const int shown = lines(*window).size();
    waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(target->wakeBytesReceived(), stopped); // the port is closed
    EXPECT_EQ(lines(*window).size(), shown);
    EXPECT_EQ(lines(*window).size(), 5);
}

// The quit question, left open until the download ends, closes by itself; the window stays.
TEST_F(Download, AQuitQuestionLeftOpenClosesWhenTheDownloadEnds) {
    TargetOptions slow;
    slow.writeByteTime = std::chrono::microseconds(1000); // 16 ms a record
    startTarget(slow);
    open(24);
    window->button(startButton)->click();
    ASSERT_TRUE(waitUntil([&] { return buttonsAtLine("Downloading ... ").has_value(); }));

    int asked = 0;
    bool closedByTest = false;
    QElapsedTimer sinceEnd;
    Responder responder;
    responder.on<QMessageBox>([&](QMessageBox* box) {
        if (box->property("seen").isNull()) {
            box->setProperty("seen", true);
            ++asked;
        }
        if (!hasLine("Download Complete."))
            return; // left open, as an operator who walked away
        if (!sinceEnd.isValid())
            sinceEnd.start();
        if (sinceEnd.elapsed() > 3000) { // it should have gone long ago
            closedByTest = true;
            box->button(QMessageBox::No)->click();
        }
    });
    window->button(exitButton)->click(); // returns once the question has closed
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(closedByTest);
    EXPECT_TRUE(hasLine("Download Complete."));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->worker()->running());
}

} // namespace
} // namespace sorbel::ui
