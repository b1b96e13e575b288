// The text subscriber of a run's events.
#include "cli/TextReporter.h"

#include "cli/CliApp.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

namespace sorbel::cli {

namespace {

// One decimal with printf rounding, for example 12.06 gives "12.1"; 32 bytes hold any ordinary
// duration.
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

} // namespace

// Empty when prefixing is off or the event names no port; otherwise, for example, "COM3: ".
std::string TextReporter::prefix(const std::string& port) const {
    return options_.prefixLines && !port.empty() ? port + ": " : std::string();
}

// Board lines and the closing table all pass through here, so recordsToError moves every record to
// standard error together.
void TextReporter::record(const std::string& line) {
    if (options_.recordsToError) {
        console_.plainErrorLine(line);
    } else {
        console_.plainLine(line);
    }
}

void TextReporter::report(const session::RunEvent& event) {
    std::visit(
        [this](const auto& e) {
            using Event = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Event, session::StatusEvent>) {
                // Shown only when status lines are on, and only when the event's closing flag
                // equals quiet. Quiet runs show closing statuses only; other runs show the rest.
                if (options_.statusLines && e.closing == options_.quiet) {
                    console_.statusLine(prefix(e.port), e.text);
                }
            } else if constexpr (std::is_same_v<Event, session::MessageEvent>) {
                // The program's own messages go to standard error under programName with their
                // text escaped, and never carry a port prefix.
                if (e.own) {
                    console_.plainErrorLine(std::string(programName) + ": " +
                                            escapeMessageText(e.text));
                } else {
                    console_.messageText(prefix(e.port), e.text);
                }
            } else if constexpr (std::is_same_v<Event, session::BoardResultEvent>) {
                if (options_.boardLines) {
                    // For example "COM3: board 2: ok, 4096 bytes, 1.5 s, serial 1001". A serial
                    // state other than "used" or empty follows the number after a space.
                    record(escapeMessageText(e.port) + ": board " + std::to_string(e.board) + ": " +
                           session::describeResult(e.result) + ", " +
                           std::to_string(e.summary.bytesWritten) + " bytes, " +
                           secondsText(e.seconds) + " s" +
                           (e.serial ? ", serial " + std::to_string(*e.serial) +
                                           (e.serialState == "used" || e.serialState.empty()
                                                ? ""
                                                : " " + e.serialState)
                                     : std::string()));
                }
            } else if constexpr (std::is_same_v<Event, session::LineEndEvent>) {
                table(e);
            }
        },
        event);
}

// One row per port: bytes and seconds of a single download, or the boards ok and failed of
// a line of boards.
void TextReporter::table(const session::LineEndEvent& end) {
    // A single download on one port gets no table; a line of boards always gets one.
    if (!end.boardLine && end.rows.size() < 2) {
        return;
    }
    // The column is at least 4 wide to fit "PORT", and wider for the longest escaped port name.
    std::size_t portWidth = 4;
    for (const auto& row : end.rows) {
        portWidth = std::max(portWidth, escapeMessageText(row.port).size());
    }
    const int width = static_cast<int>(portWidth);
    char line[512];
    // The file line comes before the header, so every table names its file.
    record(end.fileLine);
    if (end.boardLine) {
        std::snprintf(line, sizeof line, "%-*s  %-11s  %6s  %6s", width, "PORT", "RESULT", "OK",
                      "FAILED");
    } else {
        std::snprintf(line, sizeof line, "%-*s  %-11s  %10s  %7s", width, "PORT", "RESULT", "BYTES",
                      "SECONDS");
    }
    record(line);
    for (const auto& row : end.rows) {
        const std::string port = escapeMessageText(row.port);
        if (end.boardLine) {
            std::snprintf(line, sizeof line, "%-*s  %-11s  %6d  %6d", width, port.c_str(),
                          session::describeResult(row.result), row.boardsOk, row.boardsFailed);
        } else {
            // Bytes are cast to unsigned long long to match %llu; snprintf cuts any row longer
            // than 511 characters.
            std::snprintf(line, sizeof line, "%-*s  %-11s  %10llu  %7.1f", width, port.c_str(),
                          session::describeResult(row.result),
                          static_cast<unsigned long long>(row.bytes), row.seconds);
        }
        record(line);
    }
}

} // namespace sorbel::cli
