// TargetProcess: the sorbel-target program as a child process, for the end-to-end tests of a
// line of boards, and the packets its log holds, board by board.
//
// The constructor starts `sorbel-target ARGUMENTS --log LOG` on a thread of its own (through
// runChild, under coreutils' timeout so that the program ends at its limit even when the
// test process is gone first). port() waits up to 10 s for the device named on its first
// line; empty when the program did not start. stop() ends it with SIGTERM (it writes its log
// then) and returns what it printed and its exit status; the destructor stops it too.
//
// readPacketLog(path) parses the log (one line per packet received: number, command letter,
// address, length, data bytes, checksum, answer). The log does not name the board a packet
// went to: packetsByBoard() splits it where an erase follows another command, as every job
// of a line begins with its erase step and the boards come one after another. flashOf()
// replays one board's acknowledged writes on a flash erased to 0xFF (a write clears bits).
// Plain helpers but for the child's thread; not copyable.
#pragma once

#include "ChildProcess.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorbel::cli::test {

struct LoggedPacket {
    int number = 0;
    char command = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
    bool checksumOk = false;
    int answer = -1; // -1: no answer
};

class TargetProcess {
public:
    TargetProcess(std::vector<std::string> arguments, std::string logPath,
                  std::chrono::seconds limit = std::chrono::seconds(150));
    ~TargetProcess();
    TargetProcess(const TargetProcess&) = delete;
    TargetProcess& operator=(const TargetProcess&) = delete;

    std::string port();
    ChildResult stop();
    const std::string& logPath() const { return logPath_; }

private:
    std::string logPath_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string port_;
    bool ended_ = false;
    std::atomic<bool> stopWanted_{false};
    ChildResult result_;
    std::thread thread_;
};

// The packets of a sorbel-target log; a line that does not parse is a test failure.
std::vector<LoggedPacket> readPacketLog(const std::string& path);
std::vector<std::vector<LoggedPacket>> packetsByBoard(const std::vector<LoggedPacket>& packets);
// 65536 bytes: what the board's flash holds after its acknowledged writes.
std::vector<std::uint8_t> flashOf(const std::vector<LoggedPacket>& boardPackets);
// The board's commands as letters ("EWWWR").
std::string commandLetters(const std::vector<LoggedPacket>& boardPackets);

} // namespace sorbel::cli::test
