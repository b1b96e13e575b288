// The trace-log subscriber of a run's events.
#include "cli/LogReporter.h"

#include "cli/JsonReporter.h"

namespace sorbel::cli {

void LogReporter::report(const session::RunEvent& event) {
    const auto* result = std::get_if<session::BoardResultEvent>(&event);
    if (result == nullptr) {
        return;
    }
    std::string error;
    {
        std::lock_guard lock(mutex_);
        if (failed_) {
            return;
        }
        std::string sha;
        std::uint64_t size = 0;
        digests_.get(sha, size);
        Json entry = Json::object();
        entry["time"] = utcTimestamp();
        entry["host"] = utf8Text(host_);
        entry["port"] = utf8Text(result->port);
        entry["board"] = result->board;
        entry["file"] = utf8Text(file_);
        entry["file_sha256"] = sha;
        entry["file_size"] = size;
        entry["options"] = options_;
        entry["result"] = session::resultWord(result->result);
        entry["exit"] = result->exitStatus;
        entry["bytes"] = result->summary.bytesWritten;
        entry["seconds"] = jsonSeconds(result->seconds);
        entry["retries"] = result->summary.retries;
        addSerialFields(entry, *result);
        if (log_.append(jsonLineText(entry), error)) {
            return;
        }
        failed_ = true;
    }
    if (onRecordLost_) {
        onRecordLost_("cannot write the log: " + error);
    }
}

} // namespace sorbel::cli
