// OutputQueue: lines for standard output, written by a thread of their own so that no worker
// ever waits for a slow or stopped reader.
//
//  OutputQueue(fd, sink, maxLines): starts the writer thread
//  onFailure(callback): who is told a failed write
//  push(line, key, replaceable): queues a line; never blocks
//  drain(giveUp): waits until every line is written
//  stop(): ends the writer
//
// The writer thread waits until the descriptor takes data (poll, without changing the
// descriptor's blocking mode) and writes through `sink` (write(2)'s contract) in pieces no
// larger than a pipe takes at once, so it is never stuck in a write and stop() always returns
// within a poll interval. The writer thread blocks every signal, so process signals reach the
// other threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sorbel::cli {

class OutputQueue {
public:
    using Sink = std::function<long(const char* data, std::size_t size)>;

    OutputQueue(int fd, Sink sink, std::size_t maxLines);
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // A write that fails (EPIPE, ENOSPC, EIO, ...) is handed once to the callback (set before
    // the first push) on the writer's thread, with errno's value.
    void onFailure(std::function<void(int error)> callback);
    // Never blocks (beyond the queue's own lock): the line goes to a bounded queue and returns
    // true, or false when maxLines lines already wait (the line is dropped). A replaceable line
    // (one port's progress, key = the port) takes the place of the key's newest waiting line
    // when that one is replaceable too, so progress is coalesced while the reader is slow and
    // every port's lines keep their order. After a failed write every line is discarded (push
    // returns true: the failure was told once).
    bool push(std::string line, const std::string& key = {}, bool replaceable = false);
    // Waits until every line is written or a write failed (true only if all were written),
    // asking giveUp() every 50 ms whether to stop waiting (false then).
    bool drain(const std::function<bool()>& giveUp);
    // Ends the writer; lines not written are dropped. The destructor stops.
    void stop();

private:
    struct Entry {
        std::string key;
        bool replaceable;
        std::string text;
    };
    void writeLoop();
    // Writes text whole; false when a write failed or the writer stops.
    bool writeWhole(const std::string& text);

    const int fd_;
    const Sink sink_;
    const std::size_t maxLines_;
    std::function<void(int)> onFailure_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> lines_;
    bool writing_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

} // namespace sorbel::cli
