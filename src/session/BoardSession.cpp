// One port's boards: the worker's host that decides each board's end and result.
#include "session/BoardSession.h"

#include "loader/SilenceWait.h"

#include <string_view>

namespace sorbel::session {

namespace {

// Lines that tell the operator what to do next begin with this; the rest report what
// happened.
constexpr std::string_view promptIndent = "    ";

} // namespace

// When the options name a port, the settings source is wrapped so that every snapshot the worker
// takes carries that name in place of settings.port.
BoardSession::BoardSession(std::function<DownloadSettings()> settings, Options options,
                           SessionObserver& observer, SerialPort* port)
    : options_(std::move(options)), observer_(observer) {
    // With no port given the session owns one; ownPort_ is declared before worker_, so the worker
    // is destroyed before the port it uses.
    if (port == nullptr) {
        ownPort_ = std::make_unique<SerialPort>();
        port = ownPort_.get();
    }
    SerialThread::SettingsSource source = std::move(settings);
    if (!options_.portName.empty()) {
        // The wrapper holds a copy of the original source and calls it afresh each time, so later
        // changes to the settings still reach the worker.
        source = [source, name = options_.portName] {
            DownloadSettings snapshot = source();
            snapshot.port = name;
            return snapshot;
        };
    }
    settings_ = source;
    // The file named in board rows (downloadPath) comes from one snapshot taken here.
    setDownloadPath(source().hexFile);
    worker_ = std::make_unique<SerialThread>(*this, *port, source);
    BoardLine line;
    line.repeat = options_.repeat;
    line.count = options_.count;
    line.runAfterJob = options_.run;
    // Adding 0.5 before truncating rounds to the nearest millisecond for non-negative limits: 2.5
    // s gives 2500.5, so 2500 ms; 0.0004 s gives 0.9, so 0 ms.
    line.identificationLimit =
        std::chrono::milliseconds(static_cast<std::int64_t>(options_.timeoutSeconds * 1000 + 0.5));
    // Only a line gets a policy; with repeat set both branches assign one, so the setGate call
    // below always has a policy to use.
    if (options_.repeat) {
        if (options_.next == NextBoard::enter) {
            enterWait_ = std::make_shared<EnterWait>();
            line.policy = enterWait_;
            line.waitBeforeFirst = options_.goBeforeFirst;
        } else {
            line.policy = std::make_shared<SilenceWait>();
        }
        if (options_.mayBeginBoard) {
            // The gate ignores the board number and asks the caller's function before each board.
            line.policy->setGate([gate = options_.mayBeginBoard](int /*board*/) { return gate(); });
        }
    }
    worker_->setBoardLine(line);
}

BoardSession::~BoardSession() {
    // The worker may be inside one of this session's calls; it ends before anything goes.
    worker_.reset();
}

std::string BoardSession::currentPort() const {
    return options_.portName.empty() ? settings_().port : options_.portName;
}

void BoardSession::startDownload() {
    {
        std::lock_guard lock(mutex_);
        // Every per-start field is reset under the lock before the worker resumes, so callbacks
        // for the new start never see the previous start's counts, board or result.
        stage_ = lineLike() ? Stage::line : Stage::download;
        started_ = Clock::now();
        result_ = PortResult::pending;
        connectionEnd_.reset();
        jobSummary_.reset();
        runEnd_.reset();
        progress_ = JobSummary{};
        wrongIdSeen_ = false;
        notStarted_ = false;
        board_ = 1;
        inBoard_ = false;
        numberBegun_ = false;
        boardsOk_ = 0;
        boardsFailed_ = 0;
        worst_ = PortResult::ok;
    }
    // Called after the lock is released, since the worker's host calls take mutex_ themselves.
    worker_->startDownload();
}

void BoardSession::requestRun() {
    // The flag is set before the worker resumes, so the woken worker sees the request.
    controlFlags.runRequested.set(1);
    worker_->resume();
}

void BoardSession::stopWaiting() {
    worker_->stopWaiting();
}

void BoardSession::setNumbers(std::shared_ptr<store::BoardNumbers> numbers) {
    std::lock_guard lock(mutex_);
    numbers_ = std::move(numbers);
}

std::shared_ptr<store::BoardNumbers> BoardSession::numbers() const {
    std::lock_guard lock(mutex_);
    return numbers_;
}

// Idle gives false and finished gives true; a started session finishes here, at time now, only
// once the worker has reported how its connection ended.
bool BoardSession::poll(Clock::time_point now) {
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

std::optional<BoardEnd> BoardSession::interrupt(int signal) {
    {
        std::lock_guard lock(mutex_);
        // An idle or finished session is just marked finished; there is no board to cut short and
        // the worker is left alone.
        if (stage_ == Stage::finished || stage_ == Stage::idle) {
            stage_ = Stage::finished;
            return std::nullopt;
        }
    }
    if (const auto store = numbers()) {
        // A board waiting for its number gets its answer at once.
        store->stop();
    }
    // Outside the lock: stopping waits for the worker, whose calls into the session take mutex_.
    worker_->stop();
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Between boards of a line nothing was cut short: the boards done tell the result. The
    // window keeps a record only of a board that had its number.
    const bool cut =
        (stage_ != Stage::line || inBoard_) && (!options_.onlyNumberedRows || numberBegun_);
    std::optional<BoardEnd> end;
    // The stage is checked again because the lock was released while the worker stopped.
    if (cut && stage_ != Stage::finished) {
        end = BoardEnd{};
        end->board = board_;
        end->result = PortResult::interrupted;
        end->summary = progress_;
        end->signal = signal;
        // A line board is timed from its identification, a single download from Start.
        const auto from = stage_ == Stage::line ? boardStart_ : started_;
        end->seconds = std::chrono::duration<double>(now - from).count();
    }
    finishLocked(cut ? PortResult::interrupted : lineResultLocked(), now);
    return end;
}

bool BoardSession::wantsGo() const {
    std::lock_guard lock(mutex_);
    // Only a line can want a go; the flag alone may outlast the line.
    return goWanted_ && stage_ == Stage::line;
}

BoardSession::Clock::time_point BoardSession::goWantedSince() const {
    std::lock_guard lock(mutex_);
    return goWantedSince_;
}

void BoardSession::go() {
    {
        std::lock_guard lock(mutex_);
        // A go nobody asked for, or one without an Enter wait, is ignored; clearing the flag makes
        // a second go before the next wait a no-op.
        if (!goWanted_ || !enterWait_) {
            return;
        }
        goWanted_ = false;
    }
    enterWait_->go();
}

void BoardSession::endLine() {
    {
        std::lock_guard lock(mutex_);
        // Clearing the flag stops wantsGo from prompting once the line is ending.
        goWanted_ = false;
    }
    worker_->endLine();
}

bool BoardSession::inBoard() const {
    std::lock_guard lock(mutex_);
    // Off a line, any started and unfinished session counts as in a board.
    return stage_ == Stage::line ? inBoard_ : stage_ != Stage::finished && stage_ != Stage::idle;
}

int BoardSession::boardsOk() const {
    std::lock_guard lock(mutex_);
    return boardsOk_;
}

int BoardSession::boardsFailed() const {
    std::lock_guard lock(mutex_);
    return boardsFailed_;
}

int BoardSession::board() const {
    std::lock_guard lock(mutex_);
    return board_;
}

bool BoardSession::finished() const {
    std::lock_guard lock(mutex_);
    return stage_ == Stage::finished;
}

PortResult BoardSession::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

JobSummary BoardSession::summary() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

double BoardSession::seconds() const {
    std::lock_guard lock(mutex_);
    // A running session is timed up to now, a finished one up to ended_; an idle one reads 0.
    const auto end = stage_ == Stage::finished ? ended_ : Clock::now();
    return stage_ == Stage::idle ? 0.0 : std::chrono::duration<double>(end - started_).count();
}

// Called by endBoard on the worker's thread for a line's boards, or by the controlling thread for
// a single or interrupted board; without a store the event has serialRun false and storeWritten
// left true.
BoardResultEvent BoardSession::record(BoardEnd end) {
    const std::string port = currentPort();
    BoardResultEvent event;
    event.port = port;
    event.board = end.board;
    event.result = end.result;
    event.exitStatus = end.exitStatus();
    event.summary = end.summary;
    event.seconds = end.seconds;
    if (const auto store = numbers()) {
        // With no digest function the row's digest is empty.
        const std::string digest = options_.fileDigest ? options_.fileDigest() : std::string();
        const store::BoardNumbers::Finish finish =
            store->finish(port, end.row(port, downloadPath(), digest));
        event.serialRun = true;
        event.serial = finish.number;
        event.serialState = finish.state;
        event.label = finish.label;
        event.station = store->plan().station;
        event.operatorName = store->plan().operatorName;
        event.order = store->plan().order;
        event.storeWritten = finish.written;
        event.storeError = finish.error;
    }
    return event;
}

PortResult BoardSession::lineResultLocked() const {
    // A port that never opened outranks every board result.
    if (connectionEnd_ == ConnectionEnd::portNotOpened) {
        return PortResult::portError;
    }
    // A lost line overrides the boards only while the worst board's exit status is below 3; a
    // worse board result stands.
    if (connectionEnd_ == ConnectionEnd::readFailed && exitStatusOf(worst_) < 3) {
        return PortResult::lineLost;
    }
    if (options_.recordAtJobEnd && !options_.repeat) {
        // One board a Start: what it came to, or how its connection ended without one.
        if (boardsOk_ + boardsFailed_ == 0) {
            // The window's single board ended before any board was counted: refused its number, or
            // judged from how the connection ended.
            return notStarted_ ? PortResult::notStarted : downloadResultLocked();
        }
    }
    // worst_ starts as ok, so a line that ended with no board counted reads ok.
    return worst_;
}

// A board's end on a line: counted, recorded, and told before the worker goes on.
void BoardSession::endBoard(PortResult result) {
    // The board's figures are taken and its state reset under the lock, while recording happens
    // after release because record() calls numbers() and currentPort(), which lock mutex_.
    BoardEnd end;
    bool numbered = false;
    {
        std::lock_guard lock(mutex_);
        end.board = board_;
        end.result = result;
        end.summary = progress_;
        end.seconds =
            inBoard_ ? std::chrono::duration<double>(Clock::now() - boardStart_).count() : 0.0;
        numbered = numberBegun_;
        inBoard_ = false;
        numberBegun_ = false;
        jobSummary_.reset();
        progress_ = JobSummary{};
        if (result == PortResult::ok) {
            ++boardsOk_;
        } else {
            ++boardsFailed_;
        }
        // worst_ keeps the result with the highest exit status; a tie keeps the earlier one.
        if (exitStatusOf(result) > exitStatusOf(worst_)) {
            worst_ = result;
        }
    }
    // Such a board is still counted in boardsOk_ or boardsFailed_, but gets no record, event or
    // row.
    if (options_.onlyNumberedRows && !numbered) {
        return;
    }
    end.signal = options_.interruptSignal ? options_.interruptSignal() : 0;
    const BoardResultEvent event = record(end);
    publish(event);
    observer_.boardEnded(event);
    if (!event.storeWritten) {
        // The board's record went out, but the store did not take its row; the observer hears why.
        observer_.numbersNews(NumbersNews::rowNotWritten, event.storeError);
    }
}

void BoardSession::boardWaiting(int board, BoardWait wait) {
    {
        std::lock_guard lock(mutex_);
        board_ = board;
        // goWantedSince_ orders the prompts of several ports waiting for their go.
        if (wait == BoardWait::go) {
            goWanted_ = true;
            goWantedSince_ = Clock::now();
        }
    }
    observer_.boardWaiting(board, wait);
}

void BoardSession::identificationTimedOut(int board) {
    bool wrongId = false;
    {
        std::lock_guard lock(mutex_);
        wrongId = wrongIdSeen_;
    }
    // Only a line ends a board here; a single board's result comes from how its connection ends.
    if (options_.repeat) {
        endBoard(PortResult::noAnswer);
    }
    // wrongId tells the observer whether the target sent text that did not match, rather than
    // nothing.
    observer_.boardNotIdentified(board, wrongId);
}

void BoardSession::boardStillAnswers(int board) {
    observer_.boardStillAnswers(board);
}

void BoardSession::publish(const RunEvent& event) const {
    if (options_.events != nullptr) {
        options_.events->publish(event);
    }
}

void BoardSession::publishClosingLine() {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties closingLine_, so each outcome line is given again at most once.
        line.swap(closingLine_);
    }
    if (!line.empty()) {
        publish(StatusEvent{currentPort(), line, true});
    }
}

void BoardSession::addStatusLine(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        // Prompt lines, indented by four spaces, never replace the outcome line.
        if (!text.starts_with(promptIndent)) {
            closingLine_ = text;
        }
    }
    if (options_.events != nullptr) {
        publish(StatusEvent{currentPort(), text});
    }
    observer_.addStatusLine(text);
}

