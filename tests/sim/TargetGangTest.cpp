// Many boards from one loop: each board is its own chip on its own line, answers wait for
// the chip's time and the line's pacing on every board at once, and the faults a gang does
// not simulate are refused.
#include "sim/TargetGang.h"
#include "Line.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sorbel::sim::TargetGang;
using sorbel::sim::TargetOptions;
using sorbel::testing::frame;
using sorbel::testing::Line;
using Bytes = std::vector<std::uint8_t>;

constexpr int ack = 0x06;
constexpr int nak = 0x15;
constexpr auto eventLimit = 5s;
const std::string idText = "QZKV5160  V3Y";

// A gang of boards and an outside program's end of each line.
class Gang : public ::testing::Test {
protected:
    void startGang(int boards, TargetOptions options = {}) {
        gang_ = std::make_unique<TargetGang>(boards, std::move(options));
        std::string error;
        ASSERT_TRUE(gang_->start(error)) << error;
        lines_.clear();
        for (int i = 0; i < boards; ++i) {
            lines_.push_back(std::make_unique<Line>());
            ASSERT_TRUE(lines_.back()->open(gang_->portPath(i))) << gang_->portPath(i);
        }
    }
    Line& line(int board) { return *lines_[static_cast<std::size_t>(board)]; }
    Bytes flashAt(int board, std::uint32_t address, std::size_t count) const {
        const auto image = gang_->flash(board);
        return Bytes(image.begin() + address, image.begin() + address + count);
    }

    std::unique_ptr<TargetGang> gang_;
    std::vector<std::unique_ptr<Line>> lines_;
};

TEST_F(Gang, EachBoardIsItsOwnChipOnItsOwnLine) {
    startGang(3);
    line(1).write({0x08});
    const auto id = line(1).read(idText.size(), eventLimit);
    EXPECT_EQ(std::string(id.begin(), id.end()), idText);
    EXPECT_TRUE(line(0).read(1, 100ms).empty()) << "another board's wake byte was answered";

    for (int board = 0; board < 3; ++board) {
        line(board).write(frame('W', 0x100, {static_cast<std::uint8_t>(0x10 + board)}));
    }
    for (int board = 0; board < 3; ++board) {
        EXPECT_EQ(line(board).answer(), ack);
    }
    line(2).write(frame('W', 0xF7FF, {0x00, 0x00})); // reaches the loader's own area
    EXPECT_EQ(line(2).answer(), nak);
    for (int board = 0; board < 3; ++board) {
        SCOPED_TRACE(board);
        EXPECT_EQ(flashAt(board, 0x100, 1), Bytes{static_cast<std::uint8_t>(0x10 + board)});
        EXPECT_EQ(gang_->bytesProgrammed(board), 1u);
        EXPECT_EQ(gang_->packets(board).size(), board == 2 ? 2u : 1u);
        EXPECT_EQ(gang_->wakeBytesReceived(board), board == 1 ? 1 : 0);
    }
}

// Two boards at once at 9600 baud with 100 ms page erases behind an adapter 16 ms late:
// every answer leaves after the erase, the adapter's delay and its own ten bits, and the
// identification text takes its line time, on both boards though one loop serves them.
TEST_F(Gang, AnswersWaitForTheChipAndTheLineOnEveryBoard) {
    TargetOptions options;
    options.baud = 9600;
    options.pageEraseTime = 100ms;
    options.ackDelay = 16ms;
    startGang(2, options);
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / 9600);
    const auto begin = std::chrono::steady_clock::now();
    for (int board = 0; board < 2; ++board) {
        line(board).write({0x08});
    }
    for (int board = 0; board < 2; ++board) {
        EXPECT_EQ(line(board).read(idText.size(), eventLimit).size(), idText.size());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begin,
              static_cast<long>(idText.size() + 1) * byteTime);
    for (int board = 0; board < 2; ++board) {
        line(board).write(frame('E', 0x200, {0x01}));
    }
    for (int board = 0; board < 2; ++board) {
        EXPECT_EQ(line(board).answer(), ack);
        const auto packets = gang_->packets(board);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_GE(packets[0].answered - packets[0].received, 100ms + 16ms + byteTime);
        EXPECT_GE(packets[0].received - packets[0].read, 0ns);
    }
}

// A write sent while an erase runs: lost by a chip whose core stalls (the default), carried
// out afterwards by one that keeps its input.
TEST_F(Gang, InputDuringAnEraseIsLostUnlessKept) {
    for (const bool loses : {true, false}) {
        SCOPED_TRACE(loses ? "loses" : "keeps");
        TargetOptions options;
        options.massEraseTime = 200ms;
        options.eraseLosesInput = loses;
        startGang(2, options);
        const Bytes packet = frame('W', 0x100, {0x12, 0x34});
        line(1).write(frame('E', 0, {0x00}));
        ASSERT_TRUE(gang_->waitFor([&] { return gang_->packets(1).size() == 1; }, eventLimit));
        line(1).write(packet);
        EXPECT_EQ(line(1).answer(), ack);
        EXPECT_EQ(line(1).answer(500ms), loses ? -1 : ack);
        EXPECT_EQ(gang_->bytesLostWhileErasing(1), loses ? packet.size() : 0u);
        EXPECT_EQ(flashAt(1, 0x100, 2), loses ? (Bytes{0xFF, 0xFF}) : (Bytes{0x12, 0x34}));
        EXPECT_EQ(gang_->packets(0).size(), 0u);
        lines_.clear();
        gang_.reset();
    }
}

TEST(TargetGang, RefusesWhatItDoesNotSimulate) {
    const std::array<std::pair<const char*, void (*)(TargetOptions&)>, 4> cases{{
        {"a named device", [](TargetOptions& o) { o.device = "/dev/ttyS0"; }},
        {"silent packets", [](TargetOptions& o) { o.silentOn = {3}; }},
        {"hang-ups", [](TargetOptions& o) { o.hangUpAfter = 2; }},
        {"boards taken away", [](TargetOptions& o) { o.awayTime = 100ms; }},
    }};
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        TargetOptions options;
        change(options);
        TargetGang gang(2, options);
        std::string error;
        EXPECT_FALSE(gang.start(error));
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
