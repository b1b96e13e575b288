// LinePolicy: what a line of boards does between boards, handed to the download worker by the
// front end (SerialThread::setBoardLine). The worker runs one board at a time (wait for its
// identification, the job, the run command if asked); the policy decides how it waits for
// the next board and whether a board may begin at all.
//
//  waitKind(): what the wait between boards is
//  awaitBoard(link, board, stop): blocks until the next board may be looked for
//  mayBeginBoard(board): the gate before a board's job and before the next wait
//  setGate(gate): the function mayBeginBoard asks
//  BoardLink::listen(), resetBoard(), boardStillAnswers(board): the port, as a wait uses it
//
// Every call comes on the worker thread, with the connection's port open, in order with the
// worker's status lines and typed reports. A policy serves one connection at a time.
#pragma once

#include "loader/WorkerEvents.h"

#include <functional>
#include <stop_token>
#include <utility>

namespace sorbel {

// How a line of boards waits for the next board: after 1 s of silence (SilenceWait), or after
// the operator's Enter (EnterWait).
enum class NextBoard { silence, enter };

// How a wait for the next board ended.
enum class NextBoardEnd {
    ready,      // look for the next board's identification
    lineEnded,  // the host ended the line, or the worker is stopping
    lineFailed, // the line failed; the connection ends
};

// The worker's open port as a wait between boards may use it.
class BoardLink {
public:
    enum class Heard {
        silence, // nothing arrived within one read window; the wake byte went out again
        answer,  // something arrived (what was queued for sending has been dropped)
        failed,  // the read or the wake byte failed, or a stop came
    };
    // One read window on the line.
    virtual Heard listen() = 0;
    // The next board is in place: drops what has arrived from the board before, then the
    // connection's reset pulse, after its status line ("    Resetting the board through
    // DTR."); the identification time limit counts from it. No pulse without a reset line.
    virtual void resetBoard() = 0;
    // The typed report WorkerHost::boardStillAnswers for board `board`.
    virtual void boardStillAnswers(int board) = 0;

protected:
    ~BoardLink() = default;
};

class LinePolicy {
public:
    virtual ~LinePolicy() = default;

    // The worker reports it (WorkerHost::boardWaiting) and adds its prompt line before
    // awaitBoard().
    virtual BoardWait waitKind() const = 0;
    // Blocks until board number `board` (from 2) may be looked for; works the line only
    // through `link`. Returns ready, lineEnded when `stop` was requested (the host's
    // SerialThread::endLine() or the worker's stop(); it returns at once then), or lineFailed
    // when a listen() failed (the port has shown its message).
    virtual NextBoardEnd awaitBoard(BoardLink& link, int board, std::stop_token stop) = 0;

    // The gate, asked just before an identified board's job starts and before the wait for
    // the next board. False ends the line there: the board is neither touched nor reported (no
    // identificationReceived, no job). The default asks the function given to setGate(), or
    // says yes when none was given.
    virtual bool mayBeginBoard(int board) { return !gate_ || gate_(board); }
    // Before the Start only.
    void setGate(std::function<bool(int board)> gate) { gate_ = std::move(gate); }

private:
    std::function<bool(int)> gate_;
};

} // namespace sorbel
