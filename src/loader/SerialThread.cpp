#include "loader/SerialThread.h"

#include "loader/CommandPacket.h"
#include "loader/ProgrammingJob.h"
#include "loader/SilenceWait.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sorbel {

namespace {

// Pause between repeats of a wake byte that the port reported unsent.
constexpr std::chrono::milliseconds wakeByteRetryPause{10};

} // namespace

SerialThread::SerialThread(WorkerHost& host, SerialPort& port, SettingsSource settings)
    : host_(host), port_(port), settings_(std::move(settings)),
      guard_(host, stopSource_.get_token()) {}

SerialThread::~SerialThread() {
    stop();
}

void SerialThread::resume() {
    std::lock_guard lock(mutex_);
    if (stopRequested_)
        return;
    ++wakeCount_;
    if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void SerialThread::startDownload() {
    ControlFlags& flags = host_.controlFlags;
    flags.targetReady.set(0);
    flags.connectPending.set(1);
    flags.linkActive.set(1);
    flags.pingEnabled.set(1);
    resume();
}

void SerialThread::stop() {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (!stopRequested_) {
            stopRequested_ = true;
            stopSource_.request_stop();
            lineStop_.request_stop();
        }
        started = started_;
    }
    if (!started)
        return;
    // Ends every blocking read and write of the worker, and every packet retry.
    port_.abort();
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool SerialThread::running() const {
    std::lock_guard lock(mutex_);
    return started_ && !stopRequested_;
}

void SerialThread::setBoardLine(const BoardLine& line) {
    std::lock_guard lock(mutex_);
    nextLine_ = line;
}

void SerialThread::endLine() {
    std::lock_guard lock(mutex_);
    lineStop_.request_stop();
}

void SerialThread::stopWaiting() {
    std::lock_guard lock(mutex_);
    stopWaiting_ = true;
    wake_.notify_all();
}

void SerialThread::run() {
    port_.setMessageSink(&guard_);
    ControlFlags& flags = host_.controlFlags;
    while (!stopping()) {
        if (flags.runRequested.on())
            runStep();
        while (!stopping() && flags.linkActive.on()) {
            unsigned long seen = 0;
            {
                std::lock_guard lock(mutex_);
                seen = wakeCount_;
            }
            // A pass with nothing to do (flags a host left half set) waits for the next
            // resume() instead of spinning.
            if (!connectionPass())
                waitForResume(seen);
        }
        if (!stopping())
            waitForWork();
    }
    if (port_.isOpen())
        port_.close();
    port_.setMessageSink(nullptr);
}

void SerialThread::waitForWork() {
    const ControlFlags& flags = host_.controlFlags;
    std::unique_lock lock(mutex_);
    wake_.wait(lock,
               [&] { return stopRequested_ || flags.runRequested.on() || flags.linkActive.on(); });
}

void SerialThread::waitForResume(unsigned long seen) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stopRequested_ || wakeCount_ != seen; });
}

void SerialThread::runStep() {
    ControlFlags& flags = host_.controlFlags;
    const DownloadSettings settings = settings_();
    if (!port_.open(settings.port, settings.baud)) {
        // The port has shown its message; the request ends here and Run can be pressed again.
        if (stopping())
            return;
        guard_.runEnded(RunEnd::portNotOpened);
        flags.runRequested.set(0);
        guard_.enableButton(runButton, true);
        return;
    }
    if (stopping())
        return;
    flags.linkActive.set(1);
    const RunEnd end = sendRunCommand();
    if (stopping())
        return;
    port_.close();
    if (stopping())
        return;
    guard_.runEnded(end);
    flags.linkActive.set(0);
    flags.runRequested.set(0);
}

// Sends the run command on the open port and adds its lines.
RunEnd SerialThread::sendRunCommand() {
    PacketAnswers answers;
    const int result = sendPacket(port_, runPacket(), guard_, answers);
    if (stopping())
        return RunEnd::notAcknowledged;
    if (result > 9) {
        guard_.showMessage("Communications failure. Run aborted");
        if (!port_.hungUp() && !port_.aborted())
            guard_.commandFailed({answers.refused, answers.unanswered});
        guard_.addStatusLine("Run Communications failure.");
    } else {
        guard_.addStatusLine("Running.");
    }
    guard_.addStatusLine("    Click Start for new download.");
    return result > 9 ? RunEnd::notAcknowledged : RunEnd::running;
}

// One pass of a connection. Returns false when it found nothing to do.
bool SerialThread::connectionPass() {
    ControlFlags& flags = host_.controlFlags;
    if (!port_.isOpen() && flags.connectPending.on())
        return connectStep();
    bool acted = false;
    if (flags.connectPending.on()) {
        acted = true;
        if (board_ > 1 && !flags.targetReady.on() && lineEnding()) {
            endConnection(ConnectionEnd::lineEnded);
            return true;
        }
        if (!flags.targetReady.on() && waitStopped()) {
            endConnection(ConnectionEnd::lineEnded);
            return true;
        }
        if (!identificationStep())
            return true;
    }
    if (!stopping() && flags.targetReady.on() && port_.isOpen()) {
        runJob();
        acted = true;
    }
    return acted;
}

