/*
 * Drives a SimulatedTarget over a fresh pseudo-terminal the way an outside programmer would,
 * writing framed packets through a Line and checking the answer byte, the flash image and the
 * target's own records. Packets are built by the helpers below on top of frame(): 'E' erases (data
 * byte 0x00 for the whole flash, 0x01 for one page), 'W' writes, 'V' verifies and 'R' runs. The
 * TargetLine fixture owns one target and one line, and each test calls startTarget first, since
 * every helper reads target_. The parameterised suites feed tables of options and packets through
 * the same fixture.
 */
#include "sim/SimulatedTarget.h"
#include "Line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sorbel::sim::SimulatedTarget;
using sorbel::sim::TargetOptions;
using sorbel::testing::frame;
using sorbel::testing::Line;
using sorbel::testing::resync;
using sorbel::testing::operator+;
using Bytes = std::vector<std::uint8_t>;

// Answer bytes the target sends for a packet it carried out or refused.
constexpr int ack = 0x06;
constexpr int nak = 0x15;
// Upper bound for anything that should happen; tests waiting for silence use much shorter waits so
// they stay quick.
constexpr auto eventLimit = 5s;
const std::string idText = "QZKV5160  V3Y";

Bytes massErase() {
    return frame('E', 0, {0x00});
}
Bytes pageErase(std::uint32_t address) {
    return frame('E', address, {0x01});
}
Bytes write(std::uint32_t address, const Bytes& data) {
    return frame('W', address, data);
}
// The target compares verify data after undoing a rotation, so each byte is sent rotated left by
// three bits: 0x12 becomes 0x90 and 0x34 becomes 0x1A1, which the cast cuts to 0xA1.
Bytes verify(std::uint32_t address, Bytes data) {
    for (auto& b : data) {
        // The shift works on the byte promoted to int, so the cast is what drops the bits rotated
        // out at the top.
        b = static_cast<std::uint8_t>((b << 3) | (b >> 5));
    }
    return frame('V', address, data);
}
Bytes run() {
    return frame('R', 0, {});
}

// A target on a fresh pseudo-terminal and an outside program's end of the line.
class TargetLine : public ::testing::Test {
protected:
    // The ASSERTs only leave this helper, so a test calling it goes on after a failed start;
    // target_ is replaced each call, which the loops in later tests rely on.
    void startTarget(TargetOptions options = {}) {
        target_ = std::make_unique<SimulatedTarget>(std::move(options));
        std::string error;
        ASSERT_TRUE(target_->start(error)) << error;
        ASSERT_TRUE(line_.open(target_->portPath())) << target_->portPath();
    }
    int send(const Bytes& packet) {
        line_.write(packet);
        // Returns the next byte from the target, or -1 when none arrives within the wait, as the
        // Knobs table spells out.
        return line_.answer();
    }
    // Reads a copy of the whole image, so callers see flash as it was when the call was made.
    Bytes flashAt(std::uint32_t address, std::size_t count) const {
        const auto image = target_->flash();
        return Bytes(image.begin() + address, image.begin() + address + count);
    }

    std::unique_ptr<SimulatedTarget> target_;
    Line line_;
};

TEST_F(TargetLine, SilentUntilWakeByteThenSendsIdText) {
    startTarget();
    // Nothing may come before the wake byte: a 100 ms read must return empty.
    EXPECT_TRUE(line_.read(1, 100ms).empty());
    line_.write({0x08});
    const auto got = line_.read(idText.size(), eventLimit);
    EXPECT_EQ(std::string(got.begin(), got.end()), idText);
    EXPECT_EQ(target_->wakeBytesReceived(), 1);
}

TEST_F(TargetLine, UnpromptedIdTextAndWrongIdText) {
    TargetOptions options;
    options.idUnprompted = true;
    // A shorter id text is sent without any wake byte, and the read takes exactly its six bytes.
    options.idText = "QZKV51";
    startTarget(options);
    const auto got = line_.read(6, eventLimit);
    EXPECT_EQ(std::string(got.begin(), got.end()), "QZKV51");
}

