// sorbel-cli's output: status lines, messages and the per-port progress bars.
#include "cli/Console.h"

#include "cli/ConsoleIo.h"
#include "cli/OutputPipe.h"
#include "system/EscapedText.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace sorbel::cli {

namespace {

// updateBar and tick redraw at most once per 100 ms, unless a bar's phase changes, so that
// frequent progress updates do not flood the terminal.
constexpr auto redrawInterval = std::chrono::milliseconds(100);
// Used by terminalWidth when terminalColumns reports 0 columns for the error stream.
constexpr std::size_t fallbackWidth = 80;
// The bar is never wider than 30 cells; with fewer than minBarCells it is left out and only the
// numbers are shown.
constexpr std::size_t maxBarCells = 30;
constexpr std::size_t minBarCells = 8;
// Room kept for "  12.3 KiB of 45.6 KiB  1.1 KiB/s  0:04 left".
constexpr std::size_t reservedTail = 46;
// Below this the rate is not yet meaningful.
constexpr double minRateSeconds = 0.2;

// Exact bytes below 10000, otherwise KiB with one decimal: 12595 gives "12.3 KiB".
std::string formatBytes(std::int64_t bytes) {
    char text[32];
    if (bytes < 10000) {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    }
    return text;
}

// Rounds up to whole seconds and shows minutes:seconds, so 3.2 gives "0:04" and 125 gives "2:05".
std::string formatDuration(double seconds) {
    const auto whole = static_cast<long long>(std::ceil(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

// The final return gives an empty name for a value outside the enumerators.
const char* phaseName(BarPhase phase) {
    switch (phase) {
    case BarPhase::waiting:
        return "waiting for the target";
    case BarPhase::erasing:
        return "erasing";
    case BarPhase::writing:
        return "writing";
    case BarPhase::verifying:
        return "verifying";
    case BarPhase::running:
        return "starting the program";
    case BarPhase::done:
        return "done";
    case BarPhase::failed:
        return "failed";
    }
    return "";
}

// Cuts a line to at most limit bytes, without splitting a UTF-8 sequence.
void cutTo(std::string& line, std::size_t limit) {
    if (line.size() <= limit) {
        return;
    }
    std::size_t cut = limit;
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so the cut steps back to the
    // sequence's lead byte and drops the whole character. With limit 5 and a two-byte character at
    // bytes 4 and 5, line[5] is a continuation byte and the line is cut to 4 bytes.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    line.resize(cut);
}

} // namespace

// Every byte outside 0x20..0x7e is escaped, including tabs and UTF-8 bytes, so a status line holds
// printable ASCII only.
std::string escapeStatusText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) {
            appendEscapedByte(out, byte, HexDigits::lower);
        } else {
            out += c;
        }
    }
    return out;
}

std::string escapeMessageText(const std::string& text) {
    return escapeControlBytes(text, HexDigits::lower);
}

