// PacketSender: commands sent one after another on one line drop what waits before each
// command, except right after a command whose first copy was answered by a 0x06 that came
// alone. The line is a double with a clock of its own; each packet written is answered with
// the bytes and at the moments the case fixes, so that whatever a skipped purge would have
// dropped is on the line at the moment it matters.
#include "loader/CommandPacket.h"
#include "loader/PacketLine.h"
#include "serial/MessageSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace sorbel;
using Clock = PacketLine::Clock;

class NoMessages : public MessageSink {
public:
    void showMessage(const std::string& text) override { ADD_FAILURE() << text; }
};

// One byte of an answer: when it arrives after the packet's last byte, and its value.
struct Reply {
    std::chrono::microseconds after;
    std::uint8_t byte;
};

// A line at 115200 baud: W 19 ms, 87 us a byte. Records before which packet (0, 1, ... in
// the order written) each purge came.
class ScriptedLine : public PacketLine {
public:
    explicit ScriptedLine(std::vector<std::vector<Reply>> replies) : replies_(std::move(replies)) {}

    int readByte(std::uint8_t& byte) override {
        const auto due = now_ + wait;
        if (!queue_.empty() && queue_.front().at <= due) {
            now_ = std::max(now_, queue_.front().at);
            byte = queue_.front().byte;
            queue_.erase(queue_.begin());
            return 1;
        }
        now_ = due;
        return 0;
    }
    std::uint32_t readPending(std::uint8_t* buffer, std::uint32_t maxBytes) override {
        std::uint32_t n = 0;
        while (n < maxBytes && !queue_.empty() && queue_.front().at <= now_) {
            buffer[n++] = queue_.front().byte;
            queue_.erase(queue_.begin());
        }
        return n;
    }
    std::uint32_t write(const std::uint8_t* data, std::uint32_t length) override {
        now_ += byteTime * length;
        if (length >= 2 && data[0] == packetStart1 && data[1] == packetStart2) {
            const std::size_t copy = written_++;
            if (copy < replies_.size()) {
                for (const Reply& r : replies_[copy])
                    place(now_ + r.after, r.byte);
            }
        }
        return length;
    }
    void purge(unsigned) override {
        purges_.push_back(written_);
        while (!queue_.empty() && queue_.front().at <= now_)
            queue_.erase(queue_.begin());
    }
    bool gone() const override { return false; }
    std::chrono::milliseconds answerWait() const override { return wait; }
    Clock::time_point now() const override { return now_; }

    void place(Clock::time_point at, std::uint8_t byte) {
        queue_.push_back({at, byte});
        std::stable_sort(queue_.begin(), queue_.end(),
                         [](const auto& a, const auto& b) { return a.at < b.at; });
    }
    void pause(std::chrono::microseconds length) { now_ += length; }
    const std::vector<std::size_t>& purges() const { return purges_; }
    std::size_t packetsWritten() const { return written_; }

    static constexpr std::chrono::milliseconds wait{19};
    static constexpr std::chrono::microseconds byteTime{87};

private:
    struct Byte {
        Clock::time_point at;
        std::uint8_t byte;
    };
    std::vector<std::vector<Reply>> replies_;
    std::vector<Byte> queue_;
    std::vector<std::size_t> purges_;
    std::size_t written_ = 0;
    Clock::time_point now_{};
};

const std::uint8_t someData[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr auto prompt = 200us;
constexpr std::uint8_t refusal = 0x15;
const Reply ack{prompt, ackByte};

struct SenderCase {
    const char* name;
    // Per packet written, its answer bytes.
    std::vector<std::vector<Reply>> replies;
    // The three commands' results.
    std::vector<int> results;
    // Before which packets a purge came.
    std::vector<std::size_t> purges;
    // The line is idle this long before the third command.
    std::chrono::microseconds pauseBeforeThird{0};
};

void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.name;
}

class PacketSenderPurge : public ::testing::TestWithParam<SenderCase> {};

// Three write commands through one sender.
TEST_P(PacketSenderPurge, PurgesWhereTheLastCommandMayHaveLeftBytes) {
    const SenderCase& c = GetParam();
    ScriptedLine line(c.replies);
    NoMessages sink;
    PacketSender sender(line, sink);
    std::vector<int> results;
    results.push_back(sender.send(writePacket(0x000, someData, 16)));
    results.push_back(sender.send(writePacket(0x010, someData, 16)));
    line.pause(c.pauseBeforeThird);
    results.push_back(sender.send(writePacket(0x020, someData, 16)));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(line.purges(), c.purges);
    EXPECT_EQ(line.packetsWritten(), c.replies.size());
}

const SenderCase senderCases[] = {
    {"LoneAcknowledgementsNeedNoPurge", {{ack}, {ack}, {ack}}, {0, 0, 0}, {0}},
    {"AByteBehindTheAnswer", {{ack, {prompt, refusal}}, {ack}, {ack}}, {0, 0, 0}, {0, 1}},
    {"AfterARetriedCommand", {{}, {ack}, {ack}, {ack}}, {1, 0, 0}, {0, 1, 2}},
    {"AfterARefusal", {{{prompt, refusal}}, {ack}, {ack}, {ack}}, {1, 0, 0}, {0, 1, 2}},
    {"AfterAPauseLongerThanW", {{ack}, {ack}, {ack}}, {0, 0, 0}, {0, 2}, 40ms},
};

INSTANTIATE_TEST_SUITE_P(Cases, PacketSenderPurge, ::testing::ValuesIn(senderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A 0x06 that waits before the sender's first command answers nothing: the command's lost
// first copy counts as failed, and its second copy's answer acknowledges it.
TEST(PacketSender, AByteWaitingBeforeTheFirstCommandIsDropped) {
    ScriptedLine line({{}, {ack}});
    line.place(Clock::time_point{}, ackByte);
    line.pause(1ms);
    NoMessages sink;
    PacketSender sender(line, sink);
    EXPECT_EQ(sender.send(writePacket(0x000, someData, 16)), 1);
    EXPECT_EQ(line.packetsWritten(), 2u);
}

// A late answer to a command sent twice is never taken for the next command's through one
// sender either: its first copy's 0x06 comes after its second copy was written, the second
// copy's while the next command's lost first copy is awaited.
TEST(PacketSender, ALateAnswerIsNotTakenForTheNextCommands) {
    const auto late =
        std::chrono::duration_cast<std::chrono::microseconds>(ScriptedLine::wait * 2.5);
    ScriptedLine line({{{late, ackByte}}, {{late, ackByte}}, {}, {ack}});
    NoMessages sink;
    PacketSender sender(line, sink);
    EXPECT_EQ(sender.send(writePacket(0x000, someData, 16)), 1);
    EXPECT_EQ(sender.send(writePacket(0x010, someData, 16)), 1);
    EXPECT_EQ(line.packetsWritten(), 4u);
}

} // namespace