TEST_F(TargetLine, LineStaysUpWhileTheHostClosesAndReopens) {
    startTarget();
    line_.close();
    ASSERT_TRUE(line_.open(target_->portPath()));
    line_.write({0x08});
    EXPECT_EQ(line_.read(idText.size(), eventLimit).size(), idText.size());
    // The run packet is still acknowledged after the reopen, so the target's state survived the
    // host side closing.
    EXPECT_EQ(send(run()), ack);
}

struct FlashCase {
    const char* name;
    Bytes preset; // written at presetAddress before the packet
    std::uint32_t presetAddress;
    Bytes packet;
    int answer;
    std::uint32_t checkAddress; // flash expected there afterwards
    Bytes expected;
};

// Gives GoogleTest the case name to print instead of the raw bytes of the struct.
void PrintTo(const FlashCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashEffects : public TargetLine, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(FlashEffects, AnswerAndFlash) {
    const auto& c = GetParam();
    startTarget();
    // With an empty preset, as in most write cases, the flash starts fully erased at 0xFF.
    target_->setFlash(c.presetAddress, c.preset);
    EXPECT_EQ(send(c.packet), c.answer);
    EXPECT_EQ(flashAt(c.checkAddress, c.expected.size()), c.expected);
}

// Bytes preset at 0xF800, where the loader area starts, so a test can see whether a command
// touched it.
const Bytes loaderCode{0x02, 0xF8, 0x00, 0x11};

// The flash is 0x10000 bytes with the loader area from 0xF800, and pages are 512 bytes. Writing
// can only clear bits: 0xF0 written with 0x3C leaves 0x30. A write reaching from 0xF7FF into
// 0xF800 is refused as a whole, so 0xF7FF stays 0xFF. Erasing page 0x400 sets 0x400 to 0x5FF to
// 0xFF while the preset zeros at 0x3FF and 0x600 stay.
INSTANTIATE_TEST_SUITE_P(
    Commands, FlashEffects,
    ::testing::Values(
        FlashCase{"WriteIntoErasedFlash",
                  {},
                  0,
                  write(0x100, {0x12, 0x34}),
                  ack,
                  0xFF,
                  {0xFF, 0x12, 0x34, 0xFF}},
        FlashCase{"WriteOnlyClearsBits",
                  {0xF0, 0x0F},
                  0x200,
                  write(0x200, {0x3C, 0xFF}),
                  ack,
                  0x200,
                  {0x30, 0x0F}},
        FlashCase{
            "WriteUpToLoaderArea", {}, 0, write(0xF7FE, {0x01, 0x02}), ack, 0xF7FE, {0x01, 0x02}},
        FlashCase{"WriteReachingLoaderAreaRefused",
                  loaderCode,
                  0xF800,
                  write(0xF7FF, {0x00, 0x00}),
                  nak,
                  0xF7FF,
                  {0xFF, 0x02, 0xF8}},
        FlashCase{"WriteBeyondFlashRefused", {}, 0, write(0x10000, {0x00}), nak, 0xFFFF, {0xFF}},
        FlashCase{"PageEraseClearsOnePage", Bytes(514, 0x00), 0x3FF, pageErase(0x400), ack, 0x3FF,
                  Bytes{0x00} + Bytes(512, 0xFF) + Bytes{0x00}},
        FlashCase{"PageEraseLastFreePage", Bytes(512, 0x00), 0xF600, pageErase(0xF600), ack, 0xF600,
                  Bytes(512, 0xFF)},
        FlashCase{"PageEraseUnalignedRefused", Bytes(2, 0x00), 0x400, pageErase(0x401), nak, 0x400,
                  Bytes(2, 0x00)},
        FlashCase{"PageEraseOfLoaderRefused", loaderCode, 0xF800, pageErase(0xF800), nak, 0xF800,
                  loaderCode},
        FlashCase{"MassEraseStopsAtLoaderArea", Bytes{0x00} + loaderCode, 0xF7FF, massErase(), ack,
                  0xF7FF, Bytes{0xFF} + loaderCode},
        FlashCase{"MassEraseFromStart", Bytes{0x00}, 0, massErase(), ack, 0, Bytes{0xFF}},
        FlashCase{"BadChecksumNotExecuted",
                  {},
                  0,
                  []() {
                      // The frame's last byte is its checksum; adding one to it must make the
                      // target refuse the write and leave the flash erased.
                      auto p = write(0x100, {0x12});
                      p.back() = static_cast<std::uint8_t>(p.back() + 1);
                      return p;
                  }(),
                  nak,
                  0x100,
                  {0xFF}},
        FlashCase{"UnknownCommandRefused", {}, 0, frame('X', 0x100, {0x00}), nak, 0x100, {0xFF}},
        FlashCase{"VerifyMatching",
                  {0x12, 0x34},
                  0x100,
                  verify(0x100, {0x12, 0x34}),
                  ack,
                  0x100,
                  {0x12, 0x34}},
        FlashCase{"VerifyMismatch",
                  {0x12, 0x35},
                  0x100,
                  verify(0x100, {0x12, 0x34}),
                  nak,
                  0x100,
                  {0x12, 0x35}},
        FlashCase{"VerifyReadsLoaderArea", loaderCode, 0xF800, verify(0xF800, loaderCode), ack,
                  0xF800, loaderCode}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TargetLine, RecordsRunBytesProgrammedAndPackets) {
    startTarget();
    EXPECT_FALSE(target_->runStarted());
    EXPECT_EQ(send(write(0x100, {0x12, 0x34})), ack);
    EXPECT_EQ(send(run()), ack);
    EXPECT_TRUE(target_->runStarted());
    // 0x101 was written by the first packet, so only 0x102 is new and the count goes from 2 to 3.
    EXPECT_EQ(send(write(0x101, {0x30, 0x56})), ack); // one byte again, one new
    EXPECT_EQ(target_->bytesProgrammed(), 3u);
    // Page 0 covers 0x000 to 0x1FF, so it erases 0x100 again, and the next write there counts as a
    // fourth programmed byte.
    EXPECT_EQ(send(pageErase(0)), ack);
    EXPECT_EQ(send(write(0x100, {0x12})), ack); // erased since: counts again
    EXPECT_EQ(target_->bytesProgrammed(), 4u);
    const auto packets = target_->packets();
    // Five packets: write, run, write, page erase and write, each recorded with its command,
    // address, data and answer.
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0].command, 'W');
    EXPECT_EQ(packets[0].address, 0x100u);
    EXPECT_EQ(packets[0].data, (Bytes{0x12, 0x34}));
    EXPECT_EQ(packets[1].answer, ack);
    const auto log = target_->packetLog();
    // Only the first two lines of the log are compared, cut after the second newline.
    EXPECT_EQ(log.substr(0, log.find('\n', log.find('\n') + 1) + 1),
              "    1 W 0x00000100   2 12 34 checksum ok answer 06\n"
              "    2 R 0x00000000   0 checksum ok answer 06\n");
}