void BoardSession::setProgressRange(int upper) {
    observer_.setProgressRange(upper);
}

void BoardSession::setProgressPos(int position) {
    observer_.setProgressPos(position);
}

void BoardSession::enableButton(int id, bool enabled) {
    observer_.enableButton(id, enabled);
}

void BoardSession::showMessage(const std::string& text) {
    if (options_.events != nullptr) {
        publish(MessageEvent{currentPort(), text});
    }
    observer_.showMessage(text);
}

void BoardSession::resetRefused(const std::string& reason) {
    observer_.resetRefused(reason);
}

void BoardSession::portOpened() {
    {
        std::lock_guard lock(mutex_);
        // Each typed report clears the line, so closingLine_ holds only margin lines since the
        // last one.
        closingLine_.clear();
    }
    observer_.portOpened();
}

void BoardSession::commandFailed(const CommandFailure& failure) {
    observer_.commandFailed(failure);
}

std::optional<ByteOverlay> BoardSession::boardOverlay(int board) {
    const auto store = numbers();
    // Without a store the board goes on with an empty overlay and no number.
    if (!store) {
        return ByteOverlay{};
    }
    store::BoardNumbers::Start start = store->begin(
        currentPort(), board, [this] { observer_.numbersNews(NumbersNews::storeBusy, {}); });
    switch (start.outcome) {
    case store::BoardNumbers::Begin::ok: {
        {
            std::lock_guard lock(mutex_);
            // Only a begun number lets an onlyNumberedRows session record the board and lets
            // interrupt() count it as cut.
            numberBegun_ = true;
        }
        observer_.numbersNews(NumbersNews::numbered, {});
        return std::move(start.overlay);
    }
    case store::BoardNumbers::Begin::stopped:
        observer_.numbersNews(NumbersNews::stopped, {});
        break;
    case store::BoardNumbers::Begin::exhausted:
        observer_.numbersNews(NumbersNews::noneLeft, store->storeName());
        break;
    case store::BoardNumbers::Begin::storeLost:
        observer_.numbersNews(NumbersNews::storeLost, start.error);
        break;
    }
    std::lock_guard lock(mutex_);
    // Nothing was done to the board: no board ends, none is cut short.
    inBoard_ = false;
    // notStarted_ makes the result notStarted when no board was counted or no job ran.
    notStarted_ = true;
    return std::nullopt;
}

