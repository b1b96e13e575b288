// HelpTerms: what sorbel-cli's --help says in the platform's own terms (HelpTermsPosix.cpp,
// HelpTermsWin32.cpp); the text itself is usageText's (CliOptions.h).
//
//  portForms, examplePort, interruptStatuses, serialNumbers: the terms
//  platformHelpTerms(): this build's terms
//
// Plain data, no blocking, none prints.
#pragma once

#include <string>

namespace sorbel::cli {

struct HelpTerms {
    // The forms a port is named in ("COM3, com12, \\.\COM12" on Windows).
    std::string portForms;
    // The port of the example line.
    std::string examplePort;
    // The statuses of the stops the platform has, after "128+N" ("130 Ctrl-C, 143 SIGTERM, 129
    // SIGHUP" on POSIX; Ctrl-C, Ctrl-Break and a closed console window on Windows).
    std::string interruptStatuses;
    // The build has the serial store, so --serial and its companions exist.
    bool serialNumbers = true;
};

HelpTerms platformHelpTerms();

} // namespace sorbel::cli
