// sendPacket never takes an answer that belongs to another command. The line here is a double
// with a clock of its own: each packet written is answered (or not) at a moment the case
// fixes, so an earlier copy's late 0x06 lands exactly where it would be taken for the next
// command's, with no timing luck. An answer in flight is not in the host's queue yet, so a
// purge does not drop it, as on a real adapter.
#include "loader/CommandPacket.h"
#include "loader/PacketLine.h"
#include "serial/MessageSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace sorbel;
using Clock = PacketLine::Clock;
using Delay = std::optional<std::chrono::microseconds>;

class NoMessages : public MessageSink {
public:
    void showMessage(const std::string& text) override { ADD_FAILURE() << text; }
};

// A line at 115200 baud: W 19 ms, 87 us a byte.
class ScriptedLine : public PacketLine {
public:
    // answers[k]: when the k-th packet written (from 0) is answered with 0x06, after its last
    // byte; nullopt: never (the chip lost it).
    explicit ScriptedLine(std::vector<Delay> answers) : answers_(std::move(answers)) {}

    int readByte(std::uint8_t& byte) override {
        const auto due = now_ + wait;
        if (!inFlight_.empty() && inFlight_.front().at <= due) {
            now_ = std::max(now_, inFlight_.front().at);
            byte = take();
            return 1;
        }
        now_ = due;
        return 0;
    }
    std::uint32_t readPending(std::uint8_t* buffer, std::uint32_t maxBytes) override {
        std::uint32_t n = 0;
        while (n < maxBytes && !inFlight_.empty() && inFlight_.front().at <= now_) {
            buffer[n++] = take();
        }
        return n;
    }
    std::uint32_t write(const std::uint8_t* data, std::uint32_t length) override {
        now_ += byteTime * length;
        if (length >= 2 && data[0] == packetStart1 && data[1] == packetStart2) {
            const std::vector<std::uint8_t> bytes(data, data + length);
            const auto known = std::find(commands_.begin(), commands_.end(), bytes);
            const int command = static_cast<int>(known - commands_.begin());
            if (known == commands_.end()) {
                commands_.push_back(bytes);
            }
            const std::size_t copy = written_++;
            if (copy < answers_.size() && answers_[copy]) {
                inFlight_.push_back({now_ + *answers_[copy], command});
                std::sort(inFlight_.begin(), inFlight_.end(),
                          [](const auto& a, const auto& b) { return a.at < b.at; });
            }
        }
        return length;
    }
    void purge(unsigned) override {
        while (!inFlight_.empty() && inFlight_.front().at <= now_) {
            inFlight_.pop_front();
        }
    }
    bool gone() const override { return false; }
    std::chrono::milliseconds answerWait() const override { return wait; }
    Clock::time_point now() const override { return now_; }

    // The command (0, 1, ... in the order first written) whose answer was read last; -1: none.
    int lastAnswerOwner() const { return lastOwner_; }
    std::size_t packetsWritten() const { return written_; }
    static constexpr std::chrono::milliseconds wait{19};
    static constexpr std::chrono::microseconds byteTime{87};

private:
    struct Answer {
        Clock::time_point at;
        int command;
    };
    std::uint8_t take() {
        lastOwner_ = inFlight_.front().command;
        inFlight_.pop_front();
        return ackByte;
    }

    std::vector<Delay> answers_;
    std::vector<std::vector<std::uint8_t>> commands_;
    std::deque<Answer> inFlight_;
    std::size_t written_ = 0;
    int lastOwner_ = -1;
    Clock::time_point now_{};
};

const std::uint8_t someData[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct StaleCase {
    const char* name;
    CommandPacket first;
    CommandPacket next;
    // Per packet written: the first command's copies, then the next command's two.
    std::vector<Delay> answers;
};

void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

class StaleAnswer : public ::testing::TestWithParam<StaleCase> {};

// The first command's first copy is answered after its listening time, while a later copy
// is on the line; the chip received that copy too and answers it as well, after the next
// command has been written. The chip, busy then, lost the next command's first copy: only
// its second copy's answer may acknowledge it. (The mass erase is answered after three
// copies, the second copy's answer first.)
TEST_P(StaleAnswer, TheNextCommandIsAcknowledgedOnlyByItsOwnAnswer) {
    const StaleCase& c = GetParam();
    ScriptedLine line(c.answers);
    NoMessages sink;
    PacketAnswers answers;

    const int first = sendPacket(line, c.first, sink, eraseRetryLimit, &answers);
    EXPECT_EQ(first, c.first.command() == commandErase ? 0 : 1);
    EXPECT_EQ(line.lastAnswerOwner(), 0);

    const int next = sendPacket(line, c.next, sink, eraseRetryLimit, &answers);
    EXPECT_EQ(line.lastAnswerOwner(), 1)
        << "the next command was acknowledged by the first's answer";
    EXPECT_EQ(next, c.next.command() == commandErase ? 0 : 1);
    EXPECT_EQ(line.packetsWritten(), c.answers.size());
}

// Answer times after each packet's last byte. W is 19 ms; a write listens 2 W, an erase
// eraseAnswerWait first.
constexpr auto w = ScriptedLine::wait;
const auto late = std::chrono::duration_cast<std::chrono::microseconds>(w * 2.5);
const auto eraseLate = std::chrono::duration_cast<std::chrono::microseconds>(eraseAnswerWait + w);
const auto prompt = std::chrono::microseconds(200);

const StaleCase staleCases[] = {
    {"PageErase",
     pageErasePacket(0x000),
     pageErasePacket(0x200),
     {eraseLate, eraseLate, std::nullopt, prompt}},
    {"MassEraseThenPageErase",
     massErasePacket(),
     pageErasePacket(0xF600),
     {eraseLate * 4, eraseLate * 3, std::nullopt, std::nullopt, prompt}},
    {"Write",
     writePacket(0x100, someData, 16),
     writePacket(0x110, someData, 16),
     {late, late, std::nullopt, prompt}},
    {"Verify",
     verifyPacket(0x100, someData, 16),
     verifyPacket(0x110, someData, 16),
     {late, late, std::nullopt, prompt}},
    {"RunAfterWrite",
     writePacket(0x100, someData, 16),
     runPacket(),
     {late, late, std::nullopt, prompt}},
    {"RunTwice", runPacket(), writePacket(0x100, someData, 16), {late, late, std::nullopt, prompt}},
};

INSTANTIATE_TEST_SUITE_P(Commands, StaleAnswer, ::testing::ValuesIn(staleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A command acknowledged on its first attempt costs nothing more: the next goes out at once.
TEST(StaleAnswerCost, FirstAttemptAcknowledgementsAddNoWait) {
    ScriptedLine line({prompt, prompt});
    NoMessages sink;
    const auto begin = line.now();
    EXPECT_EQ(sendPacket(line, pageErasePacket(0), sink, eraseRetryLimit), 0);
    EXPECT_EQ(sendPacket(line, writePacket(0, someData, 16), sink, eraseRetryLimit), 0);
    EXPECT_LT(line.now() - begin, 5ms);
}

} // namespace
