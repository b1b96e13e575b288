// A line of boards on one connection: board after board against the simulated target, which
// is taken away after Run (or when left idle in its loader) and comes back as a fresh board.
// The board just done must never be taken for the next one; a failed board in the middle is
// followed by the next once it is removed; with a reset line the worker waits for the host's
// go and pulses DTR or RTS, read back through a recording port.
#include "WorkerFixture.h"

#include "loader/EnterWait.h"
#include "loader/SilenceWait.h"

#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <mutex>

namespace sorbel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::vector<Record> twoRecords = {{0x0000, pattern(16, 1)}, {0x0010, pattern(16, 2)}};
// Longer than the silence the worker waits for: the operator takes a board away and puts the
// next one in.
constexpr auto awayTime = std::chrono::milliseconds(1300);

bool hasReport(const RecordingHost& host, const std::string& text) {
    return host.waitFor(
        [&](const auto& events) {
            return std::any_of(events.begin(), events.end(), [&](const auto& e) {
                return e.kind == RecordingHost::Kind::report && e.text == text;
            });
        },
        waitLimit);
}

// The packets each board received, as summary() texts.
std::map<int, std::vector<std::string>> packetsByBoard(const sim::SimulatedTarget& target) {
    std::map<int, std::vector<std::string>> out;
    for (const auto& p : target.packets())
        out[p.board].push_back(summary(p));
    return out;
}

class BoardLineTest : public WorkerFixture {
protected:
    void startLine(const BoardLine& line, sim::TargetOptions options = {}) {
        options.awayTime = awayTime;
        startTarget(options);
        useFile("f.hex", hexText(twoRecords));
        worker().setBoardLine(line);
        pressStart();
    }
};

TEST_F(BoardLineTest, ThreeBoardsInARowEachProgrammedOnce) {
    startLine({.repeat = true, .count = 3, .runAfterJob = true});
    ASSERT_TRUE(hasReport(host_, "connection lineEnded"));

    const std::vector<std::string> job = {"E0000 page", "W0000x16", "W0010x16", "R0000"};
    const auto boards = packetsByBoard(*target_);
    EXPECT_THAT(boards, ElementsAre(std::pair{1, job}, std::pair{2, job}, std::pair{3, job}));
    auto reports = host_.reports();
    std::erase_if(reports, [](const std::string& r) {
        return r.starts_with("pass ") || r.starts_with("progress ");
    });
    const std::string complete = "job complete none data=32 written=32 verified=0 retries=0";
    EXPECT_THAT(reports,
                ElementsAre("port opened", "id matched", complete, "run running", "board 2 silence",
                            "board 2 identification", "id matched", complete, "run running",
                            "board 3 silence", "board 3 identification", "id matched", complete,
                            "run running", "connection lineEnded"));
    EXPECT_THAT(host_.lines(), testing::Contains("    Remove the board and connect the next one."));
    // The buttons change once, for the whole line.
    EXPECT_EQ(host_.buttons(), connectionButtons());
}

// The board just done sends its identification text while the operator changes boards
// (reset by hand into its loader, say). Once Enter says the next board is there, that text is
// never taken for the next board's: the job begins only when the fresh board has answered.
TEST_F(BoardLineTest, TextFromTheBoardBeforeTheEnterDoesNotCountForTheNext) {
    auto enter = std::make_shared<EnterWait>();
    startLine({.repeat = true, .count = 2, .runAfterJob = true, .policy = enter});
    ASSERT_TRUE(hasReport(host_, "board 2 go"));
    // The board leaves once the answer to its run command is out, which the worker may have
    // read first.
    ASSERT_TRUE(target_->waitFor([&] { return target_->away(); }, waitLimit));
    const int wakesBefore = target_->wakeBytesReceived();
    const std::string id = sim::defaultIdText;
    target_->sendRaw(std::vector<std::uint8_t>(id.begin(), id.end()));
    ASSERT_TRUE(target_->waitFor(
        [&] { return target_->pendingForHost() == static_cast<int>(id.size()); }, waitLimit));
    enter->go();

    ASSERT_TRUE(hasReport(host_, "connection lineEnded"));
    // Board 2 was identified by its own answer to a wake byte, which a board hears only
    // while it is there.
    EXPECT_GT(target_->wakeBytesReceived(), wakesBefore)
        << "board 2 was taken as identified by the text of the board before";
    const std::vector<std::string> job = {"E0000 page", "W0000x16", "W0010x16", "R0000"};
    EXPECT_THAT(packetsByBoard(*target_), ElementsAre(std::pair{1, job}, std::pair{2, job}));
}

