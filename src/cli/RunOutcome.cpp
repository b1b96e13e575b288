// The exit status of a run, in one order.
#include "cli/RunOutcome.h"

#include "cli/CliApp.h"

namespace sorbel::cli {

int exitStatusFor(const RunOutcome& outcome) {
    if (outcome.signal > 0 && outcome.signalCutShort) {
        return session::exitSignalBase + outcome.signal;
    }
    for (const int status : {exitFile, exitConnection, exitFlashError}) {
        if (outcome.worstStatus == status) {
            return status;
        }
    }
    if (outcome.recordLost) {
        return exitLog;
    }
    if (outcome.endedEarly) {
        return exitEndedEarly;
    }
    return exitOk;
}

} // namespace sorbel::cli
