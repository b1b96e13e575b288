// CliOptions: the command line of sorbel-cli, parsed without side effects.
//
//  parseCommandLine(arguments): the words after the program's name into an action and options
//  usageText(programName[, terms]): the --help text
#pragma once

#include "cli/HelpTerms.h"
#include "loader/LinePolicy.h"

#include "settings/DownloadSettings.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sorbel::cli {

inline constexpr double defaultTimeoutSeconds = 60.0;
// Longest accepted identification wait; 0 means no limit at all.
inline constexpr double maxTimeoutSeconds = 1e7;
// Most boards --count takes.
inline constexpr int maxBoardCount = 1000000000;

struct CliOptions {
    std::vector<std::string> ports; // in command-line order, no duplicates
    std::optional<long> baud;
    std::optional<std::string> file;
    std::optional<std::string> settingsName; // without a trailing ".ini"
    std::optional<bool> massErase;
    std::optional<bool> program;
    std::optional<bool> verify;
    std::optional<bool> join; // joined commands (JoinRecords)
    bool run = false;
    bool quiet = false;
    double timeoutSeconds = defaultTimeoutSeconds; // 0: wait for ever
    bool repeat = false;                           // board after board (--count implies it)
    int count = 0;                                 // boards on each port; 0: until interrupted
    std::optional<ResetLine> reset;
    std::optional<std::chrono::milliseconds> resetMs; // 1 to 10000
    std::optional<bool> resetInvert;
    std::optional<ResetSequence> resetSequence; // --reset-sequence; never with --reset
    std::optional<NextBoard> next;
    bool json = false;
    std::optional<std::string> logFile;
    // The serial numbers' texts (--serial, --serial-store, ...), as typed: the serial store's
    // rules read them with the settings file's keys (BoardNumbers.h).
    struct SerialOptions {
        std::optional<std::string> field, store, first, last, station, operatorName, order;
    } serial;
    std::optional<std::string> statsSource;   // --stats
    std::optional<std::string> storeToCreate; // --serial-store-create
};

enum class CliAction { download, stats, createStore, listPorts, help, version, usageError };

struct ParseResult {
    CliAction action = CliAction::usageError;
    CliOptions options;
    std::string error; // set for usageError only
};

// Takes the words after the program's name and never prints, exits or touches global state,
// so tests and fuzzers may call it with any input.
//  - GNU style: long options as "--name VALUE" or "--name=VALUE", unique prefixes of long
//    names accepted; short options bundled ("-qp DEV", "-pDEV"); "--" ends the options; one
//    positional argument names the HEX file.
//  - Every option that is absent stays unset (std::nullopt), so the caller can take its
//    value from the settings file instead. Values are parsed here, once, into the types the
//    engine takes (the reset line and pulse by the settings file's own parse functions).
//  - --next=silence with a reset line (--reset=dtr or rts) or a reset sequence is a usage
//    error: silence cannot tell a new board from a reset old one. --reset-sequence with
//    --reset is a usage error too; a sequence that its parser refuses is named with the
//    position and the cause ("option '--reset-sequence': 'dtr=2' at character 1 (step 1,
//    'dtr=2'): a line is set to 1 (asserted) or 0 (released)").
//  - A usage error gives CliAction::usageError and a one-line error that names the option or
//    the value and what is wrong with it; the program then exits with status 2.
ParseResult parseCommandLine(const std::vector<std::string>& arguments);

// The --help text, ending in a newline, in the terms of this build's platform
// (platformHelpTerms()) or of the terms given.
std::string usageText(const std::string& programName);
std::string usageText(const std::string& programName, const HelpTerms& terms);

} // namespace sorbel::cli
