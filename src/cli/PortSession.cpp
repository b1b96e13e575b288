// One port of sorbel-cli: the worker host that prints, records and decides the result.
#include "cli/PortSession.h"

#include "loader/SilenceWait.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace sorbel::cli {

namespace {

// Lines that tell the operator what to do next begin with this; the rest report what
// happened.
constexpr std::string_view promptIndent = "    ";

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
    : portName_(std::move(portName)), settings_(std::move(settings)), options_(options),
      console_(console), wake_(std::move(wake)) {
    bar_.label = portName_;
    bar_.timeoutSeconds = options_.timeoutSeconds;
    setDownloadPath(settings_.hexFile);
    DownloadSettings forWorker = settings_;
    forWorker.port = portName_;
    worker_ = std::make_unique<SerialThread>(*this, port_, [forWorker] { return forWorker; });
    BoardLine line;
    line.repeat = options_.repeat;
    line.count = options_.count;
    line.runAfterJob = options_.run;
    line.identificationLimit =
        std::chrono::milliseconds(static_cast<std::int64_t>(options_.timeoutSeconds * 1000 + 0.5));
    if (options_.repeat) {
        if (options_.next == NextBoard::enter) {
            enterWait_ = std::make_shared<EnterWait>();
            line.policy = enterWait_;
            line.waitBeforeFirst = options_.goBeforeFirst;
        } else {
            line.policy = std::make_shared<SilenceWait>();
        }
        if (LineGate* gate = options_.gate) {
            line.policy->setGate([gate](int /*board*/) { return gate->mayBeginBoard(); });
        }
    }
    worker_->setBoardLine(line);
}

PortSession::~PortSession() {
    // The worker may be inside one of this session's calls; it ends before anything goes.
    worker_.reset();
}

void PortSession::emit(const RunEvent& event) const {
    if (options_.events != nullptr) {
        options_.events->emit(event);
    }
}

void PortSession::start() {
    {
        std::lock_guard lock(mutex_);
        stage_ = options_.repeat ? Stage::line : Stage::download;
        started_ = Clock::now();
        bar_.phase = BarPhase::waiting;
        bar_.phaseStart = started_;
        // None in quiet mode: the Console has no bars then.
        barIndex_ = console_.addBar(bar_);
    }
    worker_->startDownload();
}

bool PortSession::poll(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    switch (stage_) {
    case Stage::idle:
        return false;
    case Stage::finished:
        return true;
    case Stage::download:
        if (connectionEnd_) {
            finishLocked(downloadResultLocked(), now);
            return true;
        }
        break;
    case Stage::line:
        if (connectionEnd_) {
            finishLocked(lineResultLocked(), now);
            return true;
        }
        break;
    }
    return false;
}

std::optional<session::BoardEnd> PortSession::interrupt() {
    {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::finished) {
            return std::nullopt;
        }
    }
    worker_->stop();
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Between boards of a line nothing was cut short: the boards done tell the result.
    const bool cut = stage_ != Stage::line || inBoard_;
    std::optional<session::BoardEnd> record;
    if (cut && stage_ != Stage::finished) {
        record = session::BoardEnd{};
        record->board = board_;
        record->result = session::PortResult::interrupted;
        record->summary = progress_;
        const auto from = stage_ == Stage::line ? boardStart_ : started_;
        record->seconds = std::chrono::duration<double>(now - from).count();
    }
    finishLocked(cut ? session::PortResult::interrupted : lineResultLocked(), now);
    return record;
}

bool PortSession::wantsGo() const {
    std::lock_guard lock(mutex_);
    return goWanted_ && stage_ == Stage::line;
}

Clock::time_point PortSession::goWantedSince() const {
    std::lock_guard lock(mutex_);
    return goWantedSince_;
}

void PortSession::go() {
    {
        std::lock_guard lock(mutex_);
        if (!goWanted_ || !enterWait_) {
            return;
        }
        goWanted_ = false;
    }
    enterWait_->go();
}

void PortSession::endLine() {
    {
        std::lock_guard lock(mutex_);
        goWanted_ = false;
    }
    worker_->endLine();
}

bool PortSession::inBoard() const {
    std::lock_guard lock(mutex_);
    return stage_ == Stage::line ? inBoard_ : stage_ != Stage::finished && stage_ != Stage::idle;
}

int PortSession::boardsOk() const {
    std::lock_guard lock(mutex_);
    return boardsOk_;
}

