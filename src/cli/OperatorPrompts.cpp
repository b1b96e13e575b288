#include "cli/OperatorPrompts.h"

#include "cli/ConsoleIo.h"
#include "system/ConsoleKeys.h"

#include <algorithm>

namespace sorbel::cli {

namespace {

// Reads and drops what standard input holds now, without waiting, and the partial line kept
// in `typed`; `lines` counts the whole lines dropped. False at the end of the input.
bool discardTypeAhead(std::string& typed, std::size_t& lines) {
    typed.clear();
    lines = 0;
    for (;;) {
        char chunk[256];
        const long n = readOperatorInput(chunk, sizeof chunk, std::chrono::milliseconds(0));
        if (n <= 0) {
            return n == 0;
        }
        lines += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
    }
}

} // namespace

bool OperatorPrompts::serve(std::vector<std::unique_ptr<PortSession>>& sessions,
                            std::chrono::milliseconds wait) {
    prompted_.resize(sessions.size(), false);
    bool waitingForGo = false;
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const bool wants = sessions[i]->session().wantsGo();
        if (wants && !inputOpen_) {
            if (count_ > 0) {
                endedEarly_ = true;
            }
            sessions[i]->session().endLine();
            continue;
        }
        if (!wants) {
            prompted_[i] = false;
            std::erase(order_, i);
        } else if (!prompted_[i] && std::find(order_.begin(), order_.end(), i) == order_.end()) {
            ready.push_back(i);
        }
        waitingForGo = waitingForGo || wants;
    }
    std::ranges::sort(ready, {},
                      [&](std::size_t i) { return sessions[i]->session().goWantedSince(); });
    order_.insert(order_.end(), ready.begin(), ready.end());
    showPrompts(sessions);
    if (!waitingForGo) {
        return false;
    }
    char chunk[256];
    const long n = readOperatorInput(chunk, sizeof chunk, wait);
    if (n <= 0) {
        inputOpen_ = n == 0;
        return true;
    }
    typed_.append(chunk, static_cast<std::size_t>(n));
    takeLines(sessions);
    return true;
}

void OperatorPrompts::showPrompts(std::vector<std::unique_ptr<PortSession>>& sessions) {
    for (std::size_t k = 0; k < order_.size() && inputOpen_; ++k) {
        const std::size_t i = order_[k];
        if (prompted_[i]) {
            continue;
        }
        if (labels_ && k > 0) {
            break; // its prompt shows once the one before it has its line
        }
        // A line counts only when typed while a prompt shows: what came before it (a second
        // quick Enter) must not start the next board.
        std::size_t dropped = 0;
        inputOpen_ = discardTypeAhead(typed_, dropped);
        if (dropped > 0 && isTerminal(stdin)) {
            stream_.publish(session::MessageEvent{"",
                                                  "ignored " + std::to_string(dropped) +
                                                      (dropped == 1 ? " line" : " lines") +
                                                      " typed before the prompt",
                                                  true});
        }
        if (!inputOpen_) {
            break; // the next pass ends every waiting port's line
        }
        const std::string& port = sessions[i]->portName();
        stream_.publish(session::MessageEvent{
            port,
            port + ": board " + std::to_string(sessions[i]->session().board()) +
                ": connect it and press Enter (" + std::string(console::endOfInputKeys()) +
                ": no more boards)",
            true});
        prompted_[i] = true;
    }
}

void OperatorPrompts::takeLines(std::vector<std::unique_ptr<PortSession>>& sessions) {
    for (std::size_t end; (end = typed_.find('\n')) != std::string::npos;) {
        std::string label = typed_.substr(0, end);
        typed_.erase(0, end + 1);
        if (!label.empty() && label.back() == '\r') {
            label.pop_back();
        }
        for (auto it = order_.begin(); it != order_.end();) {
            const std::size_t i = *it;
            if (!prompted_[i] || !sessions[i]->session().wantsGo()) {
                ++it;
                continue;
            }
            if (labels_) {
                onLabel_(sessions[i]->portName(), label);
            }
            sessions[i]->session().go();
            prompted_[i] = false;
            it = order_.erase(it);
            if (labels_) {
                break; // one line, one board
            }
        }
        if (labels_) {
            // What follows was typed before the next prompt showed.
            break;
        }
    }
}

} // namespace sorbel::cli
