// TextReporter: the run told as text: status lines on standard output, messages on standard
// error, a result line per board of a line of boards, and the closing table.
//
//  TextReporter(console, options): what is told where (TextReporterOptions)
//  report(event): the event as lines, and the closing table at the line's end
//
// Through the Console: never blocks on standard output; any thread.
#pragma once

#include "cli/Console.h"
#include "session/EventStream.h"

namespace sorbel::cli {

struct TextReporterOptions {
    // Live status lines go to standard output (not with --json, whose standard output carries
    // JSON Lines only).
    bool statusLines = true;
    // Only each job's or run command's closing line.
    bool quiet = false;
    // Several ports: every line of a port starts with "PORT: ".
    bool prefixLines = false;
    // A line of boards: "PORT: board 7: ok, 4544 bytes, 2.9 s" per board.
    bool boardLines = false;
    // Result lines and the table go to standard error (with --json).
    bool recordsToError = false;
};

class TextReporter final : public session::Reporter {
public:
    TextReporter(Console& console, TextReporterOptions options)
        : console_(console), options_(options) {}
    // The closing table: several ports or a line of boards, beginning with the file line.
    void report(const session::RunEvent& event) override;

private:
    std::string prefix(const std::string& port) const;
    void record(const std::string& line);
    void table(const session::LineEndEvent& end);

    Console& console_;
    const TextReporterOptions options_;
};

} // namespace sorbel::cli
