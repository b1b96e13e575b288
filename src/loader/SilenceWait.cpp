/*
 * Waits for the next board of a line by listening window after window until nothing has been heard
 * for the silence span, ending early on a stop or a failed listen, and reporting once if the old
 * board keeps answering.
 */
#include "loader/SilenceWait.h"

namespace sorbel {

NextBoardEnd SilenceWait::awaitBoard(BoardLink& link, int board, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto lastHeard = start;
    bool told = false;
    for (;;) {
        if (stop.stop_requested())
            return NextBoardEnd::lineEnded;
        const BoardLink::Heard heard = link.listen();
        if (stop.stop_requested())
            return NextBoardEnd::lineEnded;
        const auto now = Clock::now();
        switch (heard) {
        case BoardLink::Heard::failed:
            return NextBoardEnd::lineFailed;
        case BoardLink::Heard::answer:
            lastHeard = now;
            if (!told && now - start >= stillAnswering_) {
                told = true;
                link.boardStillAnswers(board);
            }
            break;
        case BoardLink::Heard::silence:
            // lastHeard starts at the wait's start, so a line that is silent from the first window
            // is ready after one silence span.
            if (now - lastHeard >= silence_)
                return NextBoardEnd::ready;
            break;
        }
    }
}

} // namespace sorbel
