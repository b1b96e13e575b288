// TraceLog: the traceability log of sorbel-cli, one JSON line per board appended to a file
// that several sorbel-cli processes on one bench may share.
//
// Contract:
//  - open(path, error): opens the file for appending (created 0644 when missing); false with
//    the path and the system's reason when it cannot be opened so, or is not a regular file.
//  - append(line, error): writes the line and its newline with a single write() on the
//    O_APPEND descriptor, so lines of processes writing at once never interleave on a local
//    file system. False with the reason when the system took less than the whole line
//    (disk full, quota, I/O error): a part of the line may then be in the file.
//  - utcTimestamp(): now in UTC, ISO 8601 to the millisecond ("2026-12-12T14:25:05.123Z").
//  - hostName(): the machine's name, "" when the system will not tell.
#pragma once

#include <string>

namespace sorbel::cli {

class TraceLog {
public:
    TraceLog() = default;
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return fd_ >= 0; }
    bool append(const std::string& line, std::string& error);
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

std::string utcTimestamp();
std::string hostName();

} // namespace sorbel::cli
