// WorkerEvents: what the download worker and the programming job tell a front end in typed
// calls, beside the status lines that are written for the operator.
//
// A front end that needs a phase, a count or a result takes it from these calls and never
// reads it back out of a status line or a message text. Each call comes on the worker thread,
// in order with the status lines and boxes around it (the same HostGuard rule applies: none
// after a stop). WorkerHost gives every one of them an empty default, so a host that only
// shows the texts (the window) overrides none.
#pragma once

#include <cstdint>

namespace sorbel {

// How a programming job ended.
enum class JobResult {
    complete,      // "Download Complete."
    failed,        // "Flash error." (after its box, if any)
    fileOpenError, // the file did not open at the start
    stopped,       // a stop was requested; the host was left alone from then on
};

// Why a job failed, for a front end's result and exit status.
enum class JobFailure {
    none,
    file,   // the file did not open, was refused by the check or changed during the job
    target, // the target refused or never acknowledged a command
    line,   // the line hung up, or the port was aborted, in the middle of the job
};

// The steps of a job that a front end may show as phases.
enum class JobPass {
    massErase,
    pageErase,
    write,
    verify,
};

struct JobSummary {
    JobResult result = JobResult::failed;
    JobFailure failure = JobFailure::none;
    // Data bytes of the file's data records, as the check before the first command counted.
    std::uint64_t dataBytes = 0;
    // Data bytes that write commands, and verify commands, got acknowledged.
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesVerified = 0;
    // Failed attempts summed over every command of the job (sendPacket's counts; a command
    // given up counts its ten).
    int retries = 0;
};

// How a connection (Start) ended, once the worker has closed the port.
enum class ConnectionEnd {
    portNotOpened, // the port did not open (its box has been shown)
    readFailed,    // a read or the wake byte failed, or the line hung up, before a job ran
    jobEnded,      // a job ran; jobEnded() told its outcome
    lineEnded,     // a line of boards ended: its count was reached, the host ended it, or
                   // its gate said no; or the host stopped the wait for the identification
                   // (stopWaiting)
    noAnswer,      // a single board did not identify itself within the limit
};

// What the worker waits for before a board of a line (SerialThread::setBoardLine) other than
// the first; the line's LinePolicy says which.
enum class BoardWait {
    silence,        // the board just done still answers the wake byte: the worker waits until
                    // the line has been silent (SilenceWait), then for the next board
    go,             // the host's go (EnterWait::go()), then the reset pulse if there is one
    identification, // the next board's identification text
};

// A command the target never acknowledged: how its attempts ended. refused: answered with a
// byte other than the acknowledgement; unanswered: no answer within the wait.
struct CommandFailure {
    int refused = 0;
    int unanswered = 0;
};

// How a run command (Run) ended.
enum class RunEnd {
    running, // the target acknowledged the run command
    notAcknowledged,
    portNotOpened,
};

} // namespace sorbel
