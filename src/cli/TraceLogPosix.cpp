#include "cli/TraceLog.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorbel::cli {

TraceLog::~TraceLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TraceLog::open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = path + ": cannot open it for appending (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    path_ = path;
    return true;
}

bool TraceLog::append(const std::string& line, std::string& error) {
    if (fd_ < 0) {
        error = "the log is not open";
        return false;
    }
    const std::string whole = line + "\n";
    ssize_t n = 0;
    do {
        n = ::write(fd_, whole.data(), whole.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    if (static_cast<std::size_t>(n) != whole.size()) {
        error = path_ + ": only " + std::to_string(n) + " of " + std::to_string(whole.size()) +
                " bytes of the line were written (disk full?)";
        return false;
    }
    return true;
}

std::string utcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace sorbel::cli
