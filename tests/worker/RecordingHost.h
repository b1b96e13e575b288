// RecordingHost: a WorkerHost for tests. It records every call the worker and the job make,
// in order (status lines, progress range and position, button calls, messages, and the typed
// reports as short texts such as "pass write 48" or "job complete none"), answers
// each at once (showMessage included, as if the operator pressed OK) and lets a test wait,
// with a bound, for a call to arrive.
//
// Every member may be called from any thread. onLine, when set before the worker starts,
// runs on the worker thread after a status line has been recorded, so a test can act at a
// precise point of a job (change the file, the target's flash, the path).
#pragma once

#include "loader/WorkerHost.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace sorbel::test {

class RecordingHost : public WorkerHost {
public:
    enum class Kind { line, range, position, button, message, report };
    struct Event {
        Kind kind;
        std::string text; // line or message text
        int value = 0;    // range, position or button id
        bool enabled = false;
    };

    void addStatusLine(const std::string& text) override {
        record({Kind::line, text});
        if (onLine)
            onLine(text);
    }
    void setProgressRange(int upper) override { record({Kind::range, {}, upper}); }
    void setProgressPos(int position) override { record({Kind::position, {}, position}); }
    void enableButton(int id, bool enabled) override { record({Kind::button, {}, id, enabled}); }
    void showMessage(const std::string& text) override { record({Kind::message, text}); }

    void portOpened() override { report("port opened"); }
    void identificationReceived(bool matched) override {
        report(matched ? "id matched" : "id wrong");
    }
    void passStarted(JobPass pass, std::uint64_t totalBytes) override {
        report("pass " + passName(pass) + " " + std::to_string(totalBytes));
    }
    void passProgress(JobPass pass, std::uint64_t doneBytes, std::uint64_t totalBytes) override {
        report("progress " + passName(pass) + " " + std::to_string(doneBytes) + "/" +
               std::to_string(totalBytes));
    }
    void jobEnded(const JobSummary& s) override {
        static const char* const results[] = {"complete", "failed", "fileOpenError", "stopped"};
        static const char* const failures[] = {"none", "file", "target", "line"};
        report(std::string("job ") + results[static_cast<int>(s.result)] + " " +
               failures[static_cast<int>(s.failure)] + " data=" + std::to_string(s.dataBytes) +
               " written=" + std::to_string(s.bytesWritten) + " verified=" +
               std::to_string(s.bytesVerified) + " retries=" + std::to_string(s.retries));
    }
    void commandFailed(const CommandFailure& f) override {
        report("command failed refused=" + std::to_string(f.refused) +
               " unanswered=" + std::to_string(f.unanswered));
    }
    void connectionEnded(ConnectionEnd end) override {
        static const char* const ends[] = {"portNotOpened", "readFailed", "jobEnded", "lineEnded",
                                           "noAnswer"};
        report(std::string("connection ") + ends[static_cast<int>(end)]);
    }
    void runEnded(RunEnd end) override {
        static const char* const ends[] = {"running", "notAcknowledged", "portNotOpened"};
        report(std::string("run ") + ends[static_cast<int>(end)]);
    }

    void boardWaiting(int board, BoardWait wait) override {
        static const char* const waits[] = {"silence", "go", "identification"};
        report("board " + std::to_string(board) + " " + waits[static_cast<int>(wait)]);
    }
    void identificationTimedOut(int board) override {
        report("board " + std::to_string(board) + " timed out");
    }
    // The bytes every board gets (setOverlay), handed out without a report.
    std::optional<ByteOverlay> boardOverlay(int board) override {
        (void)board;
        std::lock_guard lock(mutex_);
        return overlay_;
    }
    // nullopt: the board may not begin.
    void setOverlay(std::optional<ByteOverlay> overlay) {
        std::lock_guard lock(mutex_);
        overlay_ = std::move(overlay);
    }
    void overlaySent() override { report("overlay sent"); }
    void overlayWritten() override { report("overlay written"); }
    void boardStillAnswers(int board) override {
        report("board " + std::to_string(board) + " still answers");
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    std::vector<std::string> lines() const { return texts(Kind::line); }
    std::vector<std::string> messages() const { return texts(Kind::message); }
    std::vector<std::string> reports() const { return texts(Kind::report); }
    std::vector<int> positions() const { return values(Kind::position); }
    std::vector<int> ranges() const { return values(Kind::range); }
    // "1002 off", "1029 on", in call order.
    std::vector<std::string> buttons() const {
        std::vector<std::string> out;
        for (const Event& e : events())
            if (e.kind == Kind::button)
                out.push_back(std::to_string(e.value) + (e.enabled ? " on" : " off"));
        return out;
    }
    // The kernel id of the thread that made the last call (the worker's).
    pid_t callerThread() const {
        std::lock_guard lock(mutex_);
        return caller_;
    }

    // Waits until condition(events) holds or the limit has passed; returns the last answer.
    // condition runs under the host's lock: it must use its argument, not the host.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& condition,
                 std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return condition(events_); });
    }
    // Waits for the occurrence-th call enableButton(id, enabled), counting from 1.
    bool waitForButton(int id, bool enabled, int occurrence,
                       std::chrono::milliseconds limit) const {
        return waitFor(
            [&](const std::vector<Event>& events) {
                return std::count_if(events.begin(), events.end(), [&](const Event& e) {
                           return e.kind == Kind::button && e.value == id && e.enabled == enabled;
                       }) >= occurrence;
            },
            limit);
    }
    bool waitForKind(Kind kind, std::chrono::milliseconds limit) const {
        return waitFor(
            [&](const std::vector<Event>& events) {
                return std::any_of(events.begin(), events.end(),
                                   [&](const Event& e) { return e.kind == kind; });
            },
            limit);
    }

    std::function<void(const std::string&)> onLine;

    static std::size_t countOf(const std::vector<Event>& events, Kind kind) {
        return static_cast<std::size_t>(std::count_if(
            events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
    }

private:
    static std::string passName(JobPass pass) {
        static const char* const names[] = {"massErase", "pageErase", "write", "verify"};
        return names[static_cast<int>(pass)];
    }
    void report(std::string text) { record({Kind::report, std::move(text)}); }
    void record(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            caller_ = static_cast<pid_t>(::syscall(SYS_gettid));
        }
        changed_.notify_all();
    }
    std::vector<std::string> texts(Kind kind) const {
        std::vector<std::string> out;
        for (const Event& e : events())
            if (e.kind == kind)
                out.push_back(e.text);
        return out;
    }
    std::vector<int> values(Kind kind) const {
        std::vector<int> out;
        for (const Event& e : events())
            if (e.kind == kind)
                out.push_back(e.value);
        return out;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    pid_t caller_ = 0;
    std::optional<ByteOverlay> overlay_ = ByteOverlay{};
};

} // namespace sorbel::test
