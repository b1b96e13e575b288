// BoardSession: one port's boards under either front end: the port, the download worker, the
// order of Start's flags, the line's policy, the boards' numbers, each board's record and its
// result. sorbel-cli runs one per port; the window one for its port.
//
// Calls:
//  - BoardSession(port name, settings, options, observer, port): made idle; nothing runs.
//  - startDownload(): Start; requestRun(): Run; stopWaiting(): the operator's Escape.
//  - wantsGo() / goWantedSince() / go(): a line waiting for the operator's Enter.
//  - endLine(): no further board; interrupt(signal): stop now, the board cut short returned.
//  - setNumbers(numbers): the store that numbers the boards (null: none).
//  - poll(now), finished(), result(), summary(), seconds(), board(), boardsOk(),
//    boardsFailed(), inBoard(): what the session came to.
//  - record(end): a board's end recorded (its number's fate, its row) as a BoardResultEvent.
//
// Contract:
//  - The session is the worker's host (WorkerHost): the worker's calls come on its thread;
//    the session takes what it decides from them and passes each on to the observer
//    (SessionObserver), which outlives the session. The calls below are the controlling
//    thread's (the window's GUI thread, sorbel-cli's main thread) unless said.
//  - Ports: a session opens the port it is given (the window's one port), or one of its own
//    (sorbel-cli, a port each). The worker opens Options::portName, never settings.port.
//  - startDownload(): the flags in the one order the worker needs (SerialThread::startDownload)
//    and the worker resumed. A session may be started again once it has finished (the window:
//    every Start is one board); each start begins with board 1 and no result.
//  - requestRun(): runRequested set and the worker resumed (the window's Run); runRequested()
//    says whether one is under way.
//  - Boards and results: one board per Start, or a line of boards (Options::repeat): the
//    worker keeps the port and goes from board to board (BoardLine), the run command after
//    each good job when Options::run; the wait for the next board is a SilenceWait or, with
//    NextBoard::enter, the operator's go (wantsGo/go), and Options::mayBeginBoard, when set,
//    is asked before each board. A board's end (result from the one table, ResultTable.h):
//    on a line, at its job's end (or its run command's), its identification time-out, or the
//    port's failure while it was under way; a single board (Options::repeat false) is the
//    controlling thread's to record at the end (record()), except with Options::recordAtJobEnd
//    (the window), where it ends with its job as a line's board does. Boards a line ends are
//    recorded by the session itself (record()) and told through observer.boardEnded.
//  - Numbers (setNumbers; the store is shared by every session of a run and outlives them):
//    each board asks for its number when its job begins (BoardNumbers::begin; while the store
//    is busy the observer hears storeBusy once). None left, a lost store or a stop: the board
//    is not begun (numbersNews says which; the worker ends the connection as lineEnded). The
//    first byte of the number sent: BoardNumbers::sent. record() finishes the number and
//    writes the board's row (BoardEnd::row); a row the store did not take: rowNotWritten.
//    With Options::onlyNumberedRows (the window) a board whose number never began leaves no
//    row and no record.
//  - poll(now): notices the end of the connection; true once the session has finished.
//  - interrupt(signal): stops the worker (it never calls the session again) and the session;
//    returns the board it cut short in its job or run command (result interrupted, its counts
//    so far, signal), or nothing between boards or once finished. The caller records it.
//  - Records (Options::events, when set): the session publishes, on the worker's thread and
//    before passing the report on, each status line (StatusEvent), each box's text
//    (MessageEvent), each pass's progress (ProgressEvent), the line that told a job's or a run
//    command's outcome again at its end (StatusEvent::closing: the last status line at the
//    margin since the last typed report), and each board it ends (BoardResultEvent). Boards the
//    controlling thread records (record()) are its to publish.
//  - Destruction stops the worker first.
#pragma once

#include "loader/EnterWait.h"
#include "loader/SerialThread.h"
#include "loader/WorkerHost.h"
#include "serial/SerialPort.h"
#include "session/BoardEnd.h"
#include "session/EventStream.h"
#include "session/ResultTable.h"
#include "session/SessionObserver.h"
#include "settings/DownloadSettings.h"
#include "store/BoardNumbers.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sorbel::session {

