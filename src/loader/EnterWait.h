// EnterWait: the next board after the operator's go (the Enter key of sorbel-cli), for
// fixtures that swap boards faster than the silence wait can tell, and for boards reset
// through a modem line, where silence cannot tell a new board from a reset old one.
//
//  waitKind(): BoardWait::go
//  awaitBoard(link, board, stop): blocks until go(), then resets the board
//  go(): the operator's go, any thread
//
// A LinePolicy (LinePolicy.h).
#pragma once

#include "loader/LinePolicy.h"

#include <condition_variable>
#include <mutex>

namespace sorbel {

class EnterWait final : public LinePolicy {
public:
    BoardWait waitKind() const override { return BoardWait::go; }
    // Blocks, without touching the line, until go() (any thread), then makes the connection's
    // reset pulse (BoardLink::resetBoard; nothing without a reset line) and returns ready.
    NextBoardEnd awaitBoard(BoardLink& link, int board, std::stop_token stop) override;
    // A go() that comes while no wait is under way is kept for the next one: the front end gives
    // it only after the worker's boardWaiting(board, go) report, so it belongs to that wait.
    void go();

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool go_ = false;
};

} // namespace sorbel