int PortSession::boardsFailed() const {
    std::lock_guard lock(mutex_);
    return boardsFailed_;
}

int PortSession::board() const {
    std::lock_guard lock(mutex_);
    return board_;
}

session::PortResult PortSession::lineResultLocked() const {
    if (connectionEnd_ == ConnectionEnd::portNotOpened) {
        return session::PortResult::portError;
    }
    if (connectionEnd_ == ConnectionEnd::readFailed && session::exitStatusOf(worst_) < 3) {
        return session::PortResult::lineLost;
    }
    return worst_;
}

// The end of a board of a line: counted, then handed to onBoard before the worker goes on.
void PortSession::endBoard(session::PortResult result) {
    session::BoardEnd record;
    {
        std::lock_guard lock(mutex_);
        record.board = board_;
        record.result = result;
        record.summary = progress_;
        record.seconds =
            inBoard_ ? std::chrono::duration<double>(Clock::now() - boardStart_).count() : 0.0;
        inBoard_ = false;
        identified_ = false;
        jobSummary_.reset();
        progress_ = JobSummary{};
        if (result == session::PortResult::ok) {
            ++boardsOk_;
        } else {
            ++boardsFailed_;
        }
        if (session::exitStatusOf(result) > session::exitStatusOf(worst_)) {
            worst_ = result;
        }
        setPhaseLocked(BarPhase::waiting);
    }
    if (options_.onBoard && !options_.onBoard(portName_, record)) {
        worker_->endLine();
    }
    wake_();
}

void PortSession::boardWaiting(int board, BoardWait wait) {
    {
        std::lock_guard lock(mutex_);
        board_ = board;
        if (wait == BoardWait::go) {
            goWanted_ = true;
            goWantedSince_ = Clock::now();
        }
        bar_.phaseStart = Clock::now();
    }
    wake_();
}

void PortSession::identificationTimedOut(int /*board*/) {
    if (options_.repeat) {
        endBoard(session::PortResult::noAnswer);
        return;
    }
    bool wrongId = false;
    {
        std::lock_guard lock(mutex_);
        wrongId = wrongIdSeen_;
    }
    const std::string where = options_.prefixLines ? "" : " on " + portName_;
    const std::string within = " within " + secondsText(options_.timeoutSeconds) + " s";
    if (wrongId) {
        emit(MessageEvent{portName_, "No answer from the target" + where + within +
                                         ": it sent text that is not the loader's "
                                         "identification; check the baud rate and that the "
                                         "board was reset into its loader."});
    } else {
        emit(MessageEvent{portName_, "No answer from the target" + where + within +
                                         ": check the cable and the baud rate, and reset the "
                                         "board into its loader."});
    }
}

void PortSession::boardStillAnswers(int /*board*/) {
    showMessage("the board still answers; take it away, or use --next=enter");
}

bool PortSession::finished() const {
    std::lock_guard lock(mutex_);
    return stage_ == Stage::finished;
}

session::PortResult PortSession::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

JobSummary PortSession::summary() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

std::uint64_t PortSession::bytesWritten() const {
    std::lock_guard lock(mutex_);
    return progress_.bytesWritten;
}

double PortSession::seconds() const {
    std::lock_guard lock(mutex_);
    const auto end = stage_ == Stage::finished ? ended_ : Clock::now();
    return stage_ == Stage::idle ? 0.0 : std::chrono::duration<double>(end - started_).count();
}

void PortSession::addStatusLine(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        if (!text.starts_with(promptIndent)) {
            closingLine_ = text;
        }
    }
    emit(StatusEvent{portName_, text});
    wake_();
}

void PortSession::emitClosingLine() {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        line.swap(closingLine_);
    }
    if (!line.empty()) {
        emit(StatusEvent{portName_, line, true});
    }
}

// The bar follows passStarted and passProgress, which count exact data bytes.
void PortSession::setProgressRange(int /*upper*/) {}

void PortSession::setProgressPos(int /*position*/) {}

void PortSession::enableButton(int /*id*/, bool /*enabled*/) {}

void PortSession::showMessage(const std::string& text) {
    emit(MessageEvent{portName_, text});
    wake_();
}

void PortSession::portOpened() {
    {
        std::lock_guard lock(mutex_);
        closingLine_.clear();
    }
    wake_();
}

