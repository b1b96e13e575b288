// TextReporter: the run told as text: status lines on standard output, messages on standard
// error, a result line per board of a line of boards, and the closing table.
//
// Contract:
//  - statusLines: live status lines go to standard output (not with --json, whose standard
//    output carries JSON Lines only); quiet: only each job's or run command's closing line.
//  - prefixLines (several ports): every line of a port starts with "PORT: ".
//  - boardLines (a line of boards): "PORT: board 7: ok, 4544 bytes, 2.9 s" per board.
//  - recordsToError: result lines and the table go to standard error (with --json).
//  - The closing table: several ports or a line of boards, beginning with the file line.
//  Through the Console: never blocks on standard output; any thread.
#pragma once

#include "cli/Console.h"
#include "session/EventStream.h"

namespace sorbel::cli {

struct TextReporterOptions {
    bool statusLines = true;
    bool quiet = false;
    bool prefixLines = false;
    bool boardLines = false;
    bool recordsToError = false;
};

class TextReporter final : public session::Reporter {
public:
    TextReporter(Console& console, TextReporterOptions options)
        : console_(console), options_(options) {}
    void report(const session::RunEvent& event) override;

private:
    std::string prefix(const std::string& port) const;
    void record(const std::string& line);
    void table(const session::LineEndEvent& end);

    Console& console_;
    const TextReporterOptions options_;
};

} // namespace sorbel::cli
