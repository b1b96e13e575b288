// WorkerRelay: the worker's reports carried to the window's thread and handed to the
// presenter, written once for every view. A view derives from it and supplies its way of
// reaching its own thread (Qt's queued call, the Win32 message post) and the bar and box it
// draws; it keeps no rule of its own about the worker's calls.
//
// Contract:
//  - As the window's board session's observer (SessionObserver, any thread): status lines,
//    button states, the progress range, the typed reports and boxes are carried to the view's
//    thread in order through callOnView(), and the worker waits until each took effect (or
//    until the view's gate was closed). A reset step the port refused is a status line
//    (resetRefusedLine), not a box: the reset went on. What the serial store says of a board
//    (numbersNews) is its box and line (numbersTexts), carried the same way.
//  - setProgressPos returns at once, the one progress rule of every view: the newest position
//    is stored; on the view's thread it is drawn at once; from another thread one call is
//    posted while none is pending, which draws the newest and starts the view's frame
//    (startProgressFrame, progressFrame long); when the frame ends (progressFrameEnded, on the
//    view's thread) the newest is drawn and the next position may post again. Positions in
//    between may never be drawn; one stored before any later waiting call is drawn before
//    that call takes effect. setProgressRange keeps the low 16 bits (0 is an empty bar, never
//    a busy one).
//  - attachPresenter(presenter): once, in the view's constructor, before the worker runs.
//  - The hooks (view's thread unless said): onViewThread() (any thread), callOnView(fn) (any
//    thread: runs fn on the view's thread and waits; false when the gate is closed),
//    postOnView(fn) (any thread: runs fn there later), startProgressFrame(),
//    drawProgressRange(maximum) (the position kept, moved to the nearer end if outside),
//    drawProgress(position) (clamped to the range), showWorkerBox(text) (a warning with OK,
//    modal, returning when it is closed).
#pragma once

#include "presenter/DownloadPresenter.h"
#include "presenter/SerialNumbers.h"
#include "presenter/StatusTexts.h"
#include "session/SessionObserver.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace sorbel::presenter {

// How long a view shows one progress position before the next may come (a display frame).
inline constexpr std::chrono::milliseconds progressFrame{16};

class WorkerRelay : public session::SessionObserver {
public:
    void addStatusLine(const std::string& text) override;
    void setProgressRange(int upper) override;
    void setProgressPos(int position) override;
    void enableButton(int id, bool enabled) override;
    void showMessage(const std::string& text) override;
    // A line, not a box: the reset went on.
    void resetRefused(const std::string& reason) override;
    void portOpened() override;
    void identificationReceived(bool matched) override;
    void commandFailed(const CommandFailure& failure) override;
    void jobEnded(const JobSummary& summary) override;
    void numbersNews(session::NumbersNews news, const std::string& detail) override;
    void connectionEnded(ConnectionEnd end) override;
    void runEnded(RunEnd end) override;

protected:
    void attachPresenter(DownloadPresenter& presenter) { presenter_ = &presenter; }
    // The view's frame ended: the newest position is drawn.
    void progressFrameEnded();

    virtual bool onViewThread() const = 0;
    virtual bool callOnView(std::function<void()> fn) = 0;
    virtual void postOnView(std::function<void()> fn) = 0;
    virtual void startProgressFrame() = 0;
    virtual void drawProgressRange(int maximum) = 0;
    virtual void drawProgress(int position) = 0;
    virtual void showWorkerBox(const std::string& text) = 0;

private:
    // Before any call the worker waits for: the position it set before that call is drawn.
    void drawLatestProgress();

    DownloadPresenter* presenter_ = nullptr;
    // The worker's newest position, and whether one waits to be drawn (a call is posted or
    // the frame runs).
    std::atomic<int> progressLatest_{0};
    std::atomic<bool> progressPending_{false};
};

} // namespace sorbel::presenter
