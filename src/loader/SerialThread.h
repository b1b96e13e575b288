// SerialThread: the download worker. It owns all traffic with the target loader.
//
// Contract:
//  - Built with its host (flags, status lines, buttons, boxes), the port it uses and a
//    source of settings snapshots. Nothing runs until the first resume(). The worker hands
//    the port a message sink of its own that forwards to the host, so port failures reach
//    the host's boxes.
//  - resume(): any thread. Starts the worker thread on the first call and wakes it on every
//    call. Hosts call it after setting flags; for Run runRequested.
//  - startDownload(): any thread. Start: sets the host's flags in the one order the worker
//    needs, targetReady cleared first (the worker may already be running and must never see
//    the match of the previous connection once linkActive is set), then connectPending,
//    linkActive and pingEnabled; then resume().
//  - While neither runRequested nor linkActive is set the worker blocks on a condition
//    variable: no processor time.
//  - Start: the worker opens the port, adds "Ready @ <baud> baud n,8,1." and the reset
//    prompt, disables Start, Run and Configure, reads the identification text while it sends
//    the wake byte into silence, runs the programming job on a match, then closes the port,
//    clears connectPending and linkActive and enables the three buttons again. A failed
//    identification read ends the connection the same way.
//  - Beside the texts, the worker and the job make the host's typed reports (WorkerEvents.h):
//    portOpened, identificationReceived, the job's, then connectionEnded last (after the
//    buttons); for Run, runEnded before runRequested is cleared.
//  - Run: the worker opens the port, sends the run command and closes the port. A port that
//    does not open shows its message once, runRequested is cleared and Run enabled again.
//  - Reset: when the settings hold a reset (resetSequenceOf(): a written sequence, or the
//    reset plan's pulse; read and checked where the settings entered), the identification
//    wait begins with it (runResetSequence), and the prompt line reads "    Resetting the
//    board through DTR." (or RTS; for a written sequence "    Resetting the board with
//    dtr=0,rts=1,wait=100.") instead of "    Press Download and pulse Reset on hardware.".
//    A step the driver refuses is reported once for the sequence (WorkerHost::resetRefused),
//    which goes on with its waits; then the identification wait goes on.
//  - One board: every Start runs one board cycle: wait for the target's identification, ask
//    the gate (LinePolicy::mayBeginBoard, when BoardLine::policy is set; a no ends the
//    connection as lineEnded before the board is reported), ask the host for the board's own
//    bytes (WorkerHost::boardOverlay; none at all ends the connection as lineEnded, the board
//    untouched), run the job with them, then the run command when BoardLine::runAfterJob is
//    set and the job succeeded.
//    BoardLine::identificationLimit (0: none) bounds the identification wait: from the port's
//    opening for a single board, from the reset pulse or the first text received on a line of
//    boards. On expiry the worker adds "No identification text within N s." and reports
//    identificationTimedOut; a single board's connection then ends (ConnectionEnd::noAnswer), a
//    line goes on to the next board.
//  - A line of boards (setBoardLine with repeat, before the Start it applies to): after a
//    board the port stays open; the worker asks the gate, adds the policy's prompt line
//    ("    Remove the board and connect the next one." for silence, "    Connect the next
//    board." for go), reports boardWaiting(board, kind) and hands the wait to the line's
//    LinePolicy (LinePolicy.h; a SilenceWait when none is given). When the wait is ready it
//    reports boardWaiting(board, identification) and looks for that board. The connection
//    ends after `count` boards (0: never), after endLine(), when the gate says no, or when
//    the line fails. Typed reports: boardWaiting() for each wait, boardStillAnswers() when the
//    policy says so, then the usual identificationReceived, jobEnded (and runEnded) per
//    board, and connectionEnded once at the end of the line.
//  - stopWaiting(): any thread. Ends the connection under way while it still waits for the
//    identification text: the worker closes the port, enables Start, Run and Configure and
//    reports connectionEnded(lineEnded). Once the text has matched (the job has begun), or
//    when no connection waits, it does nothing; a later Start is not affected.
//  - stop(): any thread but the worker's. Wakes the worker out of every wait (flags, port
//    reads and writes, packet retries, the line policy's wait), waits for it to end (it closes the
//    port if open), and from the moment of the call the worker never calls the host again. A host
//    call that is under way when stop() comes must be let return by the host. The destructor stops
//    the worker. After stop(), resume() does nothing.
#pragma once

