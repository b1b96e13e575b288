// OperatorPrompts: the Enter prompts of a line whose boards start when the operator says so
// (a line with a reset): which ports show a prompt, in which order, and which board the line
// typed starts.
//
//  OperatorPrompts(stream, labels, count, onLabel): the prompts of one run
//  serve(sessions, wait): one pass of the run's loop: prompts shown, lines typed taken
//  endedEarly(): a counted line ended at the end of standard input
//
// Controlling thread only.
#pragma once

#include "cli/PortSession.h"
#include "session/EventStream.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorbel::cli {

class OperatorPrompts {
public:
    using LabelSink = std::function<void(const std::string& port, const std::string& label)>;

    // labels: the line typed is a board's label, handed to onLabel. count: the line's.
    OperatorPrompts(const session::EventStream& stream, bool labels, int count, LabelSink onLabel)
        : stream_(stream), labels_(labels), count_(count), onLabel_(std::move(onLabel)) {}

    // Returns false, reading nothing, when no port wants its go (the caller sleeps instead).
    // Once standard input has ended, a port that wants its go has its line ended (endedEarly()
    // turns true when the line has a count). With labels (serial numbers: the line typed is the
    // board's label) one prompt shows at a time, in the order the boards became ready, and each
    // line typed goes to that one board (onLabel(port, label) first, then its go); without,
    // every waiting port shows its prompt and one Enter starts them all. A line counts only
    // when typed while its prompt shows: what came before (a second quick Enter) is dropped,
    // and said when standard input is a terminal ("ignored N lines typed before the prompt").
    // The prompt reads "PORT: board N: connect it and press Enter (KEYS: no more boards)", KEYS
    // the platform's end of input. Reads standard input for at most `wait`.
    bool serve(std::vector<std::unique_ptr<PortSession>>& sessions, std::chrono::milliseconds wait);
    bool endedEarly() const { return endedEarly_; }

private:
    // The prompts of the ports that wait, in order; false once standard input ended.
    void showPrompts(std::vector<std::unique_ptr<PortSession>>& sessions);
    // Hands each whole line typed to the board (or boards) it starts.
    void takeLines(std::vector<std::unique_ptr<PortSession>>& sessions);

    const session::EventStream& stream_;
    const bool labels_;
    const int count_;
    const LabelSink onLabel_;
    bool inputOpen_ = true;          // standard input, where the operator's Enter comes from
    bool endedEarly_ = false;        // a counted line ended at the end of the input
    std::vector<bool> prompted_;     // per port: its prompt shows
    std::vector<std::size_t> order_; // the ports waiting for a go, as they became ready
    std::string typed_;              // a partial line
};

} // namespace sorbel::cli
