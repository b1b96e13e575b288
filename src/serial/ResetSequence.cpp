// ResetSequence: the written form of a reset and the one routine that carries a reset out.
#include "serial/ResetSequence.h"

#include "system/EscapedText.h"

#include <string_view>

namespace sorbel {

namespace {

// Lowers ASCII letters only, with no locale involved, so "DTR" and "Wait" match the same names
// everywhere.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// Only spaces and tabs are removed; any other blank, such as a newline, stays in the step, and the
// step is refused.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A whole number of milliseconds from 1 to the longest wait, at most six digits.
bool waitNumber(std::string_view text, std::chrono::milliseconds& value) {
    // The length cap of six digits keeps number small before the range check; leading zeros are
    // allowed, so "0100" gives 100.
    if (text.empty() || text.size() > 6)
        return false;
    long number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    // Zero and anything above longestResetWait (10000) are refused, so "0" and "20000" both fail
    // here.
    if (number < 1 || number > longestResetWait.count())
        return false;
    value = std::chrono::milliseconds(number);
    return true;
}

} // namespace

// Steps are collected in a local sequence and moved out only at the end, so every refusal leaves
// the caller's sequence as it was.
bool parseResetSequence(const std::string& text, ResetSequence& sequence, std::string& cause) {
    if (trimmed(text).empty()) {
        cause = "is empty: give steps such as dtr=0,rts=1,wait=100,rts=0";
        return false;
    }
    ResetSequence parsed;
    std::chrono::milliseconds total{0};
    std::size_t start = 0;
    // Each pass takes the text up to the next comma as one step, counted from 1. A trailing comma
    // therefore gives an empty last step, which is refused.
    for (std::size_t number = 1;; ++number) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        const std::string_view raw = std::string_view(text).substr(start, end - start);
        const std::string_view word = trimmed(raw);
        // at is the 1-based position in the whole text of the step's first non-blank character. In
        // "dtr=0,rts=1,wait=x" the third step starts at index 12, so at is 13. For an empty step
        // it points just past the preceding comma.
        const std::size_t at = start + 1 + std::size_t(word.empty() ? 0 : raw.find(word.front()));
        const auto refuse = [&](const std::string& why) {
            cause = "at character " + std::to_string(at) + " (step " + std::to_string(number) +
                    (word.empty() ? "" : ", '" + escapeControlBytes(word, HexDigits::lower) + "'") +
                    "): " + why;
            return false;
        };
        // The limit is checked as each step begins, so exactly maxResetSteps (100) steps pass and
        // step 101 is refused.
        if (number > maxResetSteps)
            return refuse("more than " + std::to_string(maxResetSteps) + " steps");
        if (word.empty())
            return refuse("an empty step");
        const std::size_t equals = word.find('=');
        const std::string name = lowerCase(trimmed(word.substr(0, equals)));
        const std::string_view value = equals == std::string_view::npos
                                           ? std::string_view()
                                           : trimmed(word.substr(equals + 1));
        ResetStep step;
        if (equals == std::string_view::npos || (name != "dtr" && name != "rts" && name != "wait"))
            return refuse("a step is dtr=1, dtr=0, rts=1, rts=0 or wait=MS");
        if (name == "wait") {
            if (!waitNumber(value, step.wait))
                return refuse("a wait is a whole number of milliseconds from 1 to " +
                              std::to_string(longestResetWait.count()));
            // The running total spans all waits. Two steps "wait=6000" are each valid, but the
            // second brings the total to 12000 ms, above 10000, and is refused.
            total += step.wait;
            if (total > longestResetSequence)
                return refuse("the waits come to more than " +
                              std::to_string(longestResetSequence.count()) + " ms in all");
        } else {
            // The value is compared after trimming: "dtr= 1" is accepted, while "dtr=01" and
            // "dtr=true" are refused.
            if (value != "0" && value != "1")
                return refuse("a line is set to 1 (asserted) or 0 (released)");
            step.kind = name == "dtr" ? ResetStep::Kind::dtr : ResetStep::Kind::rts;
            step.asserted = value == "1";
        }
        parsed.steps.push_back(step);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    sequence = std::move(parsed);
    return true;
}

// Writes lowercase names with no blanks, so for steps that parseResetSequence accepts, parsing
// this text gives back equal steps.
std::string resetSequenceText(const ResetSequence& sequence) {
    std::string text;
    for (const ResetStep& step : sequence.steps) {
        if (!text.empty())
            text += ',';
        switch (step.kind) {
        case ResetStep::Kind::dtr:
            text += step.asserted ? "dtr=1" : "dtr=0";
            break;
        case ResetStep::Kind::rts:
            text += step.asserted ? "rts=1" : "rts=0";
            break;
        case ResetStep::Kind::wait:
            text += "wait=" + std::to_string(step.wait.count());
            break;
        }
    }
    return text;
}

ResetSequence pulseSequence(ModemLine line, bool inverted, std::chrono::milliseconds pulse) {
    // The levels open() gives the lines: DTR raised, RTS low.
    const bool openLevel = line == ModemLine::dtr;
    // Inverting swaps the rest level. DTR not inverted rests high and gives dtr=0, wait, dtr=1;
    // RTS not inverted rests low and gives rts=1, wait, rts=0.
    const bool rest = inverted ? !openLevel : openLevel;
    const ResetStep::Kind kind =
        line == ModemLine::dtr ? ResetStep::Kind::dtr : ResetStep::Kind::rts;
    ResetSequence sequence;
    sequence.line = line == ModemLine::dtr ? "DTR" : "RTS";
    sequence.steps = {{kind, !rest, {}}, {ResetStep::Kind::wait, false, pulse}, {kind, rest, {}}};
    return sequence;
}

bool runResetSequence(SerialPort& port, const ResetSequence& sequence, std::string& refusal) {
    refusal.clear();
    // waited turns false at the first aborted pause. Later waits are then skipped without pausing,
    // but line steps still run.
    bool waited = true;
    for (const ResetStep& step : sequence.steps) {
        if (step.kind == ResetStep::Kind::wait) {
            if (waited)
                waited = port.pauseUnlessAborted(step.wait);
            continue;
        }
        const ModemLine line = step.kind == ResetStep::Kind::dtr ? ModemLine::dtr : ModemLine::rts;
        std::string reason;
        // A return of 0 from setModemLine counts as a refusal. Only the first reason is kept,
        // because refusal is written only while it is empty.
        if (port.setModemLine(line, step.asserted, reason) == 0 && refusal.empty())
            refusal = reason.empty() ? "the port refused to set a modem line" : reason;
    }
    return waited;
}

} // namespace sorbel
