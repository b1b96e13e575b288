// ResultTable: what each result of a port or a board is called and what it exits with, the
// same under both front ends (sorbel-cli's lines, records and exit status; the window's rows).
//
// Contract:
//  - resultInfo(result): one row of a single table: the text of the result lines, the closing
//    table and the bar ("flash error"), the word of the JSON result event and of the log
//    ("failed"), and the exit status it stands for (0, 1, 3, 4; an interruption's status is
//    128 + the signal's number, which the row cannot know: exitSignalBase there).
//  - describeResult, resultWord and exitStatusOf read that row.
//  - boardExitStatus(result, signal): the status a board's record carries: the row's, or for
//    an interruption 128 + the signal (SIGINT when none is known: the window's closing).
//  - jobResult(summary): the result of a board whose job ran to its end, by the job's account
//    alone (complete: ok; the file: fileError; stopped: interrupted; the line: lineLost; the
//    target: flashError). The run command, when asked for, is the caller's to judge.
//  Pure; any thread.
#pragma once

#include "loader/WorkerEvents.h"

namespace sorbel::session {

// A run that a signal stopped ends with this plus the signal's number (130 for SIGINT).
inline constexpr int exitSignalBase = 128;

enum class PortResult {
    pending,
    ok,          // the download (and the run command, if asked for) succeeded
    flashError,  // the job ended with "Flash error." because the target refused a command
    fileError,   // the job could not open or refused the file
    portError,   // the port did not open
    noAnswer,    // no identification text within the time-out
    lineLost,    // a read failed or the line hung up
    runFailed,   // the run command was not acknowledged or its port did not open
    interrupted, // a signal cut the board's job short
    notStarted,  // the board was identified but not begun: no serial number for it (the
                 // run's outcome carries the status: 6 none left, 5 the store was lost)
};

struct ResultInfo {
    PortResult result;
    const char* text; // result lines, table, bar
    const char* word; // JSON result event and log
    int exitStatus;
};

const ResultInfo& resultInfo(PortResult result);

// Short text for the closing table and the bar: "ok", "flash error", "no answer", ...
inline const char* describeResult(PortResult result) {
    return resultInfo(result).text;
}
// The result word of the machine-readable records: ok, failed, port, file, interrupted.
inline const char* resultWord(PortResult result) {
    return resultInfo(result).word;
}
// Exit status for one result: 0, 1, 3 or 4 (exitSignalBase for an interruption; 0 for a
// board not started, whose status the run's outcome gives).
inline int exitStatusOf(PortResult result) {
    return resultInfo(result).exitStatus;
}
int boardExitStatus(PortResult result, int signal = 0);
PortResult jobResult(const JobSummary& summary);

} // namespace sorbel::session
