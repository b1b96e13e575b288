// SerialThread: the download worker. It owns all traffic with the target loader.
//
// Contract:
//  - Built with its host (flags, status lines, buttons, boxes), the port it uses and a
//    source of settings snapshots. Nothing runs until the first resume(). The worker hands
//    the port a message sink of its own that forwards to the host, so port failures reach
//    the host's boxes.
//  - resume(): any thread. Starts the worker thread on the first call and wakes it on every
//    call. Hosts call it after setting flags: for Start targetReady cleared first, then
//    connectPending, linkActive and pingEnabled (a host whose display calls do not wait for
//    another thread must clear targetReady before it sets linkActive); for Run runRequested.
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
//  - Reset: when the settings name a reset line (resetPlanOf), the identification wait begins
//    with a reset pulse (the line away from its rest level for the pulse length, then back;
//    SerialPort::setModemLine), and the prompt line reads "    Resetting the board through
//    DTR." (or RTS) instead of "    Press Download and pulse Reset on hardware.". A line the
//    driver refuses, or reset settings that cannot be read, show a message and the wait goes
//    on without the pulse.
//  - A line of boards (setBoardLine with repeat, before the Start it applies to): after a
//    board's job (and the run command, when runAfterJob and the job succeeded) the port stays
//    open and the worker waits for the next board instead of ending the connection. Without
//    a reset line it waits until the line has been silent to the wake byte (no byte at all)
//    for boardSilence, so the board just done is never taken for the next one; with a reset
//    line it waits for the host's nextBoard(), then pulses. The connection ends after `count`
//    boards (0: never), after endLine(), or when the line fails. identificationLimit (0:
//    none) bounds a board's identification from the pulse, or without reset from the first
//    text received; on expiry the board counts as done (identificationTimedOut). Typed
//    reports: boardWaiting() for each wait, then the usual identificationReceived, jobEnded
//    (and runEnded) per board, and connectionEnded once at the end of the line.
//  - stopWaiting(): any thread. Ends the connection under way while it still waits for the
//    identification text: the worker closes the port, enables Start, Run and Configure and
//    reports connectionEnded(lineEnded). Once the text has matched (the job has begun), or
//    when no connection waits, it does nothing; a later Start is not affected.
//  - stop(): any thread but the worker's. Wakes the worker out of every wait (flags, port
//    reads and writes, packet retries), waits for it to end (it closes the port if open),
//    and from the moment of the call the worker never calls the host again. A host call that
//    is under way when stop() comes must be let return by the host. The destructor stops the
//    worker. After stop(), resume() does nothing.
#pragma once

#include "loader/HostGuard.h"
#include "loader/WorkerHost.h"
#include "serial/SerialPort.h"
#include "settings/DownloadSettings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// Without a reset line, the next board is accepted only after the line has been silent to the
// wake byte for this long.
inline constexpr std::chrono::milliseconds boardSilence{1000};

struct BoardLine {
    bool repeat = false;      // board after board on one connection
    int count = 0;            // boards before the connection ends; 0: no limit
    bool runAfterJob = false; // send the run command after each successful job
    std::chrono::milliseconds identificationLimit{0};
};

class SerialThread {
public:
    using SettingsSource = std::function<DownloadSettings()>;

    SerialThread(WorkerHost& host, SerialPort& port, SettingsSource settings);
    ~SerialThread();
    SerialThread(const SerialThread&) = delete;
    SerialThread& operator=(const SerialThread&) = delete;

    void resume();
    void stop();
    // True from the first resume() until stop().
    bool running() const;
    // Any thread. Taken by the worker when it opens the port for a Start.
    void setBoardLine(const BoardLine& line);
    // Any thread. The host's go for the next board of a line with a reset line.
    void nextBoard();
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
    bool waitFor(std::chrono::milliseconds time);
    void afterBoard(JobResult result);
    bool silenceStep();
    bool goStep();
    void startIdentificationClock();
    bool stopping() const { return stopSource_.stop_requested(); }

    WorkerHost& host_;
    SerialPort& port_;
    SettingsSource settings_;
    std::stop_source stopSource_;
    HostGuard guard_;
    // The settings of the connection under way, taken when its port opens.
    DownloadSettings connection_;
    ResetPlan reset_;

    // The line of boards of the connection under way (worker thread only).
    enum class BoardPhase { identification, silence, go };
    BoardLine line_;
    int board_ = 1;
    BoardPhase phase_ = BoardPhase::identification;
    std::chrono::steady_clock::time_point lastHeard_{};
    bool identificationClock_ = false;
    std::chrono::steady_clock::time_point identificationStart_{};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    bool stopRequested_ = false;
    unsigned long wakeCount_ = 0;
    BoardLine nextLine_;
    unsigned long goCount_ = 0;
    unsigned long goSeen_ = 0;
    bool endLine_ = false;
    bool stopWaiting_ = false; // the host ended the identification wait (stopWaiting())
    std::thread thread_;
};

} // namespace sorbel