TEST_F(TargetLine, ResyncFrameDropsPartialPacket) {
    startTarget();
    // The start of a 16-byte write, cut short, then the frame and a good write.
    line_.write(Bytes{0x07, 0x0E, 0x15, 0x57, 0x00, 0x00, 0x02, 0x00, 0xAA} + resync());
    // The cut-short packet must be dropped, not joined with this one: only this write is recorded,
    // and 0x200 stays erased.
    EXPECT_EQ(send(write(0x300, {0x5A})), ack);
    EXPECT_EQ(target_->resyncFrames(), 1);
    const auto packets = target_->packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].address, 0x300u);
    EXPECT_EQ(flashAt(0x200, 1), Bytes{0xFF});
    EXPECT_EQ(flashAt(0x300, 1), Bytes{0x5A});
}

// Knobs: a sequence of packets and the answers the outside program sees.
struct KnobCase {
    const char* name;
    TargetOptions options;
    std::vector<Bytes> packets;
    std::vector<int> answers; // -1: no answer within the wait
};

void PrintTo(const KnobCase& c, std::ostream* os) {
    *os << c.name;
}

class Knobs : public TargetLine, public ::testing::WithParamInterface<KnobCase> {};

// One answer is read per packet, so the answers table must be as long as the packets table.
TEST_P(Knobs, Answers) {
    const auto& c = GetParam();
    startTarget(c.options);
    std::vector<int> answers;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
        line_.write(c.packets[i]);
        // Silence is waited for briefly; an answer that is due may take its time.
        answers.push_back(line_.answer(c.answers[i] < 0 ? 300ms : eventLimit));
    }
    EXPECT_EQ(answers, c.answers);
}

