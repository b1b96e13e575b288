// OutputPipe: the platform's side of standard output's writer thread (OutputPipePosix.cpp,
// OutputPipeWin32.cpp).
//
//  startQuietThread(body): a thread that runs body and takes no signal
//  waitWritable(fd, wait): a write on fd may take bytes now
//  writeSome(fd, data, size): one write
//  writePiece: the most one write hands the descriptor
//
// None prints, none throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace sorbel::cli {

// Starts a thread that runs body and takes no signal, so that SIGINT and the like reach the
// threads that act on them (POSIX: every signal blocked in it; Windows has no signals to keep
// away).
std::thread startQuietThread(std::function<void()> body);
// 1 when a write on fd may take bytes now (or fd has failed, and a write will say why), 0 when
// wait ran out first, -1 when a signal cut the wait short. Windows cannot ask a pipe or a
// console: there it is always 1 and the write may block.
int waitWritable(int fd, std::chrono::milliseconds wait);
// One write of at most size bytes; what the system's write returns (the bytes taken, or -1
// with errno set: EPIPE on both platforms when the reader of a pipe went away).
long writeSome(int fd, const char* data, std::size_t size);
// The most one write hands the descriptor, so that a pipe that polled writable takes it
// without blocking.
extern const std::size_t writePiece;

} // namespace sorbel::cli
