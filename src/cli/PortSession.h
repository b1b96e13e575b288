// PortSession: one port of sorbel-cli: its SerialPort, its download worker and the host that
// the worker reports to.
//
// Contract:
//  - start() asks for a download as the GUI's Start does (connectPending, linkActive,
//    pingEnabled set, targetReady cleared, then resume()). The worker runs the board: the
//    identification time-out (SessionOptions::timeoutSeconds) and the run command after a
//    good job (SessionOptions::run) are the worker's (BoardLine), for one board as for a line.
//  - The worker's calls arrive on its own thread. Status lines, progress and messages leave
//    as typed events on the run's EventStream as they come; the line that closed the job or
//    the run command is given again (StatusEvent::closing) at the job's or the run's end.
//    The bar is drawn through the Console. Everything the session decides (its
//    result, the bar's phases and counts, the bytes written, whether the target identified
//    itself) comes from the worker's typed reports (WorkerEvents.h), never from a text.
//  - poll(now) runs on the controlling thread: it notices the end of the connection.
//  - interrupt() stops the worker (Ctrl-C); a stopped worker never calls the session again.
//    It returns the board that the stop cut short in its job or run command, if there was
//    one (result interrupted); nothing when the session had finished or was between boards.
//  - A line of boards (SessionOptions::repeat): the worker keeps the port and goes from board
//    to board (SerialThread::setBoardLine); the run command, when asked, is sent by the worker
//    after each good job, and the identification time-out is the worker's, per board. Each
//    board's end is handed to onBoard on the worker's thread, before the worker looks for the
//    next board; onBoard returning false (the log could not be written) ends the line there.
//    The wait for the next board is SessionOptions::next: SilenceWait, or EnterWait (with the
//    reset pulse when there is a reset line), whose go wantsGo() tells the controlling thread,
//    which calls go() when the operator says so. Every port asks SessionOptions::gate, when
//    set, before a board begins. A board that keeps answering during the silence wait gives
//    the message "the board still answers; take it away, or use --next=enter", once per wait.
//    result() is then the worst of the boards' results (or the port's failure),
//    boardsOk()/boardsFailed() count.
//  - Once finished(), result() says what happened and summary() holds the job's counts;
//    session::exitStatusOf() maps the result onto the program's exit codes.
#pragma once

#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "cli/EventStream.h"
#include "cli/LineGate.h"
#include "loader/EnterWait.h"
#include "loader/SerialThread.h"
#include "loader/WorkerHost.h"
#include "serial/SerialPort.h"
#include "session/BoardEnd.h"
#include "session/ResultTable.h"
#include "settings/DownloadSettings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sorbel::cli {

struct SessionOptions {
    bool run = false;
    double timeoutSeconds = 60; // 0: no limit
    bool prefixLines = false;   // several ports: the port is named by the line's prefix
    bool repeat = false;        // a line of boards
    int count = 0;              // boards on this port; 0: until interrupted
    NextBoard next = NextBoard::silence;
    // With NextBoard::enter: the first board waits for the operator's go too (its label).
    bool goBeforeFirst = false;
    LineGate* gate = nullptr; // shared by the ports of a run; not owned
    // Where the status lines, progress and messages go; set, and outlives the session.
    const EventStream* events = nullptr;
    // Called at the end of each board (see the contract); false ends the line.
    std::function<bool(const std::string& port, const session::BoardEnd&)> onBoard;
    // Serial numbers, when set: the bytes a board gets on top of the file, asked on the
    // worker's thread when its job begins; nothing when it may not begin (the connection
    // ends, the board untouched: a single download's result is notStarted). overlaySent: the
    // write pass is about to send the first byte of them.
    std::function<std::optional<ByteOverlay>(const std::string& port, int board)> overlayFor;
    std::function<void(const std::string& port)> overlaySent;
};

class PortSession final : public WorkerHost {
public:
    // settings.hexFile is the file to program; the worker opens portName (not settings.port).
    PortSession(std::string portName, DownloadSettings settings, SessionOptions options,
                Console& console, std::function<void()> wake);
    ~PortSession() override;
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;

    void start();
    // A line with a reset line: true while the worker waits for the operator's go.
    bool wantsGo() const;
    // When the board that wants the go began waiting for it (the order of the prompts).
    Clock::time_point goWantedSince() const;
    void go();
    // No further board on this port (the operator closed standard input).
    void endLine();
    // True while a board's job or run command is under way (for the exit status of an
    // interruption).
    bool inBoard() const;
    int boardsOk() const;
    int boardsFailed() const;
    // The board the port is at (from 1).
    int board() const;
    // Returns true once the session has finished.
    bool poll(Clock::time_point now);
    std::optional<session::BoardEnd> interrupt();

    bool finished() const;
    session::PortResult result() const;
    const std::string& portName() const { return portName_; }
    // The job's account (data bytes, bytes written and verified, retries); all zero when no
    // job ran. During a job, bytesWritten and bytesVerified grow with each acknowledged command.
    JobSummary summary() const;
    // Data bytes the target acknowledged as written.
    std::uint64_t bytesWritten() const;
    double seconds() const;

    // WorkerHost, called on the worker's thread.
    void addStatusLine(const std::string& text) override;
    void setProgressRange(int upper) override;
    void setProgressPos(int position) override;
    void enableButton(int id, bool enabled) override;
    void showMessage(const std::string& text) override;
    void portOpened() override;
    void identificationReceived(bool matched) override;
    void passStarted(JobPass pass, std::uint64_t totalBytes) override;
    void passProgress(JobPass pass, std::uint64_t doneBytes, std::uint64_t totalBytes) override;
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

    void endBoard(session::PortResult result);
    session::PortResult lineResultLocked() const;
    void emit(const RunEvent& event) const;

    void finishLocked(session::PortResult result, Clock::time_point now);
    session::PortResult downloadResultLocked() const;
    void setPhaseLocked(BarPhase phase, std::int64_t total = 0);
    void updateBarLocked();
    // The line that closed the job or the run command, if one came, given again.
    void emitClosingLine();

    const std::string portName_;
    const DownloadSettings settings_;
    const SessionOptions options_;
    Console& console_;
    const std::function<void()> wake_;

    mutable std::mutex mutex_;
    Stage stage_ = Stage::idle;
    session::PortResult result_ = session::PortResult::pending;
    Clock::time_point started_{};
    Clock::time_point ended_{};
    bool identified_ = false;
    bool wrongIdSeen_ = false; // the target sent text that did not match
    bool notStarted_ = false;  // the last board identified was refused its overlay
    std::optional<ConnectionEnd> connectionEnd_;
    std::optional<JobSummary> jobSummary_;
    std::optional<RunEnd> runEnd_;
    // Counts of the job so far (the final ones once jobSummary_ is set).
    JobSummary progress_;
    // The last status line at the margin since the last typed report, which at the end of a
    // job or a run command is the line that tells its outcome.
    std::string closingLine_;
    BarState bar_;
    int barIndex_ = -1;

    // A line of boards.
    int board_ = 1;
    bool inBoard_ = false;
    bool goWanted_ = false;
    Clock::time_point goWantedSince_{};
    Clock::time_point boardStart_{};
    int boardsOk_ = 0;
    int boardsFailed_ = 0;
    session::PortResult worst_ = session::PortResult::ok;

    std::shared_ptr<EnterWait> enterWait_; // the line's wait when it is the operator's Enter
    SerialPort port_;
    // Last: the worker ends before the port and the rest of the session go.
    std::unique_ptr<SerialThread> worker_;
};

} // namespace sorbel::cli