// Pads the escaped label to labelWidth so that the bars line up, appends the phase name and that
// phase's figures, then cuts the line to width - 1 bytes.
std::string renderBar(const BarState& bar, Clock::time_point now, std::size_t width,
                      std::size_t labelWidth) {
    std::string line = escapeMessageText(bar.label);
    if (line.size() < labelWidth) {
        line.append(labelWidth - line.size(), ' ');
    }
    line += "  ";
    line += phaseName(bar.phase);
    const double elapsed = std::chrono::duration<double>(now - bar.phaseStart).count();
    char text[96];
    switch (bar.phase) {
    case BarPhase::waiting:
        // A timeout of 0 means no limit, so only the elapsed seconds are shown; a negative elapsed
        // time shows as 0.
        if (bar.timeoutSeconds > 0) {
            std::snprintf(text, sizeof text, "  %.0f s of %g s (reset the board)",
                          std::floor(std::max(elapsed, 0.0)), bar.timeoutSeconds);
        } else {
            std::snprintf(text, sizeof text, "  %.0f s (reset the board)",
                          std::floor(std::max(elapsed, 0.0)));
        }
        line += text;
        break;
    case BarPhase::erasing:
    case BarPhase::running:
        std::snprintf(text, sizeof text, "  %.0f s", std::floor(std::max(elapsed, 0.0)));
        line += text;
        break;
    case BarPhase::writing:
    case BarPhase::verifying: {
        // A negative total counts as 0, and position is clamped into 0..total, so the filled cells
        // never exceed the bar.
        const std::int64_t total = std::max<std::int64_t>(bar.total, 0);
        const std::int64_t position = std::clamp<std::int64_t>(bar.position, 0, total);
        std::string tail = "  " + formatBytes(position) + " of " + formatBytes(total);
        // The rate waits for 0.2 s and some progress, which also keeps the division by rate off
        // zero: 4096 B after 2 s gives 2048 B/s, and 8192 B left gives "0:04 left".
        if (elapsed >= minRateSeconds && position > 0) {
            const double rate = static_cast<double>(position) / elapsed;
            tail += "  " + formatBytes(static_cast<std::int64_t>(rate)) + "/s";
            tail += "  " + formatDuration(static_cast<double>(total - position) / rate) + " left";
        }
        // The bar takes what the width leaves beside the longest tail, within limits, so
        // that it keeps its length while the numbers change.
        const std::size_t fixed = line.size() + 4 + std::max(tail.size(), reservedTail);
        // The 4 in fixed is the "  [" and "]" around the bar, and the extra 1 keeps the last
        // column free. With width 100 and a 30-byte line, fixed is 80 and cells is 19.
        std::size_t cells = width > fixed + 1 ? width - fixed - 1 : 0;
        cells = std::min(cells, maxBarCells);
        if (cells >= minBarCells) {
            // Integer division rounds down: 1000 of 4000 bytes with 30 cells fills 7.
            const std::size_t filled =
                total > 0
                    ? static_cast<std::size_t>(position * static_cast<std::int64_t>(cells) / total)
                    : 0;
            line += "  [";
            line.append(filled, '#');
            line.append(cells - filled, '-');
            line += "]";
        }
        line += tail;
        break;
    }
    case BarPhase::done:
    case BarPhase::failed:
        if (!bar.note.empty()) {
            line += ": " + bar.note;
        }
        break;
    }
    // Keeping each bar within width - 1 holds it to one screen row, so the line count that
    // eraseBarsLocked moves up by stays right.
    cutTo(line, width > 1 ? width - 1 : 0);
    return line;
}

// The output pipe writes to out's descriptor through this callback. Under the mutex it erases the
// bars, writes the data, then redraws them, so standard output and the bars do not interleave.
// errno is saved across the redraw so the pipe sees the error from writeSome.
Console::Console(std::FILE* out, std::FILE* err, bool barsEnabled, std::size_t queuedLines)
    : out_(out), err_(err), barsEnabled_(barsEnabled),
      output_(
          ::fileno(out),
          [this](const char* data, std::size_t size) {
              std::lock_guard lock(mutex_);
              eraseBarsLocked();
              const long n = writeSome(::fileno(out_), data, size);
              const int error = errno;
              drawBarsLocked();
              errno = error;
              return n;
          },
          queuedLines) {}

Console::~Console() {
    // Passes a giveUp that always answers false, then removes the bars from the screen.
    closeOutput([] { return false; });
    finishBars();
}

void Console::onOutputFailure(std::function<void(int error)> callback) {
    output_.onFailure(std::move(callback));
}

// The output is stopped even when drain reports that not everything was written.
bool Console::closeOutput(const std::function<bool()>& giveUp) {
    const bool all = output_.drain(giveUp);
    output_.stop();
    return all;
}

bool Console::statusLine(const std::string& prefix, const std::string& text) {
    return output_.push(escapeMessageText(prefix) + escapeStatusText(text) + "\n");
}

