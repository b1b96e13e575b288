// sorbel-cli's run: resolve, run, report; and the stop a signal asks for.
#include "cli/CliApp.h"

#include "cli/LineRunner.h"
#include "cli/RunOutcome.h"
#include "cli/RunPlan.h"

#include <atomic>

namespace sorbel::cli {

namespace {

// The signal that asked for the stop; 0: none yet.
std::atomic<int> pendingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace

void requestInterrupt(int signal) {
    int none = 0;
    pendingSignal.compare_exchange_strong(none, signal);
}

int interruptSignal() {
    return pendingSignal.load();
}

int runCli(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
    std::variant<RunPlan, int> resolved = resolveRun(arguments, out, err);
    if (const int* status = std::get_if<int>(&resolved)) {
        return *status;
    }
    const RunOutcome outcome = LineRunner(std::get<RunPlan>(resolved), out, err).run();
    return exitStatusFor(outcome);
}

} // namespace sorbel::cli
