// Console: all of sorbel-cli's output, from any thread, one whole line at a time.
//
//  renderBar(bar, now, width, labelWidth): one bar line as it is drawn
//  escapeStatusText(text), escapeMessageText(text): a line with its bytes made visible
//  statusLine(prefix, text): a status line on the output stream
//  messageText(prefix, text): a message on the error stream
//  plainLine(text), plainErrorLine(text): a line of the program's own, as it stands
//  jsonLine(json, port, replaceable): one JSON Lines record on the output stream
//  onOutputFailure(callback): who is told a failed write of the output stream
//  closeOutput(giveUp): waits until the queued lines are written, then ends the writer
//  addBar(state), updateBar(index, state), tick(), finishBars(): the progress bars
//
// With bars enabled (the error stream is a terminal), each port has one bar line below
// everything else, redrawn in place: before any other line is written the bars are erased,
// and drawn again after it. Bar lines are cut to the terminal's width so that the redraw never
// has to deal with wrapped lines. Without bars, nothing of them is written.
// Standard error is written at once, under one lock. Lines for the output stream go to an
// OutputQueue and leave through its writer thread (bars erased and drawn again around each
// write), so no caller ever waits for a reader of standard output: statusLine, plainLine and
// jsonLine return false only when the queue is full and the line was dropped. A write that
// fails is handed to the onOutputFailure callback; the lines after it are dropped.
#pragma once

#include "cli/OutputQueue.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sorbel::cli {

using Clock = std::chrono::steady_clock;

enum class BarPhase { waiting, erasing, writing, verifying, running, done, failed };

struct BarState {
    std::string label; // the port
    BarPhase phase = BarPhase::waiting;
    std::string note;          // short text after the phase for done/failed ("ok", "flash error")
    std::int64_t position = 0; // bytes sent in this pass
    std::int64_t total = 0;    // data bytes of this pass
    Clock::time_point phaseStart{};
    double timeoutSeconds = 0; // for the waiting phase; 0: none
};

// One bar line as it is drawn, at most width - 1 columns, the label padded to labelWidth.
std::string renderBar(const BarState& bar, Clock::time_point now, std::size_t width,
                      std::size_t labelWidth = 0);

// A status line with control and non-ASCII bytes made visible.
std::string escapeStatusText(const std::string& text);
// A message line with control bytes made visible (UTF-8 file names pass unchanged).
std::string escapeMessageText(const std::string& text);

class Console {
public:
    // Lines the output stream may have waiting before statusLine & co. refuse more.
    static constexpr std::size_t defaultQueuedLines = 4096;

    Console(std::FILE* out, std::FILE* err, bool barsEnabled,
            std::size_t queuedLines = defaultQueuedLines);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool barsEnabled() const { return barsEnabled_; }

    // Writes prefix + text + '\n' to the output stream (standard output). Makes control
    // characters visible (\xNN) so that bytes a target sends can neither break the
    // one-line-per-status rule nor drive the terminal; status lines also escape bytes above
    // 0x7e, since they only ever carry ASCII text of the loader.
    bool statusLine(const std::string& prefix, const std::string& text);
    // Writes every line of text with the prefix to the error stream, control characters made
    // visible (\xNN).
    void messageText(const std::string& prefix, const std::string& text);
    // A line of the program's own on the output stream, as it stands (the closing table).
    bool plainLine(const std::string& text);
    // The same on the error stream (the closing table and result lines in JSON mode).
    void plainErrorLine(const std::string& text);
    // One JSON Lines record on the output stream; a progress record is `replaceable` by the
    // next one of its port while both wait.
    bool jsonLine(const std::string& json, const std::string& port = {}, bool replaceable = false);

    // Set before the first line; called on the writer's thread with errno's value.
    void onOutputFailure(std::function<void(int error)> callback);
    // Waits until the queued lines are written (or giveUp() says to stop waiting, or a write
    // failed), then ends the writer; true when every line was written. The destructor does the
    // same without giving up.
    bool closeOutput(const std::function<bool()>& giveUp);

    // Returns the index of a new bar; no-op (returns -1) without bars.
    int addBar(const BarState& state);
    // Replaces a bar's state; redraws when the phase changed or enough time has passed.
    void updateBar(int index, const BarState& state);
    // Redraws the bars when enough time has passed (rate and time left move on).
    void tick();
    // Removes the bars from the screen for good.
    void finishBars();

private:
    void eraseBarsLocked();
    void drawBarsLocked();
    std::size_t terminalWidth() const;

    std::mutex mutex_;
    std::FILE* out_;
    std::FILE* err_;
    bool barsEnabled_;
    bool barsFinished_ = false;
    std::vector<BarState> bars_;
    int drawnLines_ = 0;
    Clock::time_point lastDraw_{};
    // Last: its writer uses the members above.
    OutputQueue output_;
};

} // namespace sorbel::cli
