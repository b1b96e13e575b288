// WorkerHost: what the download worker and the programming job use of their host window.
//
// The GUI's main window, the CLI and tests each implement it. The worker reaches nothing
// else of its host:
//  - controlFlags: five byte flags shared with the worker; write with set() (release) and
//    read with get() (acquire). After setting flags, the host calls SerialThread::resume().
//  - downloadPath(): a copy of the HEX file path, taken under a lock, so the job never
//    reads it while the host replaces it with setDownloadPath().
//  - What the worker tells (status lines, the bar, buttons, boxes, typed reports) is
//    WorkerReports'; the host's own calls below are the questions the worker asks it.
// A host that is shutting down must let pending calls return at once (SerialThread::stop
// waits for the worker, which may be inside one of them).
#pragma once

#include "loader/ByteOverlay.h"
#include "loader/WorkerReports.h"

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

class WorkerHost : public WorkerReports {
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
