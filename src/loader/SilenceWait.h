// SilenceWait: the next board after the line has been silent. The board just done answers the
// wake byte until it is taken away (after Run it runs its program and is silent at once), so
// the next board is looked for only once the line has been silent for `silence` (no byte at
// all): the board just done is never taken for the next one.
//
//  waitKind(): BoardWait::silence
//  awaitBoard(link, board, stop): blocks until the line has been silent for `silence`
//
// A LinePolicy (LinePolicy.h).
#pragma once

#include "loader/LinePolicy.h"

#include <chrono>

namespace sorbel {

// Silence that tells the board just done has gone.
inline constexpr std::chrono::milliseconds boardSilence{1000};
// Answers for this long after a board: the operator is told, once, to take it away.
inline constexpr std::chrono::milliseconds boardStillAnswering{10000};

class SilenceWait final : public LinePolicy {
public:
    explicit SilenceWait(std::chrono::milliseconds silence = boardSilence,
                         std::chrono::milliseconds stillAnswering = boardStillAnswering)
        : silence_(silence), stillAnswering_(stillAnswering) {}

    BoardWait waitKind() const override { return BoardWait::silence; }
    // Listens window after window; when the line has kept answering for `stillAnswering` from the
    // start of the wait it makes the report boardStillAnswers once, and goes on waiting.
    NextBoardEnd awaitBoard(BoardLink& link, int board, std::stop_token stop) override;

private:
    const std::chrono::milliseconds silence_;
    const std::chrono::milliseconds stillAnswering_;
};

} // namespace sorbel
