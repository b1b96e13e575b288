// Interrupts on POSIX; the contract is in Interrupts.h.
#include "cli/Interrupts.h"

#include "cli/CliApp.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace sorbel::cli {

namespace {

extern "C" void onInterruptSignal(int signal) {
    requestInterrupt(signal);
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
    sigaction(SIGPIPE, &ignore, nullptr);
    // A log beyond the file-size limit is a write error to report (exit 5), not a kill.
    sigaction(SIGXFSZ, &ignore, nullptr);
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

} // namespace sorbel::cli
