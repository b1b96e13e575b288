// LogReporter: the traceability log (--log): one JSON line per board result.
//
//  report(event): a board result becomes one log line
//
// Any thread (one lock).
#pragma once

#include "cli/FileDigests.h"
#include "cli/JsonText.h"
#include "cli/TraceLog.h"
#include "session/EventStream.h"

#include <functional>
#include <mutex>

namespace sorbel::cli {

class LogReporter final : public session::Reporter {
public:
    LogReporter(TraceLog& log, FileDigests& digests, std::string file, Json options,
                std::function<void(const std::string& what)> onRecordLost)
        : log_(log), digests_(digests), file_(std::move(file)), options_(std::move(options)),
          host_(hostName()), onRecordLost_(std::move(onRecordLost)) {}
    // Each board result becomes one log line: time (UTC), host, port, board, file, its SHA-256
    // and size, the run's options, result word, exit status, bytes, seconds, retries. A line the
    // log does not take (its lock not had within 5 s, disk full, I/O error) is a record lost:
    // onRecordLost("cannot write the log: ...") is called, outside the lock. Once a line was
    // lost no further line is tried.
    void report(const session::RunEvent& event) override;

private:
    TraceLog& log_;
    FileDigests& digests_;
    const std::string file_;
    const Json options_;
    const std::string host_;
    const std::function<void(const std::string&)> onRecordLost_;
    std::mutex mutex_;
    bool failed_ = false;
};

} // namespace sorbel::cli