#include "loader/HostGuard.h"
#include "loader/LinePolicy.h"
#include "loader/WorkerHost.h"
#include "serial/SerialPort.h"
#include "settings/DownloadSettings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace sorbel {

// The loader's identification text; only its first identificationMatchLength characters are
// compared.
inline constexpr const char* identificationText = "QZKV5160  V3Y";
inline constexpr std::size_t identificationMatchLength = 6;
inline constexpr std::uint32_t identificationReadSize = 24;
inline constexpr std::size_t identificationBufferSize = 100;

// What a Start runs: one board, or a line of boards.
struct BoardLine {
    bool repeat = false;      // board after board on one connection
    int count = 0;            // boards before the connection ends; 0: no limit
    bool runAfterJob = false; // send the run command after each successful job
    // Bound on a board's identification wait; 0: none.
    std::chrono::milliseconds identificationLimit{0};
    // The wait between boards and the gate; null: a SilenceWait, no gate.
    std::shared_ptr<LinePolicy> policy{};
    // The first board waits as the later ones do (status "    Connect the first board.",
    // boardWaiting(1, ...), the policy's wait with its reset pulse) instead of being reset
    // and identified at once: an operator's prompt, and the label typed at it, for every board.
    bool waitBeforeFirst = false;
};

class SerialThread : private BoardLink {
public:
    using SettingsSource = std::function<DownloadSettings()>;

    SerialThread(WorkerHost& host, SerialPort& port, SettingsSource settings);
    ~SerialThread();
    SerialThread(const SerialThread&) = delete;
    SerialThread& operator=(const SerialThread&) = delete;

    void resume();
    void startDownload();
    void stop();
    // True from the first resume() until stop().
    bool running() const;
    // Any thread. Taken by the worker when it opens the port for a Start.
    void setBoardLine(const BoardLine& line);
    // Any thread. No further board on this line: the connection ends after the board under
    // way, or at once when the worker is waiting for the next one.
    void endLine();
    void stopWaiting();

private:
    void run();
    void waitForWork();
    void waitForResume(unsigned long seen);
    void runStep();
    bool connectionPass();
    bool connectStep();
    bool identificationStep();
    bool sendWakeByte();
    void endConnection(ConnectionEnd end);
    void runJob();
    RunEnd sendRunCommand();
    void pulseReset();
    // The host asked to end the line of boards (endLine()).
    bool lineEnding() const;
    // The host asked to stop waiting for the identification (stopWaiting()); clears it.
    bool waitStopped();
    // "    Resetting the board through DTR." (or RTS).
    std::string resettingLine() const;
    void afterBoard(JobResult result);
    bool awaitLineBoard();
    void startIdentificationClock();
    bool stopping() const { return stopSource_.stop_requested(); }

    // BoardLink, for the line's policy.
    Heard listen() override;
    void resetBoard() override;
    void boardStillAnswers(int board) override;

    WorkerHost& host_;
    SerialPort& port_;
    SettingsSource settings_;
    std::stop_source stopSource_;
    HostGuard guard_;
    // The settings of the connection under way, taken when its port opens.
    DownloadSettings connection_;
    // The reset of the connection under way (resetSequenceOf(connection_)); empty: by hand.
    ResetSequence reset_;

    // The board line of the connection under way (worker thread only).
    BoardLine line_;
    int board_ = 1;
    bool identificationClock_ = false;
    std::chrono::steady_clock::time_point identificationStart_{};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    bool stopRequested_ = false;
    unsigned long wakeCount_ = 0;
    BoardLine nextLine_;
    // Requested by endLine() and stop(); a fresh one for each connection.
    std::stop_source lineStop_;
    bool stopWaiting_ = false; // the host ended the identification wait (stopWaiting())
    std::thread thread_;
};

} // namespace sorbel
