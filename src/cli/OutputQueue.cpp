// Standard output's own writer: a bounded queue, a thread, and writes that never stall it.
#include "cli/OutputQueue.h"

#include "cli/OutputPipe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace sorbel::cli {

namespace {

// How long the writer waits for the descriptor before it looks at stop() again.
constexpr auto writablePoll = std::chrono::milliseconds(100);
constexpr auto drainPoll = std::chrono::milliseconds(50);

} // namespace

OutputQueue::OutputQueue(int fd, Sink sink, std::size_t maxLines)
    : fd_(fd), sink_(std::move(sink)), maxLines_(maxLines) {
    // The writer takes no signal: SIGINT and the like go to the threads that act on them, and
    // a handler never runs in a thread that may wait a long time for its next line.
    writer_ = startQuietThread([this] { writeLoop(); });
}

OutputQueue::~OutputQueue() {
    stop();
}

void OutputQueue::onFailure(std::function<void(int error)> callback) {
    std::lock_guard lock(mutex_);
    onFailure_ = std::move(callback);
}

bool OutputQueue::push(std::string line, const std::string& key, bool replaceable) {
    {
        std::lock_guard lock(mutex_);
        if (failed_ || stopping_) {
            return true;
        }
        if (replaceable) {
            const auto newest = std::find_if(lines_.rbegin(), lines_.rend(),
                                             [&](const Entry& e) { return e.key == key; });
            if (newest != lines_.rend() && newest->replaceable) {
                newest->text = std::move(line);
                return true;
            }
        }
        if (lines_.size() >= maxLines_) {
            return false;
        }
        lines_.push_back({key, replaceable, std::move(line)});
    }
    changed_.notify_all();
    return true;
}

bool OutputQueue::drain(const std::function<bool()>& giveUp) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (failed_) {
            return false;
        }
        if (lines_.empty() && !writing_) {
            return true;
        }
        if (stopping_ || giveUp()) {
            return false;
        }
        changed_.wait_for(lock, drainPoll);
    }
}

void OutputQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void OutputQueue::writeLoop() {
    for (;;) {
        std::string text;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
            if (stopping_) {
                return;
            }
            text = std::move(lines_.front().text);
            lines_.pop_front();
            writing_ = true;
        }
        const bool written = writeWhole(text);
        {
            std::lock_guard lock(mutex_);
            writing_ = false;
            if (!written && !stopping_) {
                failed_ = true;
                lines_.clear();
            }
        }
        changed_.notify_all();
    }
}

bool OutputQueue::writeWhole(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return false;
            }
        }
        if (waitWritable(fd_, writablePoll) <= 0) {
            continue;
        }
        const std::size_t piece = std::min(writePiece, text.size() - done);
        const long n = sink_(text.data() + done, piece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            std::function<void(int)> callback;
            {
                std::lock_guard lock(mutex_);
                callback = onFailure_;
            }
            if (callback) {
                callback(error);
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace sorbel::cli
