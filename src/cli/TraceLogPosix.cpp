// The traceability log: one locked, whole line per board.
#include "cli/TraceLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorbel::cli {

namespace {

// How often a writer looks again at a lock another one holds.
constexpr auto lockRetry = std::chrono::milliseconds(10);

std::string reason(int error) {
    return std::strerror(error);
}

} // namespace

TraceLog::~TraceLog() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool TraceLog::open(const std::string& path, std::string& error) {
    // Something already there that is not a regular file is refused before open: a FIFO
    // would wait for a reader, a device may do anything.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    // Read access too, to see whether the log ends in a fragment; a log that may only be
    // written is taken as it is.
    constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | flags, 0644);
    if (fd < 0 && errno == EACCES) {
        fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
    }
    if (fd < 0) {
        if (errno == ENXIO || errno == EISDIR) {
            error = path + ": not a regular file";
        } else {
            error = path + ": cannot open it for appending (" + reason(errno) + ")";
        }
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND); // blocking again
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
    path_ = path;
    identity_ = {};
    identity_.volume = static_cast<std::uint64_t>(info.st_dev);
    identity_.object = static_cast<std::uint64_t>(info.st_ino);
    return true;
}

bool TraceLog::append(const std::string& line, std::string& error) {
    if (fd_ < 0) {
        error = "the log is not open";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + lockLimit;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = path_ + ": cannot lock it (" + reason(errno) + ")";
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error = path_ + ": another program held its lock for more than " +
                    std::to_string(lockLimit.count()) + " s";
            return false;
        }
        std::this_thread::sleep_for(lockRetry);
    }
    const bool written = appendLocked(line, error);
    ::flock(fd_, LOCK_UN);
    return written;
}

namespace {

// Writes all of bytes; the count written so far and errno's value when it stops short.
bool writeAll(int fd, const std::string& bytes, std::size_t& done, int& cause) {
    done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            cause = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool TraceLog::appendLocked(const std::string& line, std::string& error) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        error = path_ + ": " + reason(errno);
        return false;
    }
    std::size_t done = 0;
    int cause = 0;
    char last = '\n';
    if (info.st_size > 0 && ::pread(fd_, &last, 1, info.st_size - 1) == 1 && last != '\n') {
        // A fragment at the end (a writer that died mid-line) is closed, never removed.
        if (!writeAll(fd_, "\n", done, cause)) {
            error = path_ + ": " + reason(cause);
            return false;
        }
        ++info.st_size;
    }
    const std::string whole = line + "\n";
    if (writeAll(fd_, whole, done, cause)) {
        return true;
    }
    error = path_ + ": " + reason(cause);
    if (done > 0) {
        error += " (" + std::to_string(done) + " of " + std::to_string(whole.size()) +
                 " bytes written, cut off again)";
        if (::ftruncate(fd_, info.st_size) != 0) {
            error += "; cutting it off failed: " + reason(errno);
        }
    }
    return false;
}

} // namespace sorbel::cli
