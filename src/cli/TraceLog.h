// TraceLog: the traceability log of sorbel-cli, one JSON line per board appended to a file
// that several sorbel-cli processes on one bench may share.
//
//  open(path, error): opens the file for appending; false on a fault
//  append(line, error): appends one whole line under the file's lock
//  isOpen(), path(), identity(): the file opened
//
// One thread at a time per TraceLog.
#pragma once

#include "system/Files.h"
#include "system/Machine.h"

#include <chrono>
#include <string>

namespace sorbel::cli {

class TraceLog {
public:
    static constexpr std::chrono::seconds lockLimit{5};

    TraceLog() = default;
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Opens the file for appending (created 0644 when missing), without blocking in open (a
    // FIFO or a device is refused at once); false with the path and the reason when it cannot
    // be opened so or is not a regular file.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return fd_ >= 0; }
    // Takes an exclusive lock on the file for the line (flock, waiting at most lockLimit; past
    // that the line is not written), closes a fragment that an earlier writer left at the end (a
    // line without its newline, say after a crash) with a newline, never removing it, then
    // writes the line and its newline. A line that could not be written whole is cut off again
    // (truncated to the length before it, under the lock), so the log never holds a torn line
    // of ours. False with the reason when the line is not in the log. Blocks up to lockLimit.
    bool append(const std::string& line, std::string& error);
    const std::string& path() const { return path_; }
    // Names the file opened (its volume and object numbers).
    const files::FileIdentity& identity() const { return identity_; }

private:
    bool appendLocked(const std::string& line, std::string& error);

    int fd_ = -1;
    std::string path_;
    files::FileIdentity identity_;
};

using machine::hostName;
using machine::utcTimestamp;

} // namespace sorbel::cli
