// HelpTerms: what sorbel-cli's --help says in the platform's own terms (HelpTermsPosix.cpp,
// HelpTermsWin32.cpp); the text itself is usageText's (CliOptions.h).
//
// Contract (plain data, no blocking, none prints):
//  - portForms: the forms a port is named in ("COM3, com12, \\.\COM12" on Windows).
//  - examplePort: the port of the example line.
//  - interruptStatuses: the statuses of the stops the platform has, after "128+N" ("130
//    Ctrl-C, 143 SIGTERM, 129 SIGHUP" on POSIX; Ctrl-C, Ctrl-Break and a closed console
//    window on Windows).
//  - serialNumbers: the build has the serial store, so --serial and its companions exist.
//  - platformHelpTerms(): this build's terms.
#pragma once

#include <string>

namespace sorbel::cli {

struct HelpTerms {
    std::string portForms;
    std::string examplePort;
    std::string interruptStatuses;
    bool serialNumbers = true;
};

HelpTerms platformHelpTerms();

} // namespace sorbel::cli
