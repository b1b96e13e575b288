// The JSON Lines subscriber of a run's events.
#include "cli/JsonReporter.h"

#include "cli/JsonText.h"

#include <type_traits>

namespace sorbel::cli {

// Json is ordered_json, so these keys follow the common result fields in the order they are
// assigned here.
void addSerialFields(Json& object, const session::BoardResultEvent& result) {
    if (!result.serialRun) {
        return;
    }
    // "serial_state" is written only together with a serial number; a board without one gets
    // neither key.
    if (result.serial) {
        object["serial"] = *result.serial;
        object["serial_state"] = result.serialState;
    }
    object["station"] = utf8Text(result.station);
    // Each pair holds a reference to the result's own string, so the list copies no text; empty
    // fields are left out.
    for (const auto& [key, text] :
         {std::pair<const char*, const std::string&>{"operator", result.operatorName},
          {"order", result.order},
          {"label", result.label}}) {
        if (!text.empty()) {
            object[key] = utf8Text(text);
        }
    }
    if (!result.storeWritten) {
        object["store"] = "not written";
    }
}

namespace {

// Verify breaks to the final return, so verify and any value outside the four named cases both
// read "verify".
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

// Every event object starts with "port" then "event", because the ordered object keeps insertion
// order.
Json eventObject(const std::string& port, const char* event) {
    Json object = Json::object();
    object["port"] = utf8Text(port);
    object["event"] = event;
    return object;
}

} // namespace

JsonReporter::JsonReporter(Console& console, FileDigests& digests, std::string file,
                           const std::vector<std::string>& ports,
                           std::function<void(const std::string& what)> onRecordLost)
    : console_(console), digests_(digests), file_(std::move(file)),
      onRecordLost_(std::move(onRecordLost)) {
    for (const std::string& port : ports) {
        ports_.emplace(port, std::make_unique<PortState>());
    }
}

// The held event is copied and cleared before the write, so the port is left with nothing held
// even when the console refuses the line. Setting last here makes the 100 ms interval count from
// this write. Returns true when nothing was held.
bool JsonReporter::flushHeldLocked(PortState& port) {
    if (!port.held) {
        return true;
    }
    const session::ProgressEvent held = *port.held;
    port.held.reset();
    port.last = Clock::now();
    Json object = eventObject(held.port, "progress");
    object["pass"] = passName(held.pass);
    object["done"] = held.done;
    object["total"] = held.total;
    // Progress lines pass true as the third argument; status, message and result lines pass none.
    return console_.jsonLine(jsonLineText(object), held.port, true);
}

// Erase-pass progress is dropped and reports success. A write or verify event replaces any held
// one of the same pass and is written only at the end of the pass or once the interval has passed.
bool JsonReporter::progressLocked(PortState& port, const session::ProgressEvent& e) {
    if (e.pass != JobPass::write && e.pass != JobPass::verify) {
        return true;
    }
    // The last progress of the pass before goes out before the next pass's.
    bool written = true;
    // A held event of the other pass goes out first, so the last progress of write is written
    // before verify's first.
    if (port.held && port.held->pass != e.pass) {
        written = flushHeldLocked(port);
    }
    port.held = e;
    // Example: with total 1000, done 1000 is written at once; done 400 arriving 40 ms after the
    // last write stays held and is replaced by the next event.
    if (e.done >= e.total || Clock::now() - port.last >= progressInterval) {
        return flushHeldLocked(port) && written;
    }
    return written;
}

// A line end writes no line of its own; it flushes each named port's held progress under that
// port's lock. The lost-record hook is called only after every lock is released.
void JsonReporter::report(const session::RunEvent& event) {
    if (std::holds_alternative<session::LineEndEvent>(event)) {
        // The progress still held back goes out at the end.
        bool written = true;
        for (auto& [name, port] : ports_) {
            std::lock_guard lock(port->mutex);
            written = flushHeldLocked(*port) && written;
        }
        if (!written && onRecordLost_) {
            onRecordLost_("standard output: JSON lines wait for a reader; a record was dropped");
        }
        return;
    }
    if (!writeEvent(event) && onRecordLost_) {
        onRecordLost_("standard output: " + std::to_string(Console::defaultQueuedLines) +
                      " JSON lines wait for a reader; a record was dropped");
    }
}

// The port is found by the event's name; names not in the run, such as the program's own events,
// share noPort_ and its single lock.
bool JsonReporter::writeEvent(const session::RunEvent& event) {
    const std::string& name = std::visit(
        [](const auto& e) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, session::LineEndEvent>) {
                return e.fileLine;
            } else {
                return e.port;
            }
        },
        event);
    const auto found = ports_.find(name);
    PortState& port = found != ports_.end() ? *found->second : noPort_;
    std::lock_guard lock(port.mutex);
    return std::visit(
        [&](const auto& e) -> bool {
            using Event = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Event, session::ProgressEvent>) {
                return progressLocked(port, e);
            } else if constexpr (std::is_same_v<Event, session::StatusEvent>) {
                // Closing status events write nothing and leave the held progress in place.
                if (e.closing) {
                    return true;
                }
                // Held progress is flushed first so that it precedes this line. A refused flush
                // also makes the result false.
                const bool flushed = flushHeldLocked(port);
                Json object = eventObject(e.port, "status");
                object["text"] = utf8Text(e.text);
                return console_.jsonLine(jsonLineText(object), e.port) && flushed;
            } else if constexpr (std::is_same_v<Event, session::MessageEvent>) {
                const bool flushed = flushHeldLocked(port);
                Json object = eventObject(e.port, "message");
                object["text"] = utf8Text(e.text);
                return console_.jsonLine(jsonLineText(object), e.port) && flushed;
            } else if constexpr (std::is_same_v<Event, session::BoardResultEvent>) {
                const bool flushed = flushHeldLocked(port);
                std::string sha;
                std::uint64_t size = 0;
                // Only the digest is used; the size is read and ignored.
                digests_.get(sha, size);
                Json object = eventObject(e.port, "result");
                object["board"] = e.board;
                object["result"] = session::resultWord(e.result);
                object["exit"] = e.exitStatus;
                object["bytes"] = e.summary.bytesWritten;
                // Rounded to the millisecond; a value that is not finite becomes 0.
                object["seconds"] = jsonSeconds(e.seconds);
                object["retries"] = e.summary.retries;
                object["file"] = utf8Text(file_);
                object["file_sha256"] = sha;
                addSerialFields(object, e);
                return console_.jsonLine(jsonLineText(object), e.port) && flushed;
            } else {
                return true;
            }
        },
        event);
}

} // namespace sorbel::cli
