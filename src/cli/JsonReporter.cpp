// The JSON Lines subscriber of a run's events.
#include "cli/JsonReporter.h"

#include "cli/JsonText.h"

#include <type_traits>

namespace sorbel::cli {

namespace {

const char* passName(JobPass pass) {
    switch (pass) {
    case JobPass::massErase:
        return "mass-erase";
    case JobPass::pageErase:
        return "page-erase";
    case JobPass::write:
        return "write";
    case JobPass::verify:
        break;
    }
    return "verify";
}

Json eventObject(const std::string& port, const char* event) {
    Json object = Json::object();
    object["port"] = utf8Text(port);
    object["event"] = event;
    return object;
}

} // namespace

bool JsonReporter::writeLocked(const std::string& port, const std::string& line, bool progress) {
    return console_.jsonLine(line, port, progress);
}

bool JsonReporter::flushHeldLocked(const std::string& port) {
    auto it = progress_.find(port);
    if (it == progress_.end() || !it->second.held) {
        return true;
    }
    const ProgressEvent held = *it->second.held;
    it->second.held.reset();
    it->second.last = Clock::now();
    Json object = eventObject(held.port, "progress");
    object["pass"] = passName(held.pass);
    object["done"] = held.done;
    object["total"] = held.total;
    return writeLocked(port, jsonLineText(object), true);
}

bool JsonReporter::progressLocked(const ProgressEvent& e) {
    if (e.pass != JobPass::write && e.pass != JobPass::verify) {
        return true;
    }
    PortProgress& port = progress_[e.port];
    // The last progress of the pass before goes out before the next pass's.
    bool written = true;
    if (port.held && port.held->pass != e.pass) {
        written = flushHeldLocked(e.port);
    }
    port.held = e;
    const auto now = Clock::now();
    if (e.done >= e.total || now - port.last >= progressInterval) {
        return flushHeldLocked(e.port) && written;
    }
    return written;
}

void JsonReporter::report(const RunEvent& event) {
    bool written = true;
    {
        std::lock_guard lock(mutex_);
        std::visit(
            [&](const auto& e) {
                using Event = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<Event, ProgressEvent>) {
                    written = progressLocked(e);
                } else if constexpr (std::is_same_v<Event, StatusEvent>) {
                    if (!e.closing) {
                        written = flushHeldLocked(e.port);
                        Json object = eventObject(e.port, "status");
                        object["text"] = utf8Text(e.text);
                        written = writeLocked(e.port, jsonLineText(object)) && written;
                    }
                } else if constexpr (std::is_same_v<Event, MessageEvent>) {
                    written = flushHeldLocked(e.port);
                    Json object = eventObject(e.port, "message");
                    object["text"] = utf8Text(e.text);
                    written = writeLocked(e.port, jsonLineText(object)) && written;
                } else if constexpr (std::is_same_v<Event, BoardResultEvent>) {
                    written = flushHeldLocked(e.port);
                    std::string sha;
                    std::uint64_t size = 0;
                    digests_.get(sha, size);
                    Json object = eventObject(e.port, "result");
                    object["board"] = e.board;
                    object["result"] = resultWord(e.result);
                    object["exit"] = e.exitStatus;
                    object["bytes"] = e.summary.bytesWritten;
                    object["seconds"] = jsonSeconds(e.seconds);
                    object["retries"] = e.summary.retries;
                    object["file"] = utf8Text(file_);
                    object["file_sha256"] = sha;
                    written = writeLocked(e.port, jsonLineText(object)) && written;
                } else if constexpr (std::is_same_v<Event, LineEndEvent>) {
                    for (const auto& row : e.rows) {
                        written = flushHeldLocked(row.port) && written;
                    }
                }
            },
            event);
    }
    if (!written && onRecordLost_) {
        onRecordLost_("standard output: " + std::to_string(Console::defaultQueuedLines) +
                      " JSON lines wait for a reader; a record was dropped");
    }
}

} // namespace sorbel::cli