// Board 2 refuses its first write ten times: its job fails and it stays in its loader,
// answering the wake byte, until it is taken away; only then does board 3 begin.
TEST_F(BoardLineTest, FailedBoardInTheMiddleIsFollowedOnceRemoved) {
    sim::TargetOptions options;
    for (int n = 6; n <= 15; ++n)
        options.nakOn.insert(n); // board 1: packets 1-4; board 2: erase 5, then its write
    options.idleAway = std::chrono::milliseconds(800);
    startLine({.repeat = true, .count = 3, .runAfterJob = true}, options);
    ASSERT_TRUE(hasReport(host_, "connection lineEnded"));

    const auto boards = packetsByBoard(*target_);
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(boards.at(2),
              (std::vector<std::string>{"E0000 page", "W0000x16", "W0000x16", "W0000x16",
                                        "W0000x16", "W0000x16", "W0000x16", "W0000x16", "W0000x16",
                                        "W0000x16", "W0000x16"}));
    EXPECT_EQ(boards.at(3), boards.at(1));
    EXPECT_EQ(userFlash(), userImage(twoRecords)); // board 3, fresh, got the file
    const auto reports = host_.reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "run running"), 2);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "id matched"), 3);
}

// Without Run the board just done keeps answering: the next job waits until it is gone.
TEST_F(BoardLineTest, BoardStillAnsweringIsNotProgrammedAgain) {
    sim::TargetOptions options;
    options.idleAway = std::chrono::milliseconds(1500);
    startLine({.repeat = true, .count = 2}, options);
    ASSERT_TRUE(hasReport(host_, "connection lineEnded"));

    const auto boards = packetsByBoard(*target_);
    const std::vector<std::string> job = {"E0000 page", "W0000x16", "W0010x16"};
    EXPECT_THAT(boards, ElementsAre(std::pair{1, job}, std::pair{2, job}));
    EXPECT_GT(target_->wakeBytesReceived(), 2); // board 1 was asked, and answered, meanwhile
}

TEST_F(BoardLineTest, EndLineWhileWaitingForTheNextBoardEndsTheConnection) {
    sim::TargetOptions options;
    options.awayTime = std::chrono::hours(1);
    startLine({.repeat = true, .runAfterJob = true}, options);
    ASSERT_TRUE(hasReport(host_, "board 2 identification"));
    worker().endLine();
    ASSERT_TRUE(hasReport(host_, "connection lineEnded"));
    EXPECT_TRUE(waitForEndOfConnection());
}

TEST_F(BoardLineTest, BoardThatNeverIdentifiesTimesOut) {
    sim::TargetOptions options;
    options.idText = "WRONG ID";
    startLine({.repeat = true, .count = 1, .identificationLimit = std::chrono::milliseconds(500)},
              options);
    ASSERT_TRUE(hasReport(host_, "connection lineEnded"));
    EXPECT_TRUE(hasReport(host_, "board 1 timed out"));
    EXPECT_THAT(host_.lines(), testing::Contains("No identification text within 0.5 s."));
    EXPECT_TRUE(target_->packets().empty());
}

// The line's gate is asked before the wait for the next board and again once that board has
// identified itself; either way a no ends the line with the board untouched and unreported.
struct GateCase {
    const char* name;
    const char* closeOn; // the status line on which the gate closes
    bool waited;         // the wait for board 2 began
};

// The case's name where GoogleTest prints the parameter.
void PrintTo(const GateCase& c, std::ostream* out) {
    *out << c.name;
}

class LineGateTest : public BoardLineTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(LineGateTest, ClosedGateEndsTheLineBeforeTheNextBoardIsTouched) {
    const GateCase& c = GetParam();
    std::atomic<bool> open{true};
    std::vector<int> asked;
    std::mutex askedMutex;
    auto policy = std::make_shared<SilenceWait>();
    policy->setGate([&](int board) {
        std::lock_guard lock(askedMutex);
        asked.push_back(board);
        return open.load();
    });
    host_.onLine = [&](const std::string& line) {
        if (line == c.closeOn)
            open = false;
    };
    startLine({.repeat = true, .count = 3, .runAfterJob = true, .policy = policy});
    ASSERT_TRUE(hasReport(host_, "connection lineEnded"));

