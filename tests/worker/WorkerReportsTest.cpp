// The typed reports that front ends read instead of the status texts: each way a connection,
// a job and a run command can end, with the counts the job gives (data bytes, bytes written
// and verified, failed attempts summed over the commands).
#include "WorkerFixture.h"

#include <gmock/gmock.h>

namespace sorbel::test {
namespace {

using ::testing::ElementsAreArray;

const std::vector<Record> twoRecords = {{0x0000, pattern(16, 1)}, {0x0010, pattern(16, 2)}};

struct ReportCase {
    const char* name;
    std::string file; // the HEX text; empty: a path that names no file
    std::function<void(sim::TargetOptions&)> target;
    bool massErase;
    bool verify;
    std::vector<std::string> reports;
};

// The case's name where GoogleTest prints the parameter.
void PrintTo(const ReportCase& c, std::ostream* out) {
    *out << c.name;
}

// Waits for the report that begins with head (the connection's and the run's come last).
bool waitForReport(const RecordingHost& host, const std::string& head) {
    return host.waitFor(
        [&](const auto& events) {
            return std::any_of(events.begin(), events.end(), [&](const auto& e) {
                return e.kind == RecordingHost::Kind::report && e.text.starts_with(head);
            });
        },
        waitLimit);
}

class WorkerReportsTest : public WorkerFixture, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(WorkerReportsTest, ReportsFollowTheConnection) {
    const ReportCase& c = GetParam();
    sim::TargetOptions options;
    if (c.target)
        c.target(options);
    startTarget(options);
    setBaud(9600); // a knob that counts packets hits the same packet however late answers come
    if (c.file.empty())
        host_.setDownloadPath(dir_ + "/absent.hex");
    else
        useFile("f.hex", c.file);
    setOptions(c.massErase, true, c.verify);

    download();
    ASSERT_TRUE(waitForReport(host_, "connection "));

    EXPECT_THAT(host_.reports(), ElementsAreArray(c.reports));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerReportsTest,
    ::testing::Values(ReportCase{"Complete",
                                 hexText(twoRecords),
                                 nullptr,
                                 true,
                                 true,
                                 {"port opened", "id matched", "pass massErase 0", "pass write 32",
                                  "progress write 16/32", "progress write 32/32", "pass verify 32",
                                  "progress verify 16/32", "progress verify 32/32",
                                  "job complete none data=32 written=32 verified=32 retries=0",
                                  "connection jobEnded"}},
                      // The second write is refused twice, then acknowledged: two failed attempts.
                      ReportCase{"RetriesAreSummed",
                                 hexText(twoRecords),
                                 [](sim::TargetOptions& o) {
                                     o.nakOn = {3, 4};
                                 },
                                 false,
                                 false,
                                 {"port opened", "id matched", "pass pageErase 0", "pass write 32",
                                  "progress write 16/32", "progress write 32/32",
                                  "job complete none data=32 written=32 verified=0 retries=2",
                                  "connection jobEnded"}},
                      // Verify of the first record is never acknowledged: the target's failure.
                      ReportCase{"TargetRefusesVerify",
                                 hexText(twoRecords),
                                 [](sim::TargetOptions& o) {
                                     for (int n = 4; n < 14; ++n)
                                         o.nakOn.insert(n);
                                 },
                                 false,
                                 true,
                                 {"port opened", "id matched", "pass pageErase 0", "pass write 32",
                                  "progress write 16/32", "progress write 32/32", "pass verify 32",
                                  "command failed refused=10 unanswered=0",
                                  "job failed target data=32 written=32 verified=0 retries=10",
                                  "connection jobEnded"}},
                      ReportCase{"FileRefusedByTheCheck",
                                 ":10000000FF\r\n:00000001FF\r\n",
                                 nullptr,
                                 true,
                                 true,
                                 {"port opened", "id matched",
                                  "job failed file data=0 written=0 verified=0 "
                                  "retries=0",
                                  "connection jobEnded"}},
                      ReportCase{"FileDoesNotOpen",
                                 "",
                                 nullptr,
                                 false,
                                 false,
                                 {"port opened", "id matched",
                                  "job fileOpenError file data=0 written=0 verified=0 retries=0",
                                  "connection jobEnded"}},
                      // The line goes after the page erase: the write finds it gone.
                      ReportCase{"LineHangsUpInTheJob",
                                 hexText(twoRecords),
                                 [](sim::TargetOptions& o) { o.hangUpAfter = 1; },
                                 false,
                                 false,
                                 {"port opened", "id matched", "pass pageErase 0", "pass write 32",
                                  "job failed line data=32 written=0 verified=0 retries=10",
                                  "connection jobEnded"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerFixture, PortThatDoesNotOpenEndsTheConnectionAndTheRun) {
    setPort(dir_ + "/no-such-port");
    pressStart();
    ASSERT_TRUE(waitForReport(host_, "connection "));
    pressRun();
    ASSERT_TRUE(waitForReport(host_, "run "));
    EXPECT_THAT(host_.reports(),
                ElementsAreArray({"connection portNotOpened", "run portNotOpened"}));
}

TEST_F(WorkerFixture, RunReportsWhetherTheTargetAcknowledged) {
    startTarget();
    pressRun();
    ASSERT_TRUE(waitForReport(host_, "run "));
    EXPECT_THAT(host_.reports(), ElementsAreArray({"run running"}));
}

} // namespace
} // namespace sorbel::test