void BoardSession::overlaySent() {
    if (const auto store = numbers()) {
        store->sent(currentPort());
    }
}

void BoardSession::identificationReceived(bool matched) {
    {
        std::lock_guard lock(mutex_);
        if (matched) {
            // A matched identification starts the board and its clock; an unmatched one is only
            // remembered for a later time-out report.
            inBoard_ = true;
            boardStart_ = Clock::now();
        } else {
            wrongIdSeen_ = true;
        }
        closingLine_.clear();
    }
    observer_.identificationReceived(matched);
}

void BoardSession::passStarted(JobPass pass, std::uint64_t totalBytes) {
    {
        std::lock_guard lock(mutex_);
        closingLine_.clear();
    }
    observer_.passStarted(pass, totalBytes);
}

void BoardSession::passProgress(JobPass pass, std::uint64_t doneBytes, std::uint64_t totalBytes) {
    {
        std::lock_guard lock(mutex_);
        if (pass == JobPass::write) {
            // Each pass keeps its own counter; dataBytes takes the latest total of either pass.
            progress_.bytesWritten = doneBytes;
        } else if (pass == JobPass::verify) {
            progress_.bytesVerified = doneBytes;
        }
        progress_.dataBytes = totalBytes;
    }
    if (options_.events != nullptr) {
        publish(ProgressEvent{currentPort(), pass, doneBytes, totalBytes});
    }
    observer_.passProgress(pass, doneBytes, totalBytes);
}