// Writes straight to the error stream under the mutex, with the prefix on every line. Because the
// loop runs while start <= size, "a\nb" gives two prefixed lines, "a\n" gives a second, empty
// prefixed line, and empty text gives one.
void Console::messageText(const std::string& prefix, const std::string& text) {
    std::lock_guard lock(mutex_);
    eraseBarsLocked();
    std::string block;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        block += escapeMessageText(prefix) + escapeMessageText(text.substr(start, end - start));
        block += '\n';
        start = end + 1;
    }
    std::fwrite(block.data(), 1, block.size(), err_);
    std::fflush(err_);
    drawBarsLocked();
}

bool Console::plainLine(const std::string& text) {
    return output_.push(text + "\n");
}

void Console::plainErrorLine(const std::string& text) {
    std::lock_guard lock(mutex_);
    eraseBarsLocked();
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
    drawBarsLocked();
}

// The port and the replaceable flag are handed to the output pipe with the line.
bool Console::jsonLine(const std::string& json, const std::string& port, bool replaceable) {
    return output_.push(json + "\n", port, replaceable);
}

// The returned index is what updateBar takes; -1, returned when bars are off, is ignored by
// updateBar.
int Console::addBar(const BarState& state) {
    if (!barsEnabled_) {
        return -1;
    }
    std::lock_guard lock(mutex_);
    eraseBarsLocked();
    bars_.push_back(state);
    drawBarsLocked();
    return static_cast<int>(bars_.size()) - 1;
}

void Console::updateBar(int index, const BarState& state) {
    if (!barsEnabled_ || index < 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (static_cast<std::size_t>(index) >= bars_.size()) {
        return;
    }
    const bool phaseChanged = bars_[index].phase != state.phase;
    bars_[index] = state;
    // A phase change is drawn at once; other updates wait for the redraw interval.
    if (phaseChanged || Clock::now() - lastDraw_ >= redrawInterval) {
        eraseBarsLocked();
        drawBarsLocked();
    }
}

// Lets elapsed seconds advance on screen while no updates arrive.
void Console::tick() {
    if (!barsEnabled_) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (Clock::now() - lastDraw_ >= redrawInterval) {
        eraseBarsLocked();
        drawBarsLocked();
    }
}

void Console::finishBars() {
    std::lock_guard lock(mutex_);
    eraseBarsLocked();
    // Once finished, drawBarsLocked draws nothing more, though bars_ keeps its entries.
    barsFinished_ = true;
}

void Console::eraseBarsLocked() {
    if (drawnLines_ == 0) {
        return;
    }
    // Up to the first bar line, then clear from there to the end of the screen.
    std::fprintf(err_, "\r\033[%dA\033[J", drawnLines_);
    std::fflush(err_);
    // Reset so that a second erase does nothing until bars are drawn again.
    drawnLines_ = 0;
}

void Console::drawBarsLocked() {
    if (!barsEnabled_ || barsFinished_ || bars_.empty()) {
        return;
    }
    const auto now = Clock::now();
    const std::size_t width = terminalWidth();
    // One common label width for all bars, and the whole block goes out in a single write.
    std::size_t labelWidth = 0;
    for (const BarState& bar : bars_) {
        labelWidth = std::max(labelWidth, bar.label.size());
    }
    std::string block;
    for (const BarState& bar : bars_) {
        block += renderBar(bar, now, width, labelWidth);
        block += '\n';
    }
    std::fwrite(block.data(), 1, block.size(), err_);
    std::fflush(err_);
    // Lets eraseBarsLocked move up exactly this many rows.
    drawnLines_ = static_cast<int>(bars_.size());
    lastDraw_ = now;
}

std::size_t Console::terminalWidth() const {
    const std::size_t columns = terminalColumns(err_);
    return columns > 0 ? columns : fallbackWidth;
}

} // namespace sorbel::cli