// Starts from default options and applies one change; the captureless lambdas in the table convert
// to this function pointer.
TargetOptions with(void (*change)(TargetOptions&)) {
    TargetOptions o;
    change(o);
    return o;
}

// Command numbers in nakOn and silentOn count from 1: {2, 3} refuses the second and third of four
// runs. wrongAnswer replaces the refusal byte. With eraseAckAfter 2, each kind of erase is refused
// twice and then acknowledged; with -1, erases are never acknowledged while other commands still
// are. A nakRate of 1 refuses every command.
INSTANTIATE_TEST_SUITE_P(
    Options, Knobs,
    ::testing::Values(KnobCase{"NakOnChosenCommands",
                               with([](TargetOptions& o) {
                                   o.nakOn = {2, 3};
                               }),
                               {run(), run(), run(), run()},
                               {ack, nak, nak, ack}},
                      KnobCase{"WrongAnswerByte",
                               with([](TargetOptions& o) {
                                   o.nakOn = {1};
                                   o.wrongAnswer = 0x07;
                               }),
                               {run(), run()},
                               {0x07, ack}},
                      KnobCase{"SilentOnChosenCommand",
                               with([](TargetOptions& o) { o.silentOn = {1}; }),
                               {run(), run()},
                               {-1, ack}},
                      KnobCase{"EraseAcknowledgedAfterTwoRefusals",
                               with([](TargetOptions& o) { o.eraseAckAfter = 2; }),
                               {massErase(), massErase(), massErase(), pageErase(0), pageErase(0),
                                pageErase(0)},
                               {nak, nak, ack, nak, nak, ack}},
                      KnobCase{"EraseNeverAcknowledged",
                               with([](TargetOptions& o) { o.eraseAckAfter = -1; }),
                               {massErase(), massErase(), massErase(), run()},
                               {nak, nak, nak, ack}},
                      KnobCase{"NakRateOne",
                               with([](TargetOptions& o) { o.nakRate = 1; }),
                               {run(), run()},
                               {nak, nak}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TargetLine, NoiseComesBeforeTheIdTextAndIsNeverAnAcknowledgement) {
    TargetOptions options;
    options.noiseRate = 1;
    startTarget(options);
    for (int i = 0; i < 8; ++i) {
        line_.write({0x08});
        // With noiseRate 1 each id text comes after exactly one extra byte, and that byte is never
        // the acknowledgement.
        const auto got = line_.read(idText.size() + 1, eventLimit);
        ASSERT_EQ(got.size(), idText.size() + 1);
        EXPECT_NE(got[0], ack);
        EXPECT_EQ(std::string(got.begin() + 1, got.end()), idText);
    }
}

TEST_F(TargetLine, ChipTimesDelayTheAnswer) {
    TargetOptions options;
    options.massEraseTime = 150ms;
    options.writeByteTime = 50ms;
    startTarget(options);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(send(massErase()), ack);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(send(write(0, {1, 2, 3})), ack);
    // Three bytes at 50 ms each add up to 150 ms, the same bound as the mass erase.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
}

// A write sent while a mass erase runs: lost by a chip whose core stalls (the default),
// read and carried out afterwards by one that keeps its input.
TEST_F(TargetLine, InputDuringAnEraseIsLostUnlessKept) {
    for (const bool loses : {true, false}) {
        SCOPED_TRACE(loses ? "loses" : "keeps");
        TargetOptions options;
        options.massEraseTime = 200ms;
        options.eraseLosesInput = loses;
        startTarget(options);
        const Bytes packet = write(0x100, {0x12, 0x34});
        line_.write(massErase());
        // Waits until the erase packet is recorded, so the write is sent while the erase is still
        // running.
        ASSERT_TRUE(target_->waitFor([&] { return target_->packets().size() == 1; }, eventLimit));
        line_.write(packet);
        // The first answer belongs to the mass erase; the second, within 500 ms, is the write's,
        // or -1 when the chip dropped it.
        EXPECT_EQ(line_.answer(), ack);
        EXPECT_EQ(line_.answer(500ms), loses ? -1 : ack);
        EXPECT_EQ(target_->packets().size(), loses ? 1u : 2u);
        EXPECT_EQ(target_->bytesLostWhileErasing(), loses ? packet.size() : 0u);
        EXPECT_EQ(flashAt(0x100, 2), loses ? (Bytes{0xFF, 0xFF}) : (Bytes{0x12, 0x34}));
        // The line is closed and the target dropped so the next pass starts on a fresh terminal.
        line_.close();
        target_.reset();
    }
}

TEST_F(TargetLine, RefusedEraseIsNotCarriedOut) {
    TargetOptions options;
    options.eraseAckAfter = 1;
    startTarget(options);
    target_->setFlash(0, {0x00});
    // With eraseAckAfter 1 the first erase is refused and leaves the flash alone; only the
    // acknowledged second one clears the byte.
    EXPECT_EQ(send(massErase()), nak);
    EXPECT_EQ(flashAt(0, 1), Bytes{0x00});
    EXPECT_EQ(send(massErase()), ack);
    EXPECT_EQ(flashAt(0, 1), Bytes{0xFF});
}

TEST_F(TargetLine, RandomKnobsRepeatUnderTheSameSeed) {
    const auto answersFor = [this](std::uint64_t seed) {
        TargetOptions options;
        options.seed = seed;
        options.nakRate = 0.5;
        startTarget(options);
        std::vector<int> answers;
        for (int i = 0; i < 24; ++i) {
            answers.push_back(send(run()));
        }
        // Closing the line before the next call lets startTarget open a fresh target and line.
        line_.close();
        return answers;
    };
    const auto first = answersFor(7);
    EXPECT_EQ(answersFor(7), first);
    // With half the commands refused, 24 runs should give both answers, so the test shows the seed
    // drives a real mix.
    EXPECT_NE(std::count(first.begin(), first.end(), nak), 0);
    EXPECT_NE(std::count(first.begin(), first.end(), ack), 0);
}

TEST_F(TargetLine, HangsUpAfterChosenCommand) {
    TargetOptions options;
    options.hangUpAfter = 2;
    startTarget(options);
    EXPECT_EQ(send(run()), ack);
    EXPECT_EQ(send(run()), ack);
    // After the second command the target hangs up; a later read gets nothing and reports a failed
    // read rather than a timeout.
    ASSERT_TRUE(target_->waitFor([&] { return target_->hungUp(); }, eventLimit));
    line_.write(run());
    EXPECT_TRUE(line_.read(1, eventLimit).empty());
    EXPECT_TRUE(line_.lastReadFailed());
}

TEST_F(TargetLine, InjectedBytesAreSeenWaitingOnTheHostSide) {
    startTarget();
    target_->sendRaw({0x06, 0x06});
    // Injected bytes are counted as waiting on the host side until the line reads them, then the
    // count falls to zero.
    EXPECT_TRUE(target_->waitFor([&] { return target_->pendingForHost() == 2; }, eventLimit));
    EXPECT_EQ(line_.read(2, eventLimit), (Bytes{0x06, 0x06}));
    EXPECT_EQ(target_->pendingForHost(), 0);
}

TEST_F(TargetLine, PacedOutputTakesTenBitsAByte) {
    TargetOptions options;
    options.baud = 1200; // 13 bytes: at least 108 ms
    startTarget(options);
    const auto begin = std::chrono::steady_clock::now();
    line_.write({0x08});
    EXPECT_EQ(line_.read(idText.size(), eventLimit).size(), idText.size());
    // At ten bits a byte, 13 bytes at 1200 baud take 13 * 10 / 1200 s, about 108 ms, written here
    // as 108333 microseconds.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 13 * 10 * 1000000us / 1200);
}

TEST(SimulatedTarget, MissingDeviceIsReported) {
    TargetOptions options;
    options.device = "/dev/no-such-serial-line";
    SimulatedTarget target(options);
    std::string error;
    EXPECT_FALSE(target.start(error));
    // The error text must name the device that could not be opened.
    EXPECT_NE(error.find("/dev/no-such-serial-line"), std::string::npos) << error;
}

TEST(SimulatedTarget, DumpsFlashAndLog) {
    SimulatedTarget target;
    std::string error;
    ASSERT_TRUE(target.start(error)) << error;
    Line line;
    ASSERT_TRUE(line.open(target.portPath()));
    line.write(write(0x10, {0xAB}));
    ASSERT_EQ(line.answer(), ack);
    const std::string dir = ::testing::TempDir();
    ASSERT_TRUE(target.dumpFlash(dir + "/sim-flash.bin", error)) << error;
    ASSERT_TRUE(target.writeLog(dir + "/sim-log.txt", error)) << error;
    std::ifstream image(dir + "/sim-flash.bin", std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    // The dump is the whole 0x10000-byte image: the written byte at 0x10 and the erased 0xFF just
    // after it.
    ASSERT_EQ(bytes.size(), 0x10000u);
    EXPECT_EQ(bytes[0x10], 0xAB);
    EXPECT_EQ(bytes[0x11], 0xFF);
    // A path in a folder that does not exist fails, and the error names that folder.
    EXPECT_FALSE(target.dumpFlash(dir + "/no-such-dir/flash.bin", error));
    EXPECT_NE(error.find("no-such-dir"), std::string::npos);
}

// A line of boards: after Run, and after a board was left idle in its loader, the board is
// away (silent to the wake byte, input dropped), then a fresh one comes with its flash erased.
struct AwayCase {
    const char* name;
    bool run; // Run ends the board; otherwise it is left idle
};

// The case's name where GoogleTest prints the parameter.
void PrintTo(const AwayCase& c, std::ostream* out) {
    *out << c.name;
}

class BoardAway : public TargetLine, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(BoardAway, FreshBoardComesBack) {
    TargetOptions options;
    // The idle time is shorter than the sleep in the idle case, 300 ms against 350 ms, so a board
    // left in its loader goes away too; awayTime is how long it stays gone.
    options.awayTime = 400ms;
    options.idleAway = 300ms;
    startTarget(options);
    ASSERT_EQ(send(pageErase(0)), ack);
    ASSERT_EQ(send(write(0, {0x12, 0x34})), ack);
    if (GetParam().run) {
        ASSERT_EQ(send(run()), ack);
    } else {
        std::this_thread::sleep_for(350ms);
    }
    ASSERT_TRUE(target_->waitFor([&] { return target_->away(); }, eventLimit));
    line_.write({0x08});
    // While away the board ignores the wake byte; the short read keeps the test from waiting the
    // full limit.
    EXPECT_TRUE(line_.read(1, 150ms).empty()) << "a board that is away answered";
    ASSERT_TRUE(target_->waitFor([&] { return target_->board() == 2; }, eventLimit));
    // The fresh board, number 2, comes with its flash erased, so the bytes written to the first
    // board are gone.
    EXPECT_EQ(flashAt(0, 2), (Bytes{0xFF, 0xFF}));
    line_.write({0x08});
    const auto got = line_.read(idText.size(), eventLimit);
    EXPECT_EQ(std::string(got.begin(), got.end()), idText);
    ASSERT_EQ(send(write(0, {0x56})), ack);
    const auto packets = target_->packets();
    // Each packet records the board it reached, so the first write went to board 1 and the last to
    // board 2.
    EXPECT_EQ(packets.front().board, 1);
    EXPECT_EQ(packets.back().board, 2);
}

INSTANTIATE_TEST_SUITE_P(Ends, BoardAway,
                         ::testing::Values(AwayCase{"AfterRun", true}, AwayCase{"LeftIdle", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
