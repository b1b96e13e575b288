// RunPlan: a sorbel-cli run's options and settings resolved into what the run does, before
// any port opens.
//
//  resolveRun(options, out, err): a run's options and settings into a plan, or the exit status
//
// Controlling thread only.
#pragma once

#include "cli/CliOptions.h"
#include "cli/JsonText.h"
#include "cli/TraceLog.h"
#include "settings/DownloadSettings.h"
#include "store/BoardNumbers.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace sorbel::cli {

struct RunPlan {
    CliOptions options;
    DownloadSettings settings; // hexFile from the root
    std::string givenFile;     // the HEX file as the command line or the settings named it
    ResetPlan resetPlan;
    // With --repeat (or --count): the file's SHA-256 when it was checked, for the line's pin.
    std::string pinnedDigest;
    std::vector<std::string> ports;
    std::uint64_t dataBytes = 0;
    // "file: /abs/path (N data bytes)", control bytes made visible.
    std::string fileLine;
    // The log (--log), open; null without.
    std::unique_ptr<TraceLog> log;
    // The options as each log line records them.
    Json recordOptions;
    // Serial numbers (--serial, Serial=, ...): the plan, and its store, open; null without.
    store::NumberPlan serialPlan;
    std::shared_ptr<store::BoardNumbers> serials;
    // A record (what: the reason) could not be written; may be empty. Called by the run, from
    // any thread, each time a record (a log line, a JSON line) could not be written, after the
    // run has told and counted the loss (exit 5) and asked every port to end its line. Empty
    // after resolveRun; set it to act on a loss at once (no port to take a further board).
    std::function<void(const std::string& what)> onRecordLost;
};

// Turns a run's options (parsed, CliAction::download) and its settings into a plan: reads the
// settings (the file named with --settings, or the default one beside the executable, never
// written), checks the HEX file and opens the log and the serial store. Returns the plan, or
// the status the program ends with: 2 a usage error (named on err with the --help hint); 4 the
// HEX file refused by the check (named on err).
//  - Usage errors (2): no file (the file comes only from the command line or a non-empty
//    File= of the settings file named with --settings); a named settings file that is not a
//    readable regular file with a [Sorbel] section; no port; two ports that are one device;
//    mass erase, program and verify all off without --run ("nothing to do"); a log that
//    cannot be opened for appending, is not a regular file (refused without blocking, a FIFO
//    too), or is the HEX file, the settings file, or the file standard output or standard
//    error writes (same device and inode, by any path); a value of the settings file that its
//    rule refuses, unless an option replaces it; --next=silence with a reset line or a reset
//    sequence; serial numbers that their rules refuse (BoardNumbers.h), or whose store cannot
//    be opened or reached (opened last, after every other check; named without the hint).
//  - A reset given on the command line (--reset or --reset-sequence) replaces the settings
//    file's, written or named. Otherwise ResetSequence= of the file wins over its Reset=, and
//    one note on err says so ("settings file '...': ResetSequence= is used; Reset=dtr is
//    ignored"). The log records a written sequence as reset_sequence.
std::variant<RunPlan, int> resolveRun(const CliOptions& options, std::FILE* out, std::FILE* err);

} // namespace sorbel::cli
