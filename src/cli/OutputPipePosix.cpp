// Standard output's writer on POSIX; the contract is in OutputPipe.h.
#include "cli/OutputPipe.h"

#include <csignal>

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace sorbel::cli {

const std::size_t writePiece = PIPE_BUF;

std::thread startQuietThread(std::function<void()> body) {
    // The new thread inherits the mask in force when it starts.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

int waitWritable(int fd, std::chrono::milliseconds wait) {
    pollfd ready{fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    // POLLERR or POLLHUP (a closed pipe) count as writable: the write tells why.
    return polled < 0 ? -1 : polled > 0 ? 1 : 0;
}

long writeSome(int fd, const char* data, std::size_t size) {
    return static_cast<long>(::write(fd, data, size));
}

} // namespace sorbel::cli
