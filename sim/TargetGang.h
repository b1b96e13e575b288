// TargetGang: many simulated boards served by one thread, so that a gang of boards measures
// SORBEL and not its simulators.
//
//  start(error), stop(): opens the lines and serves them; ends the loop and closes them
//  size(), portPath(board): the boards and their lines
//  setFlash(board, address, bytes), flash(board): a board's flash
//  packets, wakeBytesReceived, resyncFrames, runStarted, packetsHandled, bytesProgrammed,
//    bytesLostWhileErasing (board): what a board saw
//  dumpFlash(board, path, error), writeLog(board, path, error): a board's flash, its log
//  waitFor(condition, limit): waits until condition() is true or the limit has passed
//
// start() opens one pseudo-terminal per board and serves them all from one poll loop. Each
// byte read is stamped with the time it had crossed its board's line (paced at options.baud,
// ten bits a byte); a command is carried out when its last byte is in, and its answer (or
// the identification text after a wake byte) is queued with the times its bytes leave the
// modelled line. The loop sleeps in ppoll until the next input or the next byte due; nothing
// spins or sleeps per board, so N boards cost about N times one board's events.
//
// Each board behaves as a SimulatedTarget with the same options: the chip's times, answer
// delays, input lost while an erase stalls the chip, maxCommandData and eraseAckAfter. The
// fault knobs (silent, wrong or noisy answers, hang-ups, boards taken away) and a named
// device belong to SimulatedTarget alone; start() refuses them. An answer leaves when the
// loop wakes, a few tens of microseconds after it is due (SimulatedTarget spins to be
// exact), so compare a gang with a gang of one.
//
// Boards are numbered from 0 in calls. Every member may be called from any thread; the
// getters return consistent copies.
#pragma once

#include "sim/SimulatedTarget.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorbel::sim {

class TargetGang {
public:
    TargetGang(int boards, TargetOptions options);
    ~TargetGang(); // stops
    TargetGang(const TargetGang&) = delete;
    TargetGang& operator=(const TargetGang&) = delete;

    // Opens the lines and starts the loop thread. false with a reason in error.
    bool start(std::string& error);
    // Ends the loop and closes the lines, after letting what was just sent reach SORBEL (up
    // to 0.5 s after the last byte). Idempotent.
    void stop();

    int size() const;
    std::string portPath(int board) const;

    void setFlash(int board, std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> flash(int board) const; // targetFlashSize bytes
    std::vector<ReceivedPacket> packets(int board) const;
    int wakeBytesReceived(int board) const;
    int resyncFrames(int board) const;
    bool runStarted(int board) const;
    // Packets fully dealt with: the answer written to the line.
    int packetsHandled(int board) const;
    std::uint64_t bytesProgrammed(int board) const;
    std::uint64_t bytesLostWhileErasing(int board) const;

    bool dumpFlash(int board, const std::string& path, std::string& error) const;
    bool writeLog(int board, const std::string& path, std::string& error) const;

    // Waits until condition() is true (checked after every event and every 10 ms) or the
    // limit has passed; returns the last result. condition runs without the gang's lock.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sorbel::sim
