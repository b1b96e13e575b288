// ResetSequence: how a board is reset into its loader, as a short list of steps near the
// port: set DTR, set RTS, wait. The Reset=/ResetMs=/ResetInvert= settings are one named
// sequence of it (a pulse on one line); a sequence written as text serves boards whose reset
// and loader-entry pins need both lines in order.
//
//  parseResetSequence(text, sequence, cause): the written form into steps; false on a fault
//  resetSequenceText(sequence): the written form of any sequence
//  pulseSequence(line, inverted, pulse): the named sequence of a reset pulse
//  runResetSequence(port, sequence, refusal): carries the steps out in order
#pragma once

#include "serial/SerialPort.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace sorbel {

inline constexpr std::size_t maxResetSteps = 100;
inline constexpr std::chrono::milliseconds longestResetWait{10000};
inline constexpr std::chrono::milliseconds longestResetSequence{10000};

struct ResetStep {
    enum class Kind { dtr, rts, wait };
    Kind kind = Kind::wait;
    bool asserted = false;             // dtr and rts: raised
    std::chrono::milliseconds wait{0}; // wait
    bool operator==(const ResetStep&) const = default;
};

struct ResetSequence {
    std::vector<ResetStep> steps;
    // "DTR" or "RTS" for the pulse of the Reset= setting; empty for a written sequence.
    std::string line;
    bool empty() const { return steps.empty(); }
    bool operator==(const ResetSequence&) const = default;
};

// The written form, steps separated by commas: "dtr=1" / "dtr=0" asserts / releases DTR,
// "rts=1" / "rts=0" the same for RTS, "wait=MS" waits MS milliseconds (1 to 10000). Names in
// any letter case; blanks around a step are ignored. At most maxResetSteps steps and
// longestResetSequence of waits in all. A text it refuses (an empty one too) leaves
// `sequence` untouched and names in `cause` where and why: "at character 13 (step 3,
// 'wait=x'): a wait is a whole number of milliseconds from 1 to 10000".
bool parseResetSequence(const std::string& text, ResetSequence& sequence, std::string& cause);
// The written form of any sequence ("dtr=0,wait=50,dtr=1").
std::string resetSequenceText(const ResetSequence& sequence);
// The line moves away from its rest level (its level after open, DTR raised and RTS low, or
// the other one when inverted) for the pulse, then back; named "DTR" or "RTS".
ResetSequence pulseSequence(ModemLine line, bool inverted, std::chrono::milliseconds pulse);
// Carries the steps out in order. A line step the port refuses (a pseudo-terminal has no
// modem lines) is not retried; the first refusal's reason is kept in `refusal` (empty when
// every step was carried out) and the sequence goes on with its waits. An abort of the port
// cuts the waits short; the line steps after it are still made, so the lines are left as the
// sequence leaves them and a board is never held in reset. False after an abort. After the
// sequence the lines stay as it left them.
bool runResetSequence(SerialPort& port, const ResetSequence& sequence, std::string& refusal);

} // namespace sorbel
