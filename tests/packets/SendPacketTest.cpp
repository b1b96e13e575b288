// sendPacket against the simulated target over a real pseudo-terminal.
#include "loader/CommandPacket.h"
#include "serial/SerialPort.h"
#include "sim/SimulatedTarget.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace sorbel;
using sorbel::sim::SimulatedTarget;
using sorbel::sim::TargetOptions;

constexpr auto eventLimit = 5s;
const std::uint8_t data1234[] = {0x12, 0x34};

class RecordingSink : public MessageSink {
public:
    void showMessage(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> messages;
};

class SendPacketTest : public ::testing::Test {
protected:
    void startTarget(TargetOptions options = {}, long baud = 115200) {
        target_ = std::make_unique<SimulatedTarget>(std::move(options));
        std::string error;
        ASSERT_TRUE(target_->start(error)) << error;
        port_.setMessageSink(&sink_);
        ASSERT_EQ(port_.open(target_->portPath(), baud), 1) << target_->portPath();
    }
    // The simulator counts a frame when it has read it, which may be just after
    // sendPacket returned.
    int framesSeen(int expected) const {
        target_->waitFor([&] { return target_->resyncFrames() >= expected; }, eventLimit);
        return target_->resyncFrames();
    }

    std::unique_ptr<SimulatedTarget> target_;
    RecordingSink sink_;
    SerialPort port_;
};

struct AttemptCase {
    const char* name;
    TargetOptions options;
    CommandPacket packet;
    int result;
    std::size_t packets; // received by the target
    int frames;
    PacketAnswers answers; // how the failed attempts were answered
};

void PrintTo(const AttemptCase& c, std::ostream* os) {
    *os << c.name;
}

class Attempts : public SendPacketTest, public ::testing::WithParamInterface<AttemptCase> {};

// The simulator answers at once, but on a loaded machine its thread may answer later than
// the 38 ms an attempt listens at 115200, and a refusal or acknowledgement would be counted
// as silence. At 9600 an attempt listens 420 ms: how each attempt was answered is what the
// target chose, not how the machine scheduled it.
constexpr long attemptsBaud = 9600;

TEST_P(Attempts, ResultPacketsAndFrames) {
    const auto& c = GetParam();
    startTarget(c.options, attemptsBaud);
    PacketAnswers answers{-1, -1};
    EXPECT_EQ(sendPacket(port_, c.packet, sink_, answers), c.result);
    EXPECT_EQ(answers.refused, c.answers.refused);
    EXPECT_EQ(answers.unanswered, c.answers.unanswered);
    EXPECT_EQ(framesSeen(c.frames), c.frames);
    EXPECT_EQ(target_->packets().size(), c.packets) << target_->packetLog();
    EXPECT_TRUE(sink_.messages.empty());
}

TargetOptions with(void (*change)(TargetOptions&)) {
    TargetOptions o;
    change(o);
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Attempts,
    ::testing::Values(
        AttemptCase{"AcknowledgedAtOnce", {}, writePacket(0x100, data1234, 2), 0, 1, 0, {0, 0}},
        AttemptCase{"ThirdAttemptAfterWrongAnswers",
                    with([](TargetOptions& o) {
                        o.nakOn = {1, 2};
                    }),
                    writePacket(0x100, data1234, 2),
                    2,
                    3,
                    2,
                    {2, 0}},
        AttemptCase{"ThirdAttemptAfterSilence",
                    with([](TargetOptions& o) {
                        o.silentOn = {1, 2};
                    }),
                    runPacket(),
                    2,
                    3,
                    2,
                    {0, 2}},
        AttemptCase{"AnswerOfStartByteFails",
                    with([](TargetOptions& o) {
                        o.nakOn = {1};
                        o.wrongAnswer = 0x07;
                    }),
                    runPacket(),
                    1,
                    2,
                    1,
                    {1, 0}},
        AttemptCase{"NeverAcknowledged",
                    with([](TargetOptions& o) { o.nakRate = 1; }),
                    writePacket(0x100, data1234, 2),
                    10,
                    10,
                    10,
                    {10, 0}},
        AttemptCase{"NeverAnswered",
                    with([](TargetOptions& o) { o.silentRate = 1; }),
                    runPacket(),
                    10,
                    10,
                    10,
                    {0, 10}},
        AttemptCase{"NeverAcknowledgedRefusedAndSilent",
                    with([](TargetOptions& o) {
                        o.nakOn = {1, 3, 5, 7, 9};
                        o.silentOn = {2, 4, 6, 8, 10};
                    }),
                    writePacket(0x100, data1234, 2),
                    10,
                    10,
                    10,
                    {5, 5}},
        AttemptCase{"EraseAcknowledgedLate",
                    with([](TargetOptions& o) { o.eraseAckAfter = 12; }),
                    massErasePacket(),
                    0,
                    13,
                    12,
                    {12, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A command other than an erase is listened to for twice the one-byte answer wait W, and
// the cases below time their answers in W. At 115200 W is 19 ms, and an answer timed half a
// wait before the end of a listening time missed it whenever the loaded machine woke the
// simulator 10 ms late. At 9600 W is 210 ms, and an answer the simulator sends at once, or
// one a late refusal leaves the same either way, is what the target chose, not how the
// machine scheduled it.
constexpr long slowLineBaud = 9600;
// Where one answer half a wait before the end of the listening time decides the result, the
// case is taken at 2400: W is 834 ms, and the half wait 417 ms.
constexpr long slowestLineBaud = 2400;
// An erase is listened to for eraseAnswerWait, which does not scale with the rate. The erase
// cases are taken at 460800, where W is 6 ms and the longest erase, fifteen waits, is 90 ms
// of the 500 (at 115200 it was 285 ms, and a loaded machine made it miss the wait).
constexpr long eraseBaud = 460800;

// n one-byte answer waits at the given rate.
std::chrono::microseconds waits(double n, long baud) {
    return std::chrono::duration_cast<std::chrono::microseconds>(SerialPort::readTimeout(1, baud) *
                                                                 n);
}

// Answers that come after the answer wait, from a target that loses what reaches it while
// it erases. Counted on the target's side: packets received and commands executed.
struct LateCase {
    const char* name;
    long baud;
    TargetOptions options;
    CommandPacket packet;
    int result;
    std::size_t received;
    std::size_t executed;
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class LateAnswers : public SendPacketTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswers, TakenOnceAndNeverResentForNothing) {
    const auto& c = GetParam();
    startTarget(c.options, c.baud);
    EXPECT_EQ(sendPacket(port_, c.packet, sink_), c.result);
    // The simulator counts a packet when it has read it, which may be just after sendPacket
    // gave up on the last copy.
    target_->waitFor([&] { return target_->packets().size() >= c.received; }, eventLimit);
    const auto packets = target_->packets();
    EXPECT_EQ(packets.size(), c.received) << target_->packetLog();
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(),
                            [](const auto& p) { return p.answer == ackByte; }),
              static_cast<long>(c.executed))
        << target_->packetLog();
    EXPECT_TRUE(sink_.messages.empty());
}

TargetOptions slow(void (*change)(TargetOptions&)) {
    TargetOptions o;
    o.eraseLosesInput = true;
    change(o);
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Slow, LateAnswers,
    ::testing::Values(
        LateCase{"PageEraseAtOneAndAHalfWaits", eraseBaud,
                 slow([](TargetOptions& o) { o.pageEraseTime = waits(1.5, eraseBaud); }),
                 pageErasePacket(0x400), 0, 1, 1},
        // Acknowledged during the resend's wait; the resend reached a stalled chip.
        LateCase{"PageEraseAtThreeWaits", eraseBaud,
                 slow([](TargetOptions& o) { o.pageEraseTime = waits(3, eraseBaud); }),
                 pageErasePacket(0x400), 0, 1, 1},
        LateCase{"MassEraseAtFifteenWaits", eraseBaud,
                 slow([](TargetOptions& o) { o.massEraseTime = waits(15, eraseBaud); }),
                 massErasePacket(), 0, 1, 1},
        LateCase{"WriteAnsweredAtOneAndAHalfWaits", slowestLineBaud, slow([](TargetOptions& o) {
                     o.answerDelay[commandWrite] = waits(1.5, slowestLineBaud);
                 }),
                 writePacket(0x100, data1234, 2), 0, 1, 1},
        // The flash is blank, so the loader refuses the verify; its refusal comes late.
        LateCase{"VerifyRefusedInTheLateAnswerWait", slowLineBaud, slow([](TargetOptions& o) {
                     o.answerDelay[commandVerify] = waits(1.5, slowLineBaud);
                 }),
                 verifyPacket(0x100, data1234, 2), maxSendAttempts, maxSendAttempts, 0},
        // A stray byte just before the acknowledgement fails the attempt; the acknowledgement
        // behind it is read before the purge, and nothing is sent again.
        LateCase{"AcknowledgementBehindNoise", slowLineBaud,
                 slow([](TargetOptions& o) { o.noiseRate = 1; }), writePacket(0x100, data1234, 2),
                 0, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendPacketTest, LateAnswerToAnEarlierAttemptIsNotCreditedToTheNextCommand) {
    // The first write is answered after both waits, while its resend is on the line; the
    // resend's answer follows at once. The verify after it is refused (the flash is blank)
    // and must not be acknowledged by the write's second answer. The first answer comes a
    // whole wait after the first attempt's listening time and a whole wait before the
    // resend's ends.
    TargetOptions options;
    options.answerDelayOn[1] = waits(3, slowLineBaud);
    startTarget(options, slowLineBaud);
    EXPECT_EQ(sendPacket(port_, writePacket(0x100, data1234, 2), sink_), 1);
    EXPECT_EQ(sendPacket(port_, verifyPacket(0x200, data1234, 2), sink_), maxSendAttempts);
    EXPECT_EQ(target_->packets().size(), 2u + maxSendAttempts) << target_->packetLog();
}

TEST_F(SendPacketTest, StrayAcknowledgementBeforePurgeIsNotCounted) {
    // The refusal must reach the first attempt within its listening time.
    TargetOptions options;
    options.nakOn = {1};
    startTarget(options, slowLineBaud);
    target_->sendRaw({ackByte});
    ASSERT_TRUE(target_->waitFor([&] { return target_->pendingForHost() == 1; }, eventLimit));
    EXPECT_EQ(sendPacket(port_, runPacket(), sink_), 1);
    EXPECT_EQ(target_->packets().size(), 2u);
}

TEST_F(SendPacketTest, EraseNeverAcknowledgedIsGivenUpAfterTheLimit) {
    TargetOptions options;
    options.eraseAckAfter = -1;
    startTarget(options);
    const auto limit = 300ms;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(sendPacket(port_, pageErasePacket(0x400), sink_, limit), maxSendAttempts);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, limit);
    EXPECT_GT(target_->packets().size(), 1u);
    EXPECT_TRUE(sink_.messages.empty());
}

TEST_F(SendPacketTest, EraseOnHungUpLineEndsAtOnce) {
    TargetOptions options;
    options.eraseAckAfter = -1;
    options.hangUpAfter = 2;
    startTarget(options);
    // Without the hang-up this erase would be retried for the whole default limit.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(sendPacket(port_, massErasePacket(), sink_), maxSendAttempts);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, eraseRetryLimit);
    EXPECT_TRUE(port_.hungUp());
}

TEST_F(SendPacketTest, AbortedPortSendsNothingAndShowsNothing) {
    startTarget();
    port_.abort();
    EXPECT_EQ(sendPacket(port_, massErasePacket(), sink_), maxSendAttempts);
    EXPECT_TRUE(sink_.messages.empty());
    EXPECT_FALSE(target_->waitFor([&] { return !target_->packets().empty(); }, 200ms));
}

} // namespace

namespace {

TEST(SendPacketShortWrite, ShowsWriteErrorAndStillWaitsForTheAnswer) {
    // A port that takes no bytes: every packet and every frame is written short. Each is
    // reported, and the attempts run their full course rather than ending at the first.
    sorbel::SerialPort port;
    RecordingSink sink;
    EXPECT_EQ(sorbel::sendPacket(port, sorbel::runPacket(), sink), sorbel::maxSendAttempts);
    EXPECT_EQ(sink.messages, std::vector<std::string>(20, "Write error"));
}

} // namespace