void BoardSession::jobEnded(const JobSummary& summary) {
    PortResult boardResult = PortResult::pending;
    {
        std::lock_guard lock(mutex_);
        jobSummary_ = summary;
        progress_ = summary;
        // On a line a complete job followed by the run command does not end the board: runEnded
        // does; every other job end ends it with jobResult.
        if (stage_ == Stage::line && !(summary.result == JobResult::complete && options_.run)) {
            boardResult = jobResult(summary);
        }
    }
    // The job's closing line and the front end first, then the board.
    publishClosingLine();
    observer_.jobEnded(summary);
    if (boardResult != PortResult::pending) {
        // pending marks no board end to record here.
        endBoard(boardResult);
    }
}

void BoardSession::connectionEnded(ConnectionEnd end) {
    bool boardCut = false;
    {
        std::lock_guard lock(mutex_);
        // A line whose port failed: the board under way (or the first, which never came) ends
        // with the port's failure.
        boardCut =
            stage_ == Stage::line && options_.repeat &&
            (end == ConnectionEnd::portNotOpened || (end == ConnectionEnd::readFailed && inBoard_));
    }
    if (boardCut) {
        // endBoard runs before connectionEnd_ is set, so poll() on the controlling thread cannot
        // finish the session before this board is counted into worst_.
        endBoard(end == ConnectionEnd::portNotOpened ? PortResult::portError
                                                     : PortResult::lineLost);
    }
    {
        std::lock_guard lock(mutex_);
        connectionEnd_ = end;
        closingLine_.clear();
    }
    observer_.connectionEnded(end);
}