bool SerialThread::connectStep() {
    connection_ = settings_();
    reset_ = resetSequenceOf(connection_);
    {
        std::lock_guard lock(mutex_);
        line_ = nextLine_;
        lineStop_ = std::stop_source{};
        if (stopRequested_)
            lineStop_.request_stop();
        stopWaiting_ = false;
    }
    if (line_.repeat && !line_.policy)
        line_.policy = std::make_shared<SilenceWait>();
    board_ = 1;
    identificationClock_ = false;
    const bool opened = port_.open(connection_.port, connection_.baud);
    if (stopping())
        return true;
    if (!opened) {
        // The port has shown its message; Start is still enabled.
        host_.controlFlags.linkActive.set(0);
        guard_.connectionEnded(ConnectionEnd::portNotOpened);
        return true;
    }
    guard_.addStatusLine("Ready @ " + std::to_string(connection_.baud) + " baud n,8,1.");
    // A line whose first board waits as the later ones do: the wait makes the reset pulse.
    const bool firstWaits = line_.repeat && line_.waitBeforeFirst;
    if (reset_.empty())
        guard_.addStatusLine("    Press Download and pulse Reset on hardware.");
    else if (!firstWaits)
        guard_.addStatusLine(resettingLine());
    guard_.enableButton(startButton, false);
    guard_.enableButton(runButton, false);
    guard_.enableButton(configureButton, false);
    guard_.portOpened();
    if (firstWaits) {
        (void)awaitLineBoard();
        return true;
    }
    pulseReset();
    // A single board's identification counts from the opening, a line's from its pulse or
    // the first text.
    if (!line_.repeat || !reset_.empty())
        startIdentificationClock();
    return true;
}

// Carries out the reset sequence; a step the port refuses is shown once and the sequence
// goes on with its waits.
void SerialThread::pulseReset() {
    if (reset_.empty() || stopping())
        return;
    std::string refusal;
    if (!runResetSequence(port_, reset_, refusal) || stopping() || refusal.empty())
        return;
    guard_.resetRefused(refusal);
}

bool SerialThread::waitStopped() {
    std::lock_guard lock(mutex_);
    return std::exchange(stopWaiting_, false);
}

bool SerialThread::lineEnding() const {
    std::lock_guard lock(mutex_);
    return lineStop_.stop_requested();
}

std::string SerialThread::resettingLine() const {
    if (reset_.line.empty())
        return "    Resetting the board with " + resetSequenceText(reset_) + ".";
    return "    Resetting the board through " + reset_.line + ".";
}

void SerialThread::startIdentificationClock() {
    identificationClock_ = true;
    identificationStart_ = std::chrono::steady_clock::now();
}

// After a board: the run command if asked, then the next board of a line, or the end of the
// connection.
void SerialThread::afterBoard(JobResult result) {
    if (stopping())
        return;
    if (result == JobResult::complete && line_.runAfterJob) {
        guard_.runEnded(sendRunCommand());
        if (stopping())
            return;
    }
    if (!line_.repeat) {
        endConnection(ConnectionEnd::jobEnded);
        return;
    }
    if (port_.hungUp()) {
        endConnection(ConnectionEnd::readFailed);
        return;
    }
    const std::stop_token lineEnd = [this] {
        std::lock_guard lock(mutex_);
        return lineStop_.get_token();
    }();
    if (lineEnd.stop_requested() || (line_.count > 0 && board_ >= line_.count) ||
        !line_.policy->mayBeginBoard(board_ + 1)) {
        endConnection(ConnectionEnd::lineEnded);
        return;
    }
    ++board_;
    host_.controlFlags.targetReady.set(0);
    guard_.setProgressPos(0);
    identificationClock_ = false;
    (void)awaitLineBoard();
}

// The line's wait for board_: its status line, the report, the policy's wait. False when the
// connection ended (or the worker stops) instead.
bool SerialThread::awaitLineBoard() {
    const std::stop_token lineEnd = [this] {
        std::lock_guard lock(mutex_);
        return lineStop_.get_token();
    }();
    const BoardWait kind = line_.policy->waitKind();
    if (kind != BoardWait::go)
        guard_.addStatusLine("    Remove the board and connect the next one.");
    else
        guard_.addStatusLine(board_ == 1 ? "    Connect the first board."
                                         : "    Connect the next board.");
    guard_.boardWaiting(board_, kind);
    const NextBoardEnd end = line_.policy->awaitBoard(*this, board_, lineEnd);
    if (stopping())
        return false;
    if (end != NextBoardEnd::ready) {
        endConnection(end == NextBoardEnd::lineEnded ? ConnectionEnd::lineEnded
                                                     : ConnectionEnd::readFailed);
        return false;
    }
    guard_.boardWaiting(board_, BoardWait::identification);
    return true;
}

