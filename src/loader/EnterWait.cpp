/*
 * Blocks a board wait until the operator's go, then pulses the board's reset and reports ready; a
 * stop request during either step reports lineEnded instead.
 */
#include "loader/EnterWait.h"

namespace sorbel {

NextBoardEnd EnterWait::awaitBoard(BoardLink& link, int /*board*/, std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        if (!wake_.wait(lock, stop, [this] { return go_; }))
            return NextBoardEnd::lineEnded;
        // Cleared under the lock so that one go releases only one wait.
        go_ = false;
    }
    link.resetBoard();
    return stop.stop_requested() ? NextBoardEnd::lineEnded : NextBoardEnd::ready;
}

void EnterWait::go() {
    {
        std::lock_guard lock(mutex_);
        go_ = true;
    }
    wake_.notify_all();
}

} // namespace sorbel
