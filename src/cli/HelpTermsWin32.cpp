// HelpTerms on Windows; the contract is in HelpTerms.h. The Windows build has no serial
// store (libsqlite3 and libpq are not in it).
#include "cli/HelpTerms.h"

namespace sorbel::cli {

HelpTerms platformHelpTerms() {
    return {"COM3, com12, \\\\.\\COM12", "COM3",
            "130 Ctrl-C, Ctrl-Break or the console window closed", false};
}

} // namespace sorbel::cli