BoardLink::Heard SerialThread::listen() {
    char buffer[identificationBufferSize];
    std::uint32_t got = 0;
    if (!port_.read(buffer, identificationReadSize, got) || stopping())
        return Heard::failed;
    if (got > 0) {
        // The board just done is still there: drop the wake bytes queued for it.
        port_.purge(purgeTxAbort | purgeTxClear);
        return Heard::answer;
    }
    if (host_.controlFlags.pingEnabled.on() && !sendWakeByte())
        return Heard::failed;
    return Heard::silence;
}

void SerialThread::resetBoard() {
    // Whatever arrived while the operator changed boards came from the board before (a late
    // answer, its identification text): it never counts for the next one.
    port_.purge(purgeRxAbort | purgeRxClear);
    if (reset_.empty() || stopping())
        return;
    guard_.addStatusLine(resettingLine());
    pulseReset();
    startIdentificationClock();
}

void SerialThread::boardStillAnswers(int board) {
    guard_.boardStillAnswers(board);
}

// Waits once for the identification text. Returns false when the connection has ended.
bool SerialThread::identificationStep() {
    ControlFlags& flags = host_.controlFlags;
    char buffer[identificationBufferSize];
    std::uint32_t got = 0;
    if (!port_.read(buffer, identificationReadSize, got)) {
        // The port has shown its message; the operator gets the buttons back.
        endConnection(ConnectionEnd::readFailed);
        return false;
    }
    if (stopping())
        return false;
    if (got > 0) {
        if (!identificationClock_)
            startIdentificationClock();
        // Drop what is still queued for sending, wake bytes included; keep what arrived.
        port_.purge(purgeTxAbort | purgeTxClear);
        const std::string text(buffer, strnlen(buffer, got));
        // A zero byte among the first characters never equals the expected text.
        const bool match = got >= identificationMatchLength &&
                           std::memcmp(buffer, identificationText, identificationMatchLength) == 0;
        if (match && line_.policy && !line_.policy->mayBeginBoard(board_)) {
            // The line ends before this board is touched or reported.
            endConnection(ConnectionEnd::lineEnded);
            return false;
        }
        if (match) {
            guard_.addStatusLine(text + " received.");
            guard_.identificationReceived(true);
            if (!stopping())
                flags.targetReady.set(1);
        } else {
            guard_.addStatusLine(text + " received." + "Waiting for correct ID string.");
            guard_.identificationReceived(false);
        }
    } else if (flags.pingEnabled.on()) {
        if (!sendWakeByte()) {
            endConnection(ConnectionEnd::readFailed);
            return false;
        }
    }
    const auto limit = line_.identificationLimit;
    if (limit.count() > 0 && identificationClock_ && !flags.targetReady.on() && !stopping() &&
        std::chrono::steady_clock::now() - identificationStart_ >= limit) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(limit.count()) / 1000);
        guard_.addStatusLine(std::string("No identification text within ") + seconds + " s.");
        guard_.identificationTimedOut(board_);
        if (line_.repeat)
            afterBoard(JobResult::failed);
        else
            endConnection(ConnectionEnd::noAnswer);
        return false;
    }
    return true;
}

// Writes the wake byte, repeating it while the port reports it unsent, for at most the
// port's write time-out. False when it never went out (or a stop came). A line that has
// hung up ends the repeats at once with the read-failure message, as any read on it would.
bool SerialThread::sendWakeByte() {
    const auto deadline = std::chrono::steady_clock::now() + SerialPort::writeTimeout(1);
    for (;;) {
        if (port_.write(&wakeByte, 1) == 1)
            return true;
        if (!stopping() && port_.hungUp()) {
            // The read fails at once on a hung-up line and shows the port's message.
            char none[2];
            std::uint32_t got = 0;
            port_.read(none, 1, got);
            return false;
        }
        if (stopping() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, wakeByteRetryPause, [&] { return stopRequested_; });
    }
    guard_.showMessage("Write error\n" + connection_.port + ": the wake byte could not be sent.");
    return false;
}

void SerialThread::endConnection(ConnectionEnd end) {
    ControlFlags& flags = host_.controlFlags;
    guard_.setProgressPos(0);
    port_.close();
    if (stopping())
        return;
    flags.connectPending.set(0);
    flags.linkActive.set(0);
    guard_.enableButton(startButton, true);
    guard_.enableButton(runButton, true);
    guard_.enableButton(configureButton, true);
    guard_.connectionEnded(end);
}

void SerialThread::runJob() {
    (void)waitStopped(); // a stop of the wait that came too late ends nothing
    const std::optional<ByteOverlay> overlay = guard_.boardOverlay(board_);
    if (stopping())
        return;
    if (!overlay) {
        // The host has no number for this board: the line ends before it is touched.
        endConnection(ConnectionEnd::lineEnded);
        return;
    }
    afterBoard(
        sorbel::runProgrammingJob(host_, port_, connection_, stopSource_.get_token(), *overlay));
}

} // namespace sorbel
