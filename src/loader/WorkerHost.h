// WorkerHost: what the download worker and the programming job use of their host window.
//
// The GUI's main window, the CLI and tests each implement it. The worker reaches nothing
// else of its host:
//  - controlFlags: five byte flags shared with the worker; write with set() (release) and
//    read with get() (acquire). After setting flags, the host calls SerialThread::resume().
//  - downloadPath(): a copy of the HEX file path, taken under a lock, so the job never
//    reads it while the host replaces it with setDownloadPath().
//  - addStatusLine, setProgressRange, setProgressPos, enableButton: called on the worker
//    thread; each returns only after it has taken effect on the host (the GUI runs it on
//    its own thread and waits), except setProgressPos, which a host may show later so
//    that the worker does not wait for it at every command: the newest position wins, and
//    it takes effect before any later call of the others does. setProgressRange keeps the
//    low 16 bits of its argument.
//    Lines that tell the operator what to do next begin with four blanks.
//  - showMessage (from MessageSink): a failure box; returns when the operator closed it.
//  - The typed reports (portOpened ... runEnded, see WorkerEvents.h): called on the worker
//    thread in order with the lines and boxes; empty by default. Front ends that need a
//    phase, a count or a result override them instead of reading the texts.
// A host that is shutting down must let pending calls return at once (SerialThread::stop
// waits for the worker, which may be inside one of them).
#pragma once

#include "loader/ByteOverlay.h"
#include "loader/WorkerEvents.h"
#include "serial/MessageSink.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sorbel {

inline constexpr int startButton = 1002;
inline constexpr int runButton = 1007;
inline constexpr int configureButton = 1029;

class Flag {
public:
    std::uint8_t get() const { return value_.load(std::memory_order_acquire); }
    void set(std::uint8_t v) { value_.store(v, std::memory_order_release); }
    bool on() const { return get() == 1; }

private:
    std::atomic<std::uint8_t> value_{0};
};

struct ControlFlags {
    Flag runRequested;
    Flag linkActive;
    Flag pingEnabled;
    Flag connectPending;
    Flag targetReady;
};

class WorkerHost : public MessageSink {
public:
    ControlFlags controlFlags;

    std::string downloadPath() const {
        std::lock_guard lock(pathMutex_);
        return downloadPath_;
    }
    void setDownloadPath(const std::string& path) {
        std::lock_guard lock(pathMutex_);
        downloadPath_ = path;
    }

    virtual void addStatusLine(const std::string& text) = 0;
    virtual void setProgressRange(int upper) = 0;
    virtual void setProgressPos(int position) = 0;
    virtual void enableButton(int id, bool enabled) = 0;

    // Typed reports. The port of a connection opened (after "Ready @ ..." and the prompt).
    virtual void portOpened() {}
    // Text arrived from the target while the worker waited for its identification; matched
    // says whether it was the loader's identification text.
    virtual void identificationReceived(bool matched) { (void)matched; }
    // A step of the job begins; totalBytes is the data it will send (0 for erases).
    virtual void passStarted(JobPass pass, std::uint64_t totalBytes) {
        (void)pass;
        (void)totalBytes;
    }
    // After each acknowledged write or verify command: the data bytes acknowledged so far in
    // this pass, of totalBytes.
    virtual void passProgress(JobPass pass, std::uint64_t doneBytes, std::uint64_t totalBytes) {
        (void)pass;
        (void)doneBytes;
        (void)totalBytes;
    }
    // A step of the reset sequence that the port could not carry out (a pseudo-terminal has
    // no modem lines), with the system's reason naming the port; once for each sequence,
    // which went on with its waits. By default a message, "Reset error" and the reason (a
    // note of sorbel-cli); a window shows it as a status line instead of a box.
    virtual void resetRefused(const std::string& reason) { showMessage("Reset error\n" + reason); }
    // A command was given up (the target refused it or never answered), after the box that
    // reports it. Not for a line that hung up or a port that was aborted.
    virtual void commandFailed(const CommandFailure& failure) { (void)failure; }
    // The job's outcome, after its last status line.
    virtual void jobEnded(const JobSummary& summary) { (void)summary; }
    // The connection is over: the port is closed and the buttons are enabled again.
    virtual void connectionEnded(ConnectionEnd end) { (void)end; }
    // The run command is over, after its status lines; runRequested is cleared after it.
    // On a line of boards the run command after a board's job reports here too.
    virtual void runEnded(RunEnd end) { (void)end; }
    // A line of boards: the worker begins to wait for board number `board` (from 2), first
    // for `silence` or `go`, then for its `identification`.
    virtual void boardWaiting(int board, BoardWait wait) {
        (void)board;
        (void)wait;
    }
    // Board number `board` did not identify itself within the identification limit
    // (BoardLine); on a line it counts as done and the worker goes on to the next board, a
    // single board's connection ends (ConnectionEnd::noAnswer).
    virtual void identificationTimedOut(int board) { (void)board; }
    // A line of boards waiting for silence: the board just done has kept answering the wake
    // byte for boardStillAnswering (10 s) since board number `board` was first waited for;
    // once per wait. The wait goes on.
    virtual void boardStillAnswers(int board) { (void)board; }
    // The bytes board number `board` gets on top of the file (its serial number), asked once
    // when its job begins, after its identification and the line's gate. Empty by default.
    // Nothing (nullopt) when the board may not begin after all (no number is left, or the
    // store that gives them failed): the connection ends as lineEnded, the board untouched.
    virtual std::optional<ByteOverlay> boardOverlay(int board) {
        (void)board;
        return ByteOverlay{};
    }
    // The write pass is about to send the first command that carries a byte of the overlay:
    // from here on the target may hold some of it, acknowledged or not.
    virtual void overlaySent() {}
    // The target has acknowledged, in the write pass, the command that carried the last byte
    // of the overlay not yet acknowledged: the whole overlay is in the flash.
    virtual void overlayWritten() {}

private:
    mutable std::mutex pathMutex_;
    std::string downloadPath_;
};

} // namespace sorbel
