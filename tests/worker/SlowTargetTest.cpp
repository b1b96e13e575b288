// Whole downloads against a target slower than the answer wait: erases that outlast it
// while the chip loses what reaches its line, and writes answered late. Counted on the
// target's side: every command is received and executed once, the image is right and the
// verify passes.
#include "WorkerFixture.h"

#include <gmock/gmock.h>

#include <map>
#include <utility>

namespace sorbel::test {
namespace {

// The host's rate here: its one-byte answer wait W is then 210 ms, and an answer due at 1.5 W
// still comes 105 ms before the host gives the attempt up (2 W), however loaded the machine
// (at 115200 the margin would be 10 ms, less than a busy scheduler may hold a thread). The
// simulated target answers at once whatever the rate; only its delays below count.
constexpr long slowBaud = 9600;

// The one-byte answer wait at that rate, n times.
std::chrono::microseconds waits(double n) {
    return std::chrono::duration_cast<std::chrono::microseconds>(
        SerialPort::readTimeout(1, slowBaud) * n);
}

// One 16-byte record at the start of each of nine pages, and one more in the last.
std::vector<Record> ninePages() {
    std::vector<Record> records;
    for (std::uint32_t page = 0; page < 9; ++page)
        records.push_back({page * flashPageSize, pattern(16, static_cast<std::uint8_t>(page))});
    records.push_back({8 * flashPageSize + 16, pattern(16, 9)});
    return records;
}

struct SlowCase {
    const char* name;
    bool massErase;
    sim::TargetOptions target;
};
void PrintTo(const SlowCase& c, std::ostream* out) {
    *out << c.name;
}

sim::TargetOptions slowTarget(void (*change)(sim::TargetOptions&)) {
    sim::TargetOptions o;
    o.eraseLosesInput = true;
    change(o);
    return o;
}

class SlowTargetTest : public WorkerFixture, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowTargetTest, EveryCommandIsExecutedOnce) {
    const SlowCase& c = GetParam();
    setBaud(slowBaud);
    startTarget(c.target);
    const auto records = ninePages();
    useFile("slow.hex", hexText(records));
    setOptions(c.massErase, true, true);

    download();

    EXPECT_THAT(lines(), ::testing::Contains("Download Complete."));
    EXPECT_THAT(host_.messages(), ::testing::IsEmpty());
    EXPECT_EQ(userFlash(), userImage(records));
    // Commands received and executed (acknowledged), by what they are.
    std::map<std::string, std::pair<int, int>> counts;
    for (const auto& p : target_->packets()) {
        auto& [received, executed] = counts[summary(p)];
        ++received;
        executed += p.answer == ackByte ? 1 : 0;
    }
    for (const auto& [command, count] : counts)
        EXPECT_EQ(count, std::make_pair(1, 1)) << command << "\n" << target_->packetLog();
    if (c.massErase) {
        EXPECT_EQ(counts.count("E0000 mass"), 1u);
    }
    EXPECT_EQ(counts.size(), (c.massErase ? 2u : 9u) + 2 * records.size()) << target_->packetLog();
}

INSTANTIATE_TEST_SUITE_P(
    Slow, SlowTargetTest,
    ::testing::Values(
        SlowCase{"PageEraseAtOneAndAHalfWaits", false,
                 slowTarget([](sim::TargetOptions& o) { o.pageEraseTime = waits(1.5); })},
        // With mass erase on, the job erases the highest page of the file again after it.
        SlowCase{"MassEraseAtFifteenWaits", true, slowTarget([](sim::TargetOptions& o) {
                     o.massEraseTime = waits(15);
                     o.pageEraseTime = waits(1.5);
                 })},
        SlowCase{"WritesAnsweredAtOneAndAHalfWaits", false, slowTarget([](sim::TargetOptions& o) {
                     o.answerDelay[commandWrite] = waits(1.5);
                 })}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sorbel::test
