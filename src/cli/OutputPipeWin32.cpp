// Standard output's writer on Windows; the contract is in OutputPipe.h.
#include "cli/OutputPipe.h"

#include <climits>

#include <io.h>

namespace sorbel::cli {

const std::size_t writePiece = 4096;

std::thread startQuietThread(std::function<void()> body) {
    return std::thread(std::move(body));
}

int waitWritable(int /*fd*/, std::chrono::milliseconds /*wait*/) {
    return 1;
}

long writeSome(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
}

} // namespace sorbel::cli