std::optional<ByteOverlay> PortSession::boardOverlay(int board) {
    if (!options_.overlayFor) {
        return ByteOverlay{};
    }
    std::optional<ByteOverlay> overlay = options_.overlayFor(portName_, board);
    if (!overlay) {
        std::lock_guard lock(mutex_);
        // Nothing was done to the board: no board ends, none is cut short.
        inBoard_ = false;
        notStarted_ = true;
    }
    return overlay;
}

void PortSession::overlaySent() {
    if (options_.overlaySent) {
        options_.overlaySent(portName_);
    }
}

void PortSession::identificationReceived(bool matched) {
    {
        std::lock_guard lock(mutex_);
        if (matched) {
            identified_ = true;
            inBoard_ = true;
            boardStart_ = Clock::now();
        } else {
            wrongIdSeen_ = true;
        }
        closingLine_.clear();
    }
    wake_();
}

void PortSession::passStarted(JobPass pass, std::uint64_t totalBytes) {
    {
        std::lock_guard lock(mutex_);
        closingLine_.clear();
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

void PortSession::passProgress(JobPass pass, std::uint64_t doneBytes, std::uint64_t totalBytes) {
    emit(ProgressEvent{portName_, pass, doneBytes, totalBytes});
    std::lock_guard lock(mutex_);
    if (pass == JobPass::write) {
        progress_.bytesWritten = doneBytes;
    } else if (pass == JobPass::verify) {
        progress_.bytesVerified = doneBytes;
    }
    progress_.dataBytes = totalBytes;
    bar_.position = barCount(doneBytes);
    bar_.total = barCount(totalBytes);
    updateBarLocked();
}

void PortSession::jobEnded(const JobSummary& summary) {
    session::PortResult boardResult = session::PortResult::pending;
    {
        std::lock_guard lock(mutex_);
        jobSummary_ = summary;
        progress_ = summary;
        if (stage_ == Stage::line && !(summary.result == JobResult::complete && options_.run)) {
            boardResult = downloadResultLocked();
        }
    }
    emitClosingLine();
    if (boardResult != session::PortResult::pending) {
        endBoard(boardResult);
    }
    wake_();
}

void PortSession::connectionEnded(ConnectionEnd end) {
    bool boardCut = false;
    {
        std::lock_guard lock(mutex_);
        // A line whose port failed: the board under way (or the first, which never came) ends
        // with the port's failure.
        boardCut = stage_ == Stage::line && (end == ConnectionEnd::portNotOpened ||
                                             (end == ConnectionEnd::readFailed && inBoard_));
    }
    if (boardCut) {
        endBoard(end == ConnectionEnd::portNotOpened ? session::PortResult::portError
                                                     : session::PortResult::lineLost);
    }
    {
        std::lock_guard lock(mutex_);
        connectionEnd_ = end;
        closingLine_.clear();
    }
    wake_();
}

void PortSession::runEnded(RunEnd end) {
    emitClosingLine();
    bool line = false;
    {
        std::lock_guard lock(mutex_);
        runEnd_ = end;
        line = stage_ == Stage::line;
    }
    if (line) {
        endBoard(end == RunEnd::running ? session::PortResult::ok : session::PortResult::runFailed);
    }
    wake_();
}

session::PortResult PortSession::downloadResultLocked() const {
    switch (connectionEnd_.value_or(stage_ == Stage::line ? ConnectionEnd::jobEnded
                                                          : ConnectionEnd::readFailed)) {
    case ConnectionEnd::portNotOpened:
        return session::PortResult::portError;
    case ConnectionEnd::readFailed:
        return session::PortResult::lineLost;
    case ConnectionEnd::noAnswer:
        return session::PortResult::noAnswer;
    case ConnectionEnd::jobEnded:
    case ConnectionEnd::lineEnded:
        break;
    }
    if (!jobSummary_) {
        return notStarted_ ? session::PortResult::notStarted : session::PortResult::lineLost;
    }
    const session::PortResult job = session::jobResult(*jobSummary_);
    if (job == session::PortResult::ok && stage_ == Stage::download && options_.run) {
        return runEnd_ == RunEnd::running ? session::PortResult::ok
                                          : session::PortResult::runFailed;
    }
    return job;
}

void PortSession::finishLocked(session::PortResult result, Clock::time_point now) {
    if (stage_ == Stage::finished) {
        return;
    }
    stage_ = Stage::finished;
    result_ = result;
    ended_ = now;
    bar_.note = session::describeResult(result);
    setPhaseLocked(result == session::PortResult::ok ? BarPhase::done : BarPhase::failed);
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
