// Reset sequences: the written form (what it takes, and where and why it refuses a text), the
// pulse of the Reset= setting as a sequence, and the steps as a port double records them,
// with their times.
#include "serial/ResetSequence.h"

#include "../worker/RecordingPort.h"

#include <gtest/gtest.h>

#include <thread>

namespace sorbel {
namespace {

using namespace std::chrono_literals;
using Kind = ResetStep::Kind;

TEST(ResetSequence, WrittenStepsAreRead) {
    struct Case {
        const char* text;
        std::vector<ResetStep> steps;
        const char* written; // the text the sequence gives back
    };
    const Case cases[] = {
        {"dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1",
         {{Kind::dtr, false, {}},
          {Kind::rts, true, {}},
          {Kind::wait, false, 100ms},
          {Kind::rts, false, {}},
          {Kind::wait, false, 50ms},
          {Kind::dtr, true, {}}},
         "dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1"},
        {" DTR=1 , Wait=10000 ",
         {{Kind::dtr, true, {}}, {Kind::wait, false, 10000ms}},
         "dtr=1,wait=10000"},
        {"rts=1", {{Kind::rts, true, {}}}, "rts=1"},
        {"wait=4000,wait=6000",
         {{Kind::wait, false, 4000ms}, {Kind::wait, false, 6000ms}},
         "wait=4000,wait=6000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ResetSequence sequence;
        std::string cause;
        ASSERT_TRUE(parseResetSequence(c.text, sequence, cause)) << cause;
        EXPECT_EQ(sequence.steps, c.steps);
        EXPECT_TRUE(sequence.line.empty());
        EXPECT_EQ(resetSequenceText(sequence), c.written);
    }
}

TEST(ResetSequence, RefusedTextsNameThePositionAndTheCause) {
    struct Case {
        std::string text;
        const char* cause;
    };
    const std::string hundredOne = [] {
        std::string text = "dtr=1";
        for (int i = 0; i < 100; ++i)
            text += ",dtr=1";
        return text;
    }();
    const Case cases[] = {
        {"", "is empty: give steps such as dtr=0,rts=1,wait=100,rts=0"},
        {"  ", "is empty: give steps such as dtr=0,rts=1,wait=100,rts=0"},
        {"dtr=2", "at character 1 (step 1, 'dtr=2'): a line is set to 1 (asserted) or 0 "
                  "(released)"},
        {"dtr=0,rts=1,wait=x", "at character 13 (step 3, 'wait=x'): a wait is a whole number of "
                               "milliseconds from 1 to 10000"},
        {"dtr=0,wait=0", "at character 7 (step 2, 'wait=0'): a wait is a whole number"},
        {"wait=0010000", "(step 1, 'wait=0010000'): a wait is a whole number"},
        {"wait=-5", "(step 1, 'wait=-5'): a wait is a whole number"},
        {"dtr=0,,dtr=1", "at character 7 (step 2): an empty step"},
        {"dtr=0,", "at character 7 (step 2): an empty step"},
        {"dsr=1", "at character 1 (step 1, 'dsr=1'): a step is dtr=1, dtr=0, rts=1, rts=0 or "
                  "wait=MS"},
        {"dtr", "(step 1, 'dtr'): a step is dtr=1"},
        {"rts=", "(step 1, 'rts='): a line is set to 1 (asserted) or 0 (released)"},
        {"dtr=0, rts=high", "at character 8 (step 2, 'rts=high'): a line is set"},
        {"wait=6000,dtr=1,wait=4001", "at character 17 (step 3, 'wait=4001'): the waits come to "
                                      "more than 10000 ms in all"},
        {hundredOne, "(step 101, 'dtr=1'): more than 100 steps"},
        // A control byte in a step is shown escaped, never as it is.
        {"dtr=0,rts\x1b[2J", "(step 2, 'rts\\x1b[2J'): a step is dtr=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ResetSequence sequence{{{Kind::dtr, true, {}}}, "kept"};
        const ResetSequence before = sequence;
        std::string cause;
        EXPECT_FALSE(parseResetSequence(c.text, sequence, cause));
        EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
        EXPECT_EQ(sequence, before) << "a refused text leaves the sequence as it was";
    }
}

// The pulse of Reset=, ResetMs= and ResetInvert=: away from the rest level (DTR raised and
// RTS low after open, the other way when inverted) and back.
TEST(ResetSequence, PulseIsANamedSequence) {
    struct Case {
        ModemLine line;
        bool inverted;
        const char* written;
        const char* name;
    };
    const Case cases[] = {
        {ModemLine::dtr, false, "dtr=0,wait=80,dtr=1", "DTR"},
        {ModemLine::rts, false, "rts=1,wait=80,rts=0", "RTS"},
        {ModemLine::dtr, true, "dtr=1,wait=80,dtr=0", "DTR"},
        {ModemLine::rts, true, "rts=0,wait=80,rts=1", "RTS"},
    };
    for (const Case& c : cases) {
        const ResetSequence sequence = pulseSequence(c.line, c.inverted, 80ms);
        EXPECT_EQ(resetSequenceText(sequence), c.written);
        EXPECT_EQ(sequence.line, c.name);
    }
}

// Each line step reaches the port in order, each wait lies between its neighbours, and the
// lines stay as the sequence left them (no step is added at the end).
TEST(ResetSequence, StepsReachThePortInOrderWithTheirWaits) {
    test::RecordingPort port;
    ResetSequence sequence;
    std::string cause;
    ASSERT_TRUE(parseResetSequence("dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1", sequence, cause));
    std::string refusal = "stale";
    EXPECT_TRUE(runResetSequence(port, sequence, refusal));
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(port.lineCalls(),
              (std::vector<std::string>{"DTR low", "RTS high", "RTS low", "DTR high"}));
    const auto calls = port.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_LT(calls[1].at - calls[0].at, 50ms);
    EXPECT_GE(calls[2].at - calls[1].at, 100ms);
    EXPECT_GE(calls[3].at - calls[2].at, 50ms);
    EXPECT_LT(calls[3].at - calls[0].at, 5s);
}

// A port without modem lines refuses every line step: the first reason is kept once, and
// the waits are kept all the same.
TEST(ResetSequence, RefusedStepsAreReportedOnceAndTheWaitsGoOn) {
    test::RecordingPort port;
    port.refuse("/dev/pts/9: the driver refused to set DTR (Inappropriate ioctl for device)");
    ResetSequence sequence;
    std::string cause;
    ASSERT_TRUE(parseResetSequence("dtr=0,wait=60,rts=1,wait=60,dtr=1", sequence, cause));
    std::string refusal;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(runResetSequence(port, sequence, refusal));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
    EXPECT_EQ(refusal,
              "/dev/pts/9: the driver refused to set DTR (Inappropriate ioctl for device)");
    EXPECT_TRUE(port.lineCalls().empty());
}

// An abort cuts the waits short, but the line steps after it are still made: a board is never
// left held in reset.
TEST(ResetSequence, AbortCutsTheWaitsButLeavesTheLinesAsTheSequenceDoes) {
    test::RecordingPort port;
    ResetSequence sequence;
    std::string cause;
    ASSERT_TRUE(parseResetSequence("dtr=0,wait=10000,dtr=1,rts=1", sequence, cause));
    std::thread aborter([&port] {
        std::this_thread::sleep_for(100ms);
        port.abort();
    });
    std::string refusal;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runResetSequence(port, sequence, refusal));
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(port.lineCalls(), (std::vector<std::string>{"DTR low", "DTR high", "RTS high"}));
}

} // namespace
} // namespace sorbel
