// PortSession: one port of sorbel-cli: its board session (session::BoardSession, which owns
// the port and the worker and decides each board's end and result) and what sorbel-cli makes
// of the session's reports: its bar and its records.
//
// Contract:
//  - start() is the session's Start. The worker runs the board: the identification time-out
//    (SessionOptions::timeoutSeconds) and the run command after a good job
//    (SessionOptions::run) are the worker's (BoardLine), for one board as for a line.
//  - The session's reports arrive on the worker's thread. The session publishes the status
//    lines, progress, messages and boards' ends on the run's EventStream (BoardSession.h);
//    the port adds its own messages (no answer, a board that still answers) and draws the bar
//    through the Console. Everything the session decides (its
//    result, the bar's phases and counts, the bytes written, whether the target identified
//    itself) comes from the worker's typed reports (WorkerEvents.h), never from a text.
//  - poll(now) runs on the controlling thread: it notices the end of the connection.
//  - interrupt() stops the worker (Ctrl-C); a stopped worker never calls the session again.
//    It returns the board that the stop cut short in its job or run command, if there was
//    one (result interrupted); nothing when the session had finished or was between boards.
//  - A line of boards (SessionOptions::repeat): the worker keeps the port and goes from board
//    to board (SerialThread::setBoardLine); the run command, when asked, is sent by the worker
//    after each good job, and the identification time-out is the worker's, per board. Each
//    board's end, recorded and published by the session (its number's fate and row), is
//    handed to onBoard on the worker's thread, before the worker looks for the next board;
//    onBoard returning false (the log could not be written) ends the line there.
//    The wait for the next board is SessionOptions::next: SilenceWait, or EnterWait (with the
//    reset pulse when there is a reset line), whose go wantsGo() tells the controlling thread,
//    which calls go() when the operator says so. Every port asks SessionOptions::gate, when
//    set, before a board begins. A board that keeps answering during the silence wait gives
//    the message "the board still answers; take it away, or use --next=enter", once per wait.
//    result() is then the worst of the boards' results (or the port's failure),
//    boardsOk()/boardsFailed() count.
//  - Board numbers (SessionOptions::numbers): the session asks the store for each board's
//    number when its job begins; what the store says of it goes to onNumbers (on the worker's
//    thread), for the run to word.
//  - Once finished(), result() says what happened and summary() holds the job's counts;
//    session::exitStatusOf() maps the result onto the program's exit codes. record(end)
//    records a board that the run ends (a single download's, one cut short).
#pragma once

#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "cli/LineGate.h"
#include "session/BoardSession.h"
#include "session/EventStream.h"
#include "session/SessionObserver.h"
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
    const session::EventStream* events = nullptr;
    // Called at the end of each board of a line, once recorded (see the contract); false
    // ends the line.
    std::function<bool(const session::BoardResultEvent&)> onBoard;
    // Board numbers, when set: the store every port's boards take theirs from, the file's
    // digest for their rows, and what the store says (worker's thread).
    std::shared_ptr<store::BoardNumbers> numbers;
    std::function<std::string()> fileDigest;
    std::function<void(session::NumbersNews news, const std::string& detail)> onNumbers;
    // The signal stopping the run (0: none).
    std::function<int()> interruptSignal;
};

class PortSession final : public session::SessionObserver {
public:
    // settings.hexFile is the file to program; the worker opens portName (not settings.port).
    PortSession(std::string portName, DownloadSettings settings, SessionOptions options,
                Console& console, std::function<void()> wake);
    ~PortSession() override;
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;

    void start();
    // Returns true once the session has finished (the bar then shows the result).
    bool poll(Clock::time_point now);
    // The session's interrupt, the bar showing the result.
    std::optional<session::BoardEnd> interrupt(int signal);
    const std::string& portName() const { return portName_; }
    // The port's board session: its line (the operator's go, the end of the line), its boards
    // and result, and the record of a board the run ends.
    session::BoardSession& session() { return *session_; }
    const session::BoardSession& session() const { return *session_; }

    // SessionObserver, called on the worker's thread.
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
    void jobEnded(const JobSummary& summary) override;
    void connectionEnded(ConnectionEnd end) override;
    void runEnded(RunEnd end) override;
    void boardWaiting(int board, BoardWait wait) override;
    void boardNotIdentified(int board, bool wrongTextSeen) override;
    void boardStillAnswers(int board) override;
    void boardEnded(const session::BoardResultEvent& event) override;
    void numbersNews(session::NumbersNews news, const std::string& detail) override;

private:
    // sorbel-cli's own messages about the port, beside the session's records.
    void emit(const session::RunEvent& event) const;
    void setPhaseLocked(BarPhase phase, std::int64_t total = 0);
    void updateBarLocked();

    const std::string portName_;
    const SessionOptions options_;
    Console& console_;
    const std::function<void()> wake_;

    mutable std::mutex mutex_;
    BarState bar_;
    int barIndex_ = -1;

    // Last: the session (and its worker) ends before the rest goes.
    std::unique_ptr<session::BoardSession> session_;
};

} // namespace sorbel::cli