class BoardSession final : public WorkerHost {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::string portName;
        bool run = false;           // the run command after each good job
        double timeoutSeconds = 60; // identification limit a board; 0: none
        bool repeat = false;        // a line of boards
        int count = 0;              // boards on a line; 0: until ended
        NextBoard next = NextBoard::silence;
        bool goBeforeFirst = false; // with NextBoard::enter: the first board waits for a go too
        std::function<bool()> mayBeginBoard; // the line's gate, asked before each board
        bool recordAtJobEnd = false;         // a single board ends with its job (the window)
        bool onlyNumberedRows = false;       // no record for a board whose number never began
        // The file's SHA-256 for a board's row; asked on the worker's thread.
        std::function<std::string()> fileDigest;
        // The signal that is stopping the run (0: none), for a board that ends interrupted.
        std::function<int()> interruptSignal;
        // Where the board's records go (see the contract); null: nowhere. Outlives the session.
        const EventStream* events = nullptr;
    };

    // settings: the worker's snapshots (the file, the baud, the steps). port: the one to use,
    // or null for one of the session's own.
    BoardSession(std::function<DownloadSettings()> settings, Options options,
                 SessionObserver& observer, SerialPort* port = nullptr);
    ~BoardSession() override;
    BoardSession(const BoardSession&) = delete;
    BoardSession& operator=(const BoardSession&) = delete;

    void startDownload();
    void requestRun();
    bool runRequested() const { return controlFlags.runRequested.on(); }
    void stopWaiting();
    void setNumbers(std::shared_ptr<store::BoardNumbers> numbers);

    // A line waiting for the operator: true while the worker waits for the go; since when
    // (the order of the prompts); the go.
    bool wantsGo() const;
    Clock::time_point goWantedSince() const;
    void go();
    // No further board on this port (the operator closed standard input, a record was lost).
    void endLine();
    std::optional<BoardEnd> interrupt(int signal = 0);

    bool poll(Clock::time_point now);
    bool finished() const;
    PortResult result() const;
    // The job's account (data bytes, bytes written and verified, retries); all zero when no
    // job ran. During a job, bytesWritten and bytesVerified grow with each acknowledged command.
    JobSummary summary() const;
    double seconds() const;
    // The board the port is at (from 1), and the boards of a line so far.
    int board() const;
    int boardsOk() const;
    int boardsFailed() const;
    // True while a board's job or run command is under way.
    bool inBoard() const;
    const std::string& portName() const { return options_.portName; }
    SerialThread& worker() { return *worker_; }
    const SerialThread& worker() const { return *worker_; }

    BoardResultEvent record(BoardEnd end);

    // WorkerHost, on the worker's thread.
    void addStatusLine(const std::string& text) override;
    void setProgressRange(int upper) override;
    void setProgressPos(int position) override;
    void enableButton(int id, bool enabled) override;
    void showMessage(const std::string& text) override;
    void resetRefused(const std::string& reason) override;
    void portOpened() override;
    void identificationReceived(bool matched) override;
    void passStarted(JobPass pass, std::uint64_t totalBytes) override;
    void passProgress(JobPass pass, std::uint64_t doneBytes, std::uint64_t totalBytes) override;
    void commandFailed(const CommandFailure& failure) override;
    void jobEnded(const JobSummary& summary) override;
    void connectionEnded(ConnectionEnd end) override;
    void runEnded(RunEnd end) override;
    void boardWaiting(int board, BoardWait wait) override;
    void identificationTimedOut(int board) override;
    void boardStillAnswers(int board) override;
    std::optional<ByteOverlay> boardOverlay(int board) override;
    void overlaySent() override;

private:
    enum class Stage { idle, download, line, finished };

    bool lineLike() const { return options_.repeat || options_.recordAtJobEnd; }
    void endBoard(PortResult result);
    PortResult lineResultLocked() const;
    PortResult downloadResultLocked() const;
    void finishLocked(PortResult result, Clock::time_point now);
    void publish(const RunEvent& event) const;
    // The line that told the job's or the run command's outcome, if one came, given again.
    void publishClosingLine();
    std::shared_ptr<store::BoardNumbers> numbers() const;
    // The port a board's number and row are kept under.
    std::string currentPort() const;

    const Options options_;
    SerialThread::SettingsSource settings_;
    SessionObserver& observer_;

    mutable std::mutex mutex_;
    Stage stage_ = Stage::idle;
    PortResult result_ = PortResult::pending;
    Clock::time_point started_{};
    Clock::time_point ended_{};
    bool wrongIdSeen_ = false; // the target sent text that did not match
    bool notStarted_ = false;  // the last board identified was refused its number
    std::optional<ConnectionEnd> connectionEnd_;
    std::optional<JobSummary> jobSummary_;
    std::optional<RunEnd> runEnd_;
    JobSummary progress_; // the job's counts so far (the final ones once jobSummary_ is set)
    // The last status line at the margin since the last typed report, which at the end of a
    // job or a run command is the line that tells its outcome.
    std::string closingLine_;

    int board_ = 1;
    bool inBoard_ = false;
    bool numberBegun_ = false; // the board under way has its number from the store
    bool goWanted_ = false;
    Clock::time_point goWantedSince_{};
    Clock::time_point boardStart_{};
    int boardsOk_ = 0;
    int boardsFailed_ = 0;
    PortResult worst_ = PortResult::ok;
    std::shared_ptr<store::BoardNumbers> numbers_;

    std::shared_ptr<EnterWait> enterWait_; // the line's wait when it is the operator's Enter
    std::unique_ptr<SerialPort> ownPort_;
    // Last: the worker ends before the port and the rest of the session go.
    std::unique_ptr<SerialThread> worker_;
};

} // namespace sorbel::session
