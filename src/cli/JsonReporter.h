// JsonReporter: the run as JSON Lines on standard output (--json): status, progress, message
// and result events, one object a line, "port" and "event" first.
//
// Contract:
//  - Progress of the write and verify passes goes out at most ten a second per port, and the
//    last one held back goes out before that port's next other event (so the last progress
//    of every pass is written). While standard output is slow, a port's progress waiting in
//    the queue is replaced by its newer one (OutputQueue); status, message and result events
//    keep their order.
//  - A result event names the file and its SHA-256 (FileDigests) and the board's exit status.
//  - An event that the output queue refuses (full) is a record lost: onRecordLost(what) is
//    called, outside the reporter's lock. Any thread.
#pragma once

#include "cli/Console.h"
#include "cli/EventStream.h"
#include "cli/FileDigests.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace sorbel::cli {

class JsonReporter final : public Reporter {
public:
    static constexpr auto progressInterval = std::chrono::milliseconds(100);

    JsonReporter(Console& console, FileDigests& digests, std::string file,
                 std::function<void(const std::string& what)> onRecordLost)
        : console_(console), digests_(digests), file_(std::move(file)),
          onRecordLost_(std::move(onRecordLost)) {}
    void report(const RunEvent& event) override;

private:
    struct PortProgress {
        Clock::time_point last{};
        std::optional<ProgressEvent> held;
    };
    // Under mutex_: false when the queue refused the line.
    bool writeLocked(const std::string& port, const std::string& line, bool progress = false);
    bool flushHeldLocked(const std::string& port);
    bool progressLocked(const ProgressEvent& e);

    Console& console_;
    FileDigests& digests_;
    const std::string file_;
    const std::function<void(const std::string&)> onRecordLost_;
    std::mutex mutex_;
    std::map<std::string, PortProgress> progress_;
};

} // namespace sorbel::cli
