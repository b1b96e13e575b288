// LineRunner: the run of a resolved plan: one PortSession per port at the same time, their
// events handed to the reporters (text always; JSON Lines with --json; the trace log with
// --log), the operator's Enter for a line with a reset, the stop on a signal, the closing
// table, and standard output drained.
//
// Contract:
//  - run() blocks until every session has finished or a signal stopped them (each worker is
//    stopped and joined before run() returns), then waits for standard output to take the
//    lines still queued: until a signal arrives while it waits (or, when a signal ended the
//    run, for at most drainAfterSignal). Returns what the run came to (RunOutcome).
//  - Each board's end gives one BoardResultEvent; a board that a signal cut short in its job
//    is recorded with the result interrupted and exit 128 + the signal's number.
//  - A record lost (a reporter's one hook, from any thread) is told once on standard error
//    (and as a JSON message), ends every port's line after the board under way, makes the
//    outcome's recordLost true, and is handed on to plan.onRecordLost when that is set. With --json
//    a failed write on standard output (EPIPE, ENOSPC, EIO, ...) and a full output queue are
//    records lost.
//  Controlling thread only.
#pragma once

#include "cli/RunOutcome.h"
#include "cli/RunPlan.h"

#include <chrono>
#include <cstdio>

namespace sorbel::cli {

class LineRunner {
public:
    static constexpr std::chrono::seconds drainAfterSignal{1};

    LineRunner(RunPlan& plan, std::FILE* out, std::FILE* err) : plan_(plan), out_(out), err_(err) {}
    RunOutcome run();

private:
    RunPlan& plan_;
    std::FILE* out_;
    std::FILE* err_;
};

} // namespace sorbel::cli
