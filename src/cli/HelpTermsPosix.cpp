// HelpTerms on POSIX; the contract is in HelpTerms.h.
#include "cli/HelpTerms.h"

namespace sorbel::cli {

HelpTerms platformHelpTerms() {
    return {"COM1, /dev/ttyUSB0, ttyACM0, a pty path", "/dev/ttyUSB0",
            "130 Ctrl-C, 143 SIGTERM, 129 SIGHUP", true};
}

} // namespace sorbel::cli
