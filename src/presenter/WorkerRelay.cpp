/*
 * Carries each worker report to the view's thread through the derived view's hooks and hands it to
 * the presenter. Progress positions skip the waiting calls: the newest is kept in progressLatest_,
 * and progressPending_ allows one posted draw or running frame at a time. Each waiting call that
 * follows first draws any pending position.
 */
#include "presenter/WorkerRelay.h"

#include <algorithm>

namespace sorbel::presenter {

void WorkerRelay::addStatusLine(const std::string& text) {
    callOnView([this, text] {
        drawLatestProgress();
        presenter_->statusLine(text);
    });
}

void WorkerRelay::setProgressRange(int upper) {
    callOnView([this, upper] {
        drawLatestProgress();
        // The low 16 bits are kept, then 1 is the floor: 0x12345 gives 0x2345, and 0 or 0x10000
        // gives 1.
        drawProgressRange(std::max(upper & 0xFFFF, 1));
    });
}

void WorkerRelay::setProgressPos(int position) {
    // Stored before anything else, so a running frame or a later waiting call still finds this
    // position.
    progressLatest_.store(position);
    if (onViewThread()) {
        drawProgress(position);
        return;
    }
    // Already true means a posted call or a running frame will draw the newest later, so this call
    // adds nothing.
    if (progressPending_.exchange(true))
        return;
    postOnView([this] {
        drawProgress(progressLatest_.load());
        // progressPending_ stays true through the frame, so positions arriving meanwhile are only
        // stored until progressFrameEnded.
        startProgressFrame();
    });
}

void WorkerRelay::progressFrameEnded() {
    // Cleared before the read, so that a position stored after the read posts anew.
    progressPending_.store(false);
    drawProgress(progressLatest_.load());
}

void WorkerRelay::drawLatestProgress() {
    // With nothing pending, the newest position has already been drawn.
    if (progressPending_.load())
        drawProgress(progressLatest_.load());
}

void WorkerRelay::enableButton(int id, bool enabled) {
    callOnView([this, id, enabled] {
        drawLatestProgress();
        presenter_->workerButton(id, enabled);
    });
}

void WorkerRelay::showMessage(const std::string& text) {
    callOnView([this, text] {
        drawLatestProgress();
        showWorkerBox(text);
    });
}

void WorkerRelay::resetRefused(const std::string& reason) {
    addStatusLine(resetRefusedLine(reason));
}

void WorkerRelay::portOpened() {
    callOnView([this] { presenter_->portOpened(); });
}

void WorkerRelay::identificationReceived(bool matched) {
    // A non-matching identification reaches no one.
    if (matched)
        callOnView([this] { presenter_->identificationReceived(true); });
}

void WorkerRelay::commandFailed(const CommandFailure& failure) {
    callOnView([this, failure] {
        drawLatestProgress();
        presenter_->commandFailed(failure);
    });
}

void WorkerRelay::jobEnded(const JobSummary& summary) {
    callOnView([this, summary] { presenter_->jobEnded(summary); });
}

void WorkerRelay::numbersNews(session::NumbersNews news, const std::string& detail) {
    // Box first, then line, each skipped when its text is empty.
    const NumbersTexts texts = numbersTexts(news, detail);
    if (!texts.box.empty())
        showMessage(texts.box);
    if (!texts.line.empty())
        addStatusLine(texts.line);
}

void WorkerRelay::connectionEnded(ConnectionEnd end) {
    callOnView([this, end] { presenter_->connectionEnded(end); });
}

void WorkerRelay::runEnded(RunEnd) {
    callOnView([this] { presenter_->runEnded(); });
}

} // namespace sorbel::presenter
