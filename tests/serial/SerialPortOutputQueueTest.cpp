// The port's rules for the output queue, over a line whose queue can hold bytes (a
// pseudo-terminal's always reads empty): write counts only what left the queue, and purge and
// close drop output only after a write that left some behind. writeUndrained counts what the
// system took; purge and close look at the queue after it before they drop anything.
#include "serial/SerialLine.h"
#include "serial/SerialPort.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sorbel {
namespace {

// A line that takes every byte and keeps the last `stuck` of each write in its output queue
// for good, recording what the port asks it to drop.
class StuckQueueLine final : public SerialLine {
public:
    struct Record {
        std::vector<std::pair<bool, bool>> discards; // (input, output) per call
        int closes = 0;
    };

    StuckQueueLine(const AbortSignal& signal, std::uint32_t stuck, Record& record)
        : signal_(signal), stuck_(stuck), record_(record) {}

    std::string wakeProblem(const std::string&) const override { return {}; }
    void wake() override {}
    void clearWake() override {}
    std::string label(const std::string& portName) const override { return portName; }
    OpenFailure open(const std::string&, const std::string&, long, const DiscoveryRoots&) override {
        return {};
    }
    bool close(std::string&) override {
        ++record_.closes;
        queued_ = 0;
        return true;
    }
    Transfer receive(std::uint8_t*, std::uint32_t, Clock::time_point) override {
        return {0, Outcome::timedOut, {}};
    }
    Transfer receivePending(std::uint8_t*, std::uint32_t) override { return {}; }
    Transfer send(const std::uint8_t*, std::uint32_t n, Clock::time_point) override {
        queued_ += std::min(n, stuck_);
        return {n, Outcome::done, {}};
    }
    long outputQueued() const override { return queued_; }
    void discard(bool input, bool output) override {
        record_.discards.emplace_back(input, output);
        if (output) {
            queued_ = 0;
        }
    }
    bool setModemLine(ModemLine, bool, std::string&) override { return true; }
    bool pause(std::chrono::microseconds length) const override {
        std::this_thread::sleep_for(length);
        return !signal_.raised();
    }
    std::chrono::microseconds shortestPause() const override {
        return std::chrono::microseconds{50};
    }
    std::string hangUpReason(bool) const override { return "gone"; }

private:
    const AbortSignal& signal_;
    std::uint32_t stuck_;
    Record& record_;
    std::uint32_t queued_ = 0;
};

enum class After { purgeAll, purgeInput, close };

// Each case writes 8 bytes; a line that keeps some of them waits out the write's time-out
// (about 5 s).
TEST(SerialPortOutputQueue, OutputIsDroppedOnlyWhenAWriteLeftSomeBehind) {
    struct Case {
        const char* what;
        std::uint32_t stuck;
        After after;
        std::uint32_t written;
        std::vector<std::pair<bool, bool>> discards;
        bool undrained = false;
    };
    const Case cases[] = {
        {"drained, purge", 0, After::purgeAll, 8, {{true, false}}},
        {"drained, close", 0, After::close, 8, {}},
        {"3 stuck, purge", 3, After::purgeAll, 5, {{true, true}}},
        {"3 stuck, purge of the input alone", 3, After::purgeInput, 5, {{true, false}}},
        {"3 stuck, close", 3, After::close, 5, {{false, true}}},
        {"undrained, left, purge", 0, After::purgeAll, 8, {{true, false}}, true},
        {"undrained, left, close", 0, After::close, 8, {}, true},
        {"undrained, 3 stuck, purge", 3, After::purgeAll, 8, {{true, true}}, true},
        {"undrained, 3 stuck, close", 3, After::close, 8, {{false, true}}, true},
    };
    for (const Case& c : cases) {
        StuckQueueLine::Record record;
        SerialPort port([&](const AbortSignal& signal) {
            return std::make_unique<StuckQueueLine>(signal, c.stuck, record);
        });
        ASSERT_EQ(port.open("line", 115200), 1) << c.what;
        const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(c.undrained ? port.writeUndrained(bytes, sizeof bytes)
                              : port.write(bytes, sizeof bytes),
                  c.written)
            << c.what;
        switch (c.after) {
        case After::purgeAll:
            port.purge(purgeAll);
            break;
        case After::purgeInput:
            port.purge(purgeRxAbort | purgeRxClear);
            break;
        case After::close:
            EXPECT_EQ(port.close(), 1) << c.what;
            break;
        }
        EXPECT_EQ(record.discards, c.discards) << c.what;
        // A purge that dropped the output leaves nothing for the close to drop.
        if (c.after != After::close) {
            const auto before = record.discards.size();
            port.close();
            EXPECT_EQ(record.discards.size() - before,
                      c.after == After::purgeInput && c.stuck > 0 ? 1u : 0u)
                << c.what;
        }
        EXPECT_EQ(record.closes, 1) << c.what;
    }
}

} // namespace
} // namespace sorbel
