// EventStream: the typed events of a run (a board session's and its line's) and the reporters
// that subscribe to them: sorbel-cli's text, JSON Lines and trace log.
//
//  Reporter::report(event): one reporter's handling of an event
//  EventStream::add(reporter): a reporter, before the first event
//  EventStream::publish(event): hands the event to every reporter, in the order they were added
//
// The board sessions and the run publish events (status line, progress, message, a board's
// result, the end of the run); the stream hands each to every reporter in the order they were
// added (text, JSON Lines, trace log), on the emitting thread. Events of one port arrive in
// the order that port emitted them. A reporter is called from the workers' threads and the
// controlling thread at once: it serialises itself, and never blocks on standard output (see
// OutputQueue). A record it cannot write it reports through the run's onRecordLost hook.
// Reporters are added before the first event and outlive the last one.
#pragma once

#include "loader/WorkerEvents.h"
#include "session/ResultTable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sorbel::session {

// A status line of the loader. `closing`: given again at the end of a job or a run command
// as the line that told its outcome (what a quiet run prints); the live line is not closing.
struct StatusEvent {
    std::string port;
    std::string text;
    bool closing = false;
};

// Data bytes acknowledged so far in a pass (write or verify); every one the worker reports.
struct ProgressEvent {
    std::string port;
    JobPass pass = JobPass::write;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// A message for the operator: a port's (from its worker), or the program's own (`own`:
// "sorbel-cli: " in front on standard error; port "" when it concerns no port).
struct MessageEvent {
    std::string port;
    std::string text;
    bool own = false;
};

// The end of one board: its number on the port, result, exit status, counts and time.
struct BoardResultEvent {
    std::string port;
    int board = 1;
    PortResult result = PortResult::pending;
    int exitStatus = 0;
    JobSummary summary;
    double seconds = 0; // from its identification to its end
    // Serial numbers (a run with a serial store, serialRun): the board's number and its state
    // ("used", "void"; no number when it went back or none was reserved), the label typed at
    // its prompt, who and what the line records, and whether its row reached the store.
    bool serialRun = false;
    std::optional<std::uint64_t> serial;
    std::string serialState;
    std::string label;
    std::string station;
    std::string operatorName;
    std::string order;
    bool storeWritten = true;
    std::string storeError; // why the row did not reach the store
};

// The end of the run: one row per port, in command-line order.
struct LineEndEvent {
    struct Row {
        std::string port;
        PortResult result = PortResult::pending;
        std::uint64_t bytes = 0;
        double seconds = 0;
        int boardsOk = 0;
        int boardsFailed = 0;
    };
    std::string fileLine;   // "file: /abs/path (N data bytes)"
    bool boardLine = false; // a line of boards (--repeat): rows count boards
    std::vector<Row> rows;
};

using RunEvent =
    std::variant<StatusEvent, ProgressEvent, MessageEvent, BoardResultEvent, LineEndEvent>;

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void report(const RunEvent& event) = 0;
};

class EventStream {
public:
    void add(Reporter& reporter) { reporters_.push_back(&reporter); }
    void publish(const RunEvent& event) const {
        for (Reporter* reporter : reporters_) {
            reporter->report(event);
        }
    }

private:
    std::vector<Reporter*> reporters_;
};

} // namespace sorbel::session