void BoardSession::runEnded(RunEnd end) {
    bool boardRun = false;
    {
        std::lock_guard lock(mutex_);
        // runEnd_ is kept for downloadResultLocked, which judges a single download with its run
        // command.
        runEnd_ = end;
        // On a line the run command follows a board's good job and ends that board; the
        // window's Run is a step of its own.
        boardRun = stage_ == Stage::line && options_.run;
    }
    publishClosingLine();
    observer_.runEnded(end);
    if (boardRun) {
        // The run command leaves the program running for ok; any other end is runFailed.
        endBoard(end == RunEnd::running ? PortResult::ok : PortResult::runFailed);
    }
}

PortResult BoardSession::downloadResultLocked() const {
    // With no connection end yet, a line is judged as if its job ended and a download as if its
    // line was lost.
    switch (connectionEnd_.value_or(stage_ == Stage::line ? ConnectionEnd::jobEnded
                                                          : ConnectionEnd::readFailed)) {
    case ConnectionEnd::portNotOpened:
        return PortResult::portError;
    case ConnectionEnd::readFailed:
        return PortResult::lineLost;
    case ConnectionEnd::noAnswer:
        return PortResult::noAnswer;
    case ConnectionEnd::jobEnded:
    case ConnectionEnd::lineEnded:
        break;
    }
    if (!jobSummary_) {
        // The connection ended before any job ended: notStarted when the number was refused,
        // otherwise lineLost.
        return notStarted_ ? PortResult::notStarted : PortResult::lineLost;
    }
    const PortResult job = jobResult(*jobSummary_);
    // Only a single download waits on its run command; a line's boards were judged by runEnded.
    if (job == PortResult::ok && stage_ == Stage::download && options_.run) {
        return runEnd_ == RunEnd::running ? PortResult::ok : PortResult::runFailed;
    }
    return job;
}

void BoardSession::finishLocked(PortResult result, Clock::time_point now) {
    // The first finish wins; later calls keep its result and end time.
    if (stage_ == Stage::finished) {
        return;
    }
    stage_ = Stage::finished;
    result_ = result;
    ended_ = now;
}

} // namespace sorbel::session
