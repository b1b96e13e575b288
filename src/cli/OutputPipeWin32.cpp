// Standard output's writer on Windows; the contract is in OutputPipe.h.
#include "cli/OutputPipe.h"

#include <cerrno>
#include <climits>

#include <io.h>
#include <windows.h>

namespace sorbel::cli {

const std::size_t writePiece = 4096;

std::thread startQuietThread(std::function<void()> body) {
    return std::thread(std::move(body));
}

int waitWritable(int /*fd*/, std::chrono::milliseconds /*wait*/) {
    return 1;
}

long writeSome(int fd, const char* data, std::size_t size) {
    ::SetLastError(ERROR_SUCCESS);
    const long n = ::_write(fd, data, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
    if (n < 0) {
        // The C library calls a pipe whose reader went away EINVAL; it is EPIPE, as on POSIX.
        const DWORD error = ::GetLastError();
        if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
            error == ERROR_PIPE_NOT_CONNECTED) {
            errno = EPIPE;
        }
    }
    return n;
}

} // namespace sorbel::cli
