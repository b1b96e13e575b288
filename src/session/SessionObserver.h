// SessionObserver: what a board session tells its front end, as typed calls. sorbel-cli's
// port (its bar, its reporters' records) and the window's relay (its list, bar, buttons and
// boxes) are observers of the same session.
//
// Contract:
//  - Every call comes on the session's worker thread, in the order of the worker's steps, and
//    returns when it has taken effect (WorkerReports says which may be shown later).
//  - The worker's own reports (WorkerReports) are passed on as the worker makes them, after
//    the session has taken what it decides from them.
//  - boardEnded(event): a board is over and recorded: its result, exit status, counts and,
//    with board numbers, its number, the number's fate and whether its row reached the store.
//    It comes after the report that ended the board (jobEnded, runEnded, connectionEnded, or
//    identificationTimedOut on a line).
//  - numbersNews(news, detail): the board numbers' store had something to say about a board
//    (NumbersNews); detail is the store's name or its error. The front end words it.
//  - boardNotIdentified(board, wrongTextSeen): in place of WorkerReports'
//    identificationTimedOut (which the session does not pass on), with whether the target sent
//    text that was not the loader's identification meanwhile.
#pragma once

#include "loader/WorkerReports.h"
#include "session/EventStream.h"

#include <string>

namespace sorbel::session {

enum class NumbersNews {
    numbered,      // the board has its number
    storeBusy,     // another station holds the store: the board waits for a number
    noneLeft,      // no number is left: the board is not begun (detail: the store's name)
    storeLost,     // the store failed: the board is not begun (detail: the error)
    stopped,       // the session stopped while the board waited for a number
    rowNotWritten, // the board's row did not reach the store (detail: the error)
};

class SessionObserver : public WorkerReports {
public:
    virtual void boardEnded(const BoardResultEvent& event) { (void)event; }
    virtual void numbersNews(NumbersNews news, const std::string& detail) {
        (void)news;
        (void)detail;
    }
    virtual void boardNotIdentified(int board, bool wrongTextSeen) {
        (void)board;
        (void)wrongTextSeen;
    }
};

} // namespace sorbel::session
