// WorkerReports: what the download worker and the programming job tell, as calls: the
// status lines, the bar, the buttons, the boxes and the typed reports (WorkerEvents.h).
//
// Contract:
//  - Every call comes on the worker's thread, in the order of the worker's steps.
//  - addStatusLine, setProgressRange, setProgressPos, enableButton: each returns only after it
//    has taken effect on the front end (a window runs it on its own thread and waits), except
//    setProgressPos, which may be shown later so that the worker does not wait at every
//    command: the newest position wins, and it takes effect before any later call of the
//    others does. setProgressRange keeps the low 16 bits of its argument. Lines that tell the
//    operator what to do next begin with four blanks.
//  - showMessage (from MessageSink): a failure box; returns when the operator closed it.
//  - The typed reports (portOpened ... boardStillAnswers, below): empty by default.
//    Front ends that need a phase, a count or a result override them instead of reading the
//    texts.
// The worker's host (WorkerHost) is one; a board session (session::BoardSession) passes them
// on to its observer.
#pragma once

#include "loader/WorkerEvents.h"
#include "serial/MessageSink.h"

#include <cstdint>
#include <string>

namespace sorbel {

// The box of a reset step the port refused: "Reset error" and the system's reason.
inline std::string resetErrorText(const std::string& reason) {
    return "Reset error\n" + reason;
}

class WorkerReports : public MessageSink {
public:
    virtual void addStatusLine(const std::string& text) = 0;
    virtual void setProgressRange(int upper) = 0;
    virtual void setProgressPos(int position) = 0;
    virtual void enableButton(int id, bool enabled) = 0;

    // Typed reports. The port of a connection opened (after "Ready @ ..." and the prompt).
    virtual void portOpened() {}
    // Text arrived from the target while the worker waited for its identification; matched
    // says whether it was the loader's identification text.
    virtual void identificationReceived(bool matched) { (void)matched; }
    // A step of the job begins; totalBytes is the data it will send (0 for erases).
    virtual void passStarted(JobPass pass, std::uint64_t totalBytes) {
        (void)pass;
        (void)totalBytes;
    }
    // After each acknowledged write or verify command: the data bytes acknowledged so far in
    // this pass, of totalBytes.
    virtual void passProgress(JobPass pass, std::uint64_t doneBytes, std::uint64_t totalBytes) {
        (void)pass;
        (void)doneBytes;
        (void)totalBytes;
    }
    // A step of the reset sequence that the port could not carry out (a pseudo-terminal has
    // no modem lines), with the system's reason naming the port; once for each sequence,
    // which went on with its waits. By default a message, "Reset error" and the reason (a
    // note of sorbel-cli); a window shows it as a status line instead of a box.
    virtual void resetRefused(const std::string& reason) { showMessage(resetErrorText(reason)); }
    // A command was given up (the target refused it or never answered), after the box that
    // reports it. Not for a line that hung up or a port that was aborted.
    virtual void commandFailed(const CommandFailure& failure) { (void)failure; }
    // The job's outcome, after its last status line.
    virtual void jobEnded(const JobSummary& summary) { (void)summary; }
    // The connection is over: the port is closed and the buttons are enabled again.
    virtual void connectionEnded(ConnectionEnd end) { (void)end; }
    // The run command is over, after its status lines; runRequested is cleared after it.
    // On a line of boards the run command after a board's job reports here too.
    virtual void runEnded(RunEnd end) { (void)end; }
    // A line of boards: the worker begins to wait for board number `board` (from 2), first
    // for `silence` or `go`, then for its `identification`.
    virtual void boardWaiting(int board, BoardWait wait) {
        (void)board;
        (void)wait;
    }
    // Board number `board` did not identify itself within the identification limit
    // (BoardLine); on a line it counts as done and the worker goes on to the next board, a
    // single board's connection ends (ConnectionEnd::noAnswer).
    virtual void identificationTimedOut(int board) { (void)board; }
    // A line of boards waiting for silence: the board just done has kept answering the wake
    // byte for boardStillAnswering (10 s) since board number `board` was first waited for;
    // once per wait. The wait goes on.
    virtual void boardStillAnswers(int board) { (void)board; }
};

} // namespace sorbel
