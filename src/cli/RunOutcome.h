// RunOutcome: what a sorbel-cli run came to, and the one order that turns it into the exit
// status.
//
//  exitStatusFor(outcome): the exit status, in one order
#pragma once

namespace sorbel::cli {

struct RunOutcome {
    int signal = 0;              // the signal that stopped the run; 0: none
    bool signalCutShort = false; // it ended a board's job or a counted line early
    int worstStatus = 0;         // 0, 1, 3 or 4
    bool recordLost = false;
    bool endedEarly = false;
};

// First match wins:
//  1. a signal that ended a board's job, or ended a line with a count (a single download
//     counts as a line of one) before its count: 128 + the signal's number;
//  2. the worst status of the boards and ports: 4, then 3, then 1;
//  3. 5: a record (a log line, a JSON line) was lost;
//  4. 6: the line ended early (end of standard input at the Enter prompt before --count
//     boards);
//  5. 0.
// A signal while a line without a count waits for its next board is its normal end: the
// boards' status. Pure; any thread.
int exitStatusFor(const RunOutcome& outcome);

} // namespace sorbel::cli
