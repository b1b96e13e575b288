// sorbel-cli's run: resolve, run, report; and the process-wide pieces (signals, streams).
#include "cli/CliApp.h"

#include "cli/LineRunner.h"
#include "cli/RunOutcome.h"
#include "cli/RunPlan.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace sorbel::cli {

namespace {

// The signal that asked for the stop; 0: none yet.
std::atomic<int> pendingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterruptSignal(int signal) {
    int none = 0;
    pendingSignal.compare_exchange_strong(none, signal);
}

} // namespace

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterruptSignal;
    sigemptyset(&action.sa_mask);
    // A second signal takes the default action: the way out if stopping should ever hang.
    action.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A reader that went away is a write that fails (EPIPE), reported like a full disk.
    sigaction(SIGPIPE, &ignore, nullptr);
    // A log beyond the file-size limit is a write error to report (exit 5), not a kill.
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void requestInterrupt(int signal) {
    int none = 0;
    pendingSignal.compare_exchange_strong(none, signal);
}

int interruptSignal() {
    return pendingSignal.load();
}

void ensureStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is this one, as those below it are open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            // Without /dev/null in its place a port or a file would take this descriptor
            // and status lines would go down the serial line: do nothing at all.
            std::_Exit(exitUsage);
        }
    }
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
