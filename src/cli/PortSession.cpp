// One port of sorbel-cli: its board session, and the bar and records it makes of the session's
// reports.
#include "cli/PortSession.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace sorbel::cli {

namespace {

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::int64_t barCount(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
}

} // namespace

PortSession::PortSession(std::string portName, DownloadSettings settings, SessionOptions options,
                         Console& console, std::function<void()> wake)
    : portName_(std::move(portName)), options_(std::move(options)), console_(console),
      wake_(std::move(wake)) {
    bar_.label = portName_;
    bar_.timeoutSeconds = options_.timeoutSeconds;
    session::BoardSession::Options o;
    o.portName = portName_;
    o.run = options_.run;
    o.timeoutSeconds = options_.timeoutSeconds;
    o.repeat = options_.repeat;
    o.count = options_.count;
    o.next = options_.next;
    o.goBeforeFirst = options_.goBeforeFirst;
    if (LineGate* gate = options_.gate) {
        o.mayBeginBoard = [gate] { return gate->mayBeginBoard(); };
    }
    o.fileDigest = options_.fileDigest;
    o.interruptSignal = options_.interruptSignal;
    o.events = options_.events;
    session_ = std::make_unique<session::BoardSession>([settings] { return settings; }, o, *this);
    session_->setNumbers(options_.numbers);
}

PortSession::~PortSession() {
    // The worker may be inside one of this port's calls; it ends before anything goes.
    session_.reset();
}

void PortSession::emit(const session::RunEvent& event) const {
    if (options_.events != nullptr) {
        options_.events->publish(event);
    }
}

void PortSession::start() {
    {
        std::lock_guard lock(mutex_);
        bar_.phase = BarPhase::waiting;
        bar_.phaseStart = Clock::now();
        // None in quiet mode: the Console has no bars then.
        barIndex_ = console_.addBar(bar_);
    }
    session_->startDownload();
}

bool PortSession::poll(Clock::time_point now) {
    const bool wasFinished = session_->finished();
    const bool done = session_->poll(now);
    if (done && !wasFinished) {
        std::lock_guard lock(mutex_);
        const session::PortResult result = session_->result();
        bar_.note = session::describeResult(result);
        setPhaseLocked(result == session::PortResult::ok ? BarPhase::done : BarPhase::failed);
    }
    return done;
}

std::optional<session::BoardEnd> PortSession::interrupt(int signal) {
    const bool wasFinished = session_->finished();
    std::optional<session::BoardEnd> cut = session_->interrupt(signal);
    if (!wasFinished) {
        std::lock_guard lock(mutex_);
        const session::PortResult result = session_->result();
        bar_.note = session::describeResult(result);
        setPhaseLocked(result == session::PortResult::ok ? BarPhase::done : BarPhase::failed);
    }
    return cut;
}

void PortSession::boardEnded(const session::BoardResultEvent& event) {
    {
        std::lock_guard lock(mutex_);
        setPhaseLocked(BarPhase::waiting);
    }
    if (options_.onBoard && !options_.onBoard(event)) {
        session_->endLine();
    }
    wake_();
}

void PortSession::numbersNews(session::NumbersNews news, const std::string& detail) {
    if (options_.onNumbers) {
        options_.onNumbers(news, detail);
    }
    wake_();
}

void PortSession::boardWaiting(int /*board*/, BoardWait /*wait*/) {
    {
        std::lock_guard lock(mutex_);
        bar_.phaseStart = Clock::now();
    }
    wake_();
}

void PortSession::boardNotIdentified(int /*board*/, bool wrongTextSeen) {
    if (options_.repeat) {
        return; // the line goes on to its next board; the board's record tells it
    }
    const std::string where = options_.prefixLines ? "" : " on " + portName_;
    const std::string within = " within " + secondsText(options_.timeoutSeconds) + " s";
    if (wrongTextSeen) {
        emit(session::MessageEvent{portName_, "No answer from the target" + where + within +
                                                  ": it sent text that is not the loader's "
                                                  "identification; check the baud rate and that "
                                                  "the board was reset into its loader."});
    } else {
        emit(session::MessageEvent{portName_, "No answer from the target" + where + within +
                                                  ": check the cable and the baud rate, and reset "
                                                  "the board into its loader."});
    }
}

void PortSession::boardStillAnswers(int /*board*/) {
    emit(session::MessageEvent{portName_,
                               "the board still answers; take it away, or use --next=enter"});
    wake_();
}

// The session publishes the lines, boxes, progress and boards; the port draws its bar and
// wakes the run's loop.
void PortSession::addStatusLine(const std::string& /*text*/) {
    wake_();
}

// The bar follows passStarted and passProgress, which count exact data bytes.
void PortSession::setProgressRange(int /*upper*/) {}

void PortSession::setProgressPos(int /*position*/) {}

void PortSession::enableButton(int /*id*/, bool /*enabled*/) {}

void PortSession::showMessage(const std::string& /*text*/) {
    wake_();
}

// A note of sorbel-cli: the reset went on with its waits.
void PortSession::resetRefused(const std::string& reason) {
    emit(session::MessageEvent{portName_, resetErrorText(reason)});
    wake_();
}

void PortSession::portOpened() {
    wake_();
}

void PortSession::identificationReceived(bool /*matched*/) {
    wake_();
}

void PortSession::passStarted(JobPass pass, std::uint64_t totalBytes) {
    {
        std::lock_guard lock(mutex_);
        switch (pass) {
        case JobPass::massErase:
        case JobPass::pageErase:
            setPhaseLocked(BarPhase::erasing);
            break;
        case JobPass::write:
            setPhaseLocked(BarPhase::writing, barCount(totalBytes));
            break;
        case JobPass::verify:
            setPhaseLocked(BarPhase::verifying, barCount(totalBytes));
            break;
        }
    }
    wake_();
}

void PortSession::passProgress(JobPass /*pass*/, std::uint64_t doneBytes,
                               std::uint64_t totalBytes) {
    std::lock_guard lock(mutex_);
    bar_.position = barCount(doneBytes);
    bar_.total = barCount(totalBytes);
    updateBarLocked();
}

void PortSession::jobEnded(const JobSummary& /*summary*/) {
    wake_();
}

void PortSession::connectionEnded(ConnectionEnd /*end*/) {
    wake_();
}

void PortSession::runEnded(RunEnd /*end*/) {
    wake_();
}

void PortSession::setPhaseLocked(BarPhase phase, std::int64_t total) {
    bar_.phase = phase;
    bar_.phaseStart = Clock::now();
    bar_.position = 0;
    bar_.total = total;
    updateBarLocked();
}

void PortSession::updateBarLocked() {
    if (barIndex_ >= 0) {
        console_.updateBar(barIndex_, bar_);
    }
}

} // namespace sorbel::cli
