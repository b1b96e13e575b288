// JsonReporter: the run as JSON Lines on standard output (--json): status, progress, message
// and result events, one object a line, "port" and "event" first.
//
//  addSerialFields(object, result): a board's serial fields in its result event and log line
//  JsonReporter(console, digests, file, ports, onRecordLost): the reporter of one run
//  report(event): the event as one JSON line
//
// Any thread; one lock per port.
#pragma once

#include "cli/Console.h"
#include "cli/FileDigests.h"
#include "cli/JsonText.h"
#include "session/EventStream.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sorbel::cli {

// A run with serial numbers adds to a board's result event and its log line "serial" and
// "serial_state" (when the board kept a number), "station", and "operator", "order", "label"
// when not empty, and "store": "not written" when its row did not reach the store. Nothing
// without serial numbers.
void addSerialFields(Json& object, const session::BoardResultEvent& result);

class JsonReporter final : public session::Reporter {
public:
    static constexpr auto progressInterval = std::chrono::milliseconds(100);

    // ports: every port of the run, each with a lock of its own, so that the workers of a
    // gang never wait for each other here.
    JsonReporter(Console& console, FileDigests& digests, std::string file,
                 const std::vector<std::string>& ports,
                 std::function<void(const std::string& what)> onRecordLost);
    // Progress of the write and verify passes goes out at most ten a second per port, and the
    // last one held back goes out before that port's next other event (so the last progress of
    // every pass is written). While standard output is slow, a port's progress waiting in the
    // queue is replaced by its newer one (OutputQueue); status, message and result events keep
    // their order. A result event names the file and its SHA-256 (FileDigests) and the board's
    // exit status. An event that the output queue refuses (full) is a record lost:
    // onRecordLost(what) is called, outside the reporter's locks.
    void report(const session::RunEvent& event) override;

private:
    struct PortState {
        std::mutex mutex;
        Clock::time_point last{};
        std::optional<session::ProgressEvent> held;
    };
    // Under the port's lock: false when the queue refused a line.
    bool flushHeldLocked(PortState& port);
    bool progressLocked(PortState& port, const session::ProgressEvent& e);
    bool writeEvent(const session::RunEvent& event);

    Console& console_;
    FileDigests& digests_;
    const std::string file_;
    const std::function<void(const std::string&)> onRecordLost_;
    // Fixed after construction; the events of the program's own (no port) use noPort_.
    std::map<std::string, std::unique_ptr<PortState>> ports_;
    PortState noPort_;
};

} // namespace sorbel::cli