    const auto boards = packetsByBoard(*target_);
    EXPECT_EQ(boards.size(), 1u); // board 2 received nothing
    const auto reports = host_.reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "id matched"), 1);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "board 2 silence"), c.waited ? 1 : 0);
    std::lock_guard lock(askedMutex);
    EXPECT_EQ(asked, c.waited ? (std::vector<int>{1, 2, 2}) : (std::vector<int>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Points, LineGateTest,
    ::testing::Values(GateCase{"BeforeTheWait", "Running.", false},
                      GateCase{"DuringTheWait", "    Remove the board and connect the next one.",
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

// A board left in its loader keeps answering; the silence wait says so once and goes on
// waiting until it is taken away.
TEST_F(BoardLineTest, BoardThatKeepsAnsweringIsReportedOnce) {
    sim::TargetOptions options;
    options.idleAway = std::chrono::milliseconds(3500);
    auto policy = std::make_shared<SilenceWait>(boardSilence, std::chrono::milliseconds(1500));
    startLine({.repeat = true, .count = 2, .policy = policy}, options);
    ASSERT_TRUE(hasReport(host_, "connection lineEnded"));
    const auto reports = host_.reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "board 2 still answers"), 1);
    const auto silence = std::find(reports.begin(), reports.end(), "board 2 silence");
    const auto told = std::find(reports.begin(), reports.end(), "board 2 still answers");
    const auto identification = std::find(reports.begin(), reports.end(), "board 2 identification");
    EXPECT_TRUE(silence < told && told < identification);
    EXPECT_EQ(packetsByBoard(*target_).size(), 2u);
}

// A single board: the identification limit and the run command after the job are the
// worker's, as on a line.
TEST_F(BoardLineTest, SingleBoardTimesOutWithoutAnIdentification) {
    sim::TargetOptions options;
    options.idText = "WRONG ID";
    startTarget(options);
    useFile("f.hex", hexText(twoRecords));
    worker().setBoardLine({.identificationLimit = std::chrono::milliseconds(500)});
    pressStart();
    ASSERT_TRUE(hasReport(host_, "connection noAnswer"));
    EXPECT_TRUE(hasReport(host_, "board 1 timed out"));
    EXPECT_THAT(host_.lines(), testing::Contains("No identification text within 0.5 s."));
    EXPECT_TRUE(target_->packets().empty());
}

TEST_F(BoardLineTest, SingleBoardIsRunAfterItsJob) {
    startTarget();
    useFile("f.hex", hexText(twoRecords));
    worker().setBoardLine({.runAfterJob = true});
    pressStart();
    ASSERT_TRUE(hasReport(host_, "connection jobEnded"));
    auto reports = host_.reports();
    std::erase_if(reports, [](const std::string& r) {
        return r.starts_with("pass ") || r.starts_with("progress ") || r.starts_with("job ");
    });
    EXPECT_THAT(reports,
                ElementsAre("port opened", "id matched", "run running", "connection jobEnded"));
    EXPECT_EQ(packetsByBoard(*target_).at(1),
              (std::vector<std::string>{"E0000 page", "W0000x16", "W0010x16", "R0000"}));
}

struct ResetCase {
    const char* name;
    const char* line;
    const char* invert;
    std::vector<std::string> pulse; // the calls of one pulse
    const char* prompt;
};

// The case's name where GoogleTest prints the parameter.
void PrintTo(const ResetCase& c, std::ostream* out) {
    *out << c.name;
}

class ResetSequenceTest : public WorkerFixture, public ::testing::WithParamInterface<ResetCase> {};

// Each board's identification wait begins with one pulse; the second board's waits for the
// host's go. The pulse lasts the ResetMs setting.
TEST_P(ResetSequenceTest, PulsesBeforeEachBoard) {
    const ResetCase& c = GetParam();
    sim::TargetOptions options;
    options.awayTime = awayTime;
    startTarget(options);
    useFile("f.hex", hexText(twoRecords));
    setReset(c.line, "80", c.invert);
    auto enter = std::make_shared<EnterWait>();
    worker().setBoardLine({.repeat = true, .count = 2, .runAfterJob = true, .policy = enter});
    pressStart();

    ASSERT_TRUE(hasReport(host_, "board 2 go"));
    EXPECT_EQ(port_.lineCalls(), c.pulse);
    EXPECT_THAT(lines(), testing::Contains(std::string(c.prompt)));
    EXPECT_THAT(lines(),
                testing::Not(testing::Contains("    Press Download and pulse Reset on hardware.")));
    enter->go();
    ASSERT_TRUE(hasReport(host_, "connection lineEnded"));

    std::vector<std::string> twice = c.pulse;
    twice.insert(twice.end(), c.pulse.begin(), c.pulse.end());
    EXPECT_EQ(port_.lineCalls(), twice);
    const auto calls = port_.calls();
    for (std::size_t i = 0; i + 1 < calls.size(); i += 2) {
        EXPECT_GE(calls[i + 1].at - calls[i].at, std::chrono::milliseconds(80));
        EXPECT_LT(calls[i + 1].at - calls[i].at, std::chrono::milliseconds(5000));
    }
    EXPECT_EQ(packetsByBoard(*target_).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ResetSequenceTest,
    ::testing::Values(
        ResetCase{
            "Dtr", "dtr", "No", {"DTR low", "DTR high"}, "    Resetting the board through DTR."},
        ResetCase{
            "Rts", "RTS", "no", {"RTS high", "RTS low"}, "    Resetting the board through RTS."},
        ResetCase{"DtrInverted",
                  "dtr",
                  "Yes",
                  {"DTR high", "DTR low"},
                  "    Resetting the board through DTR."},
        ResetCase{"RtsInverted",
                  "rts",
                  "yes",
                  {"RTS low", "RTS high"},
                  "    Resetting the board through RTS."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerFixture, ResetThatTheDriverRefusesIsShownAndTheWaitGoesOn) {
    startTarget();
    useFile("f.hex", hexText(twoRecords));
    setReset("dtr", "50", "No");
    port_.refuse("/dev/pts/9: the driver refused to set DTR (Inappropriate ioctl for device)");
    download();
    EXPECT_THAT(host_.messages(),
                ElementsAre("Reset error\n/dev/pts/9: the driver refused to set DTR "
                            "(Inappropriate ioctl for device)"));
    EXPECT_THAT(host_.lines(), testing::Contains("Download Complete."));
}

// A written sequence replaces the pulse: each step reaches the port in its order with its
// waits before the identification, the lines are left as it leaves them, and the prompt
// names the steps. It wins over a reset line in the same settings.
TEST_F(WorkerFixture, WrittenResetSequenceRunsItsStepsBeforeTheIdentification) {
    startTarget();
    useFile("f.hex", hexText(twoRecords));
    setReset("dtr", "50", "No");
    setResetSequence("dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1");
    download();
    EXPECT_THAT(host_.lines(), testing::Contains("    Resetting the board with "
                                                 "dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1."));
    EXPECT_THAT(host_.lines(), testing::Contains("Download Complete."));
    EXPECT_EQ(port_.lineCalls(),
              (std::vector<std::string>{"DTR low", "RTS high", "RTS low", "DTR high"}));
    const auto calls = port_.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_GE(calls[2].at - calls[1].at, std::chrono::milliseconds(100));
    EXPECT_GE(calls[3].at - calls[2].at, std::chrono::milliseconds(50));
    EXPECT_LT(calls[3].at - calls[0].at, std::chrono::milliseconds(5000));
    EXPECT_TRUE(host_.messages().empty());
}

// A port that cannot set its lines (a pseudo-terminal) is named once for the sequence, not
// once for each step, and the sequence still takes its waits before the board is heard.
TEST_F(WorkerFixture, WrittenResetSequenceThatThePortRefusesIsShownOnce) {
    startTarget();
    useFile("f.hex", hexText(twoRecords));
    setResetSequence("dtr=0,wait=150,rts=1,dtr=1");
    port_.refuse("/dev/pts/9: the driver refused to set DTR (Inappropriate ioctl for device)");
    const auto start = std::chrono::steady_clock::now();
    download();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_THAT(host_.messages(),
                ElementsAre("Reset error\n/dev/pts/9: the driver refused to set DTR "
                            "(Inappropriate ioctl for device)"));
    EXPECT_THAT(host_.lines(), testing::Contains("Download Complete."));
}

} // namespace
} // namespace sorbel::test
