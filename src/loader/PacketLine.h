// PacketLine: what sendPacket needs of the line to the target loader, and nothing more. The
// serial port is one (sendPacket's SerialPort overloads adapt it); a test can give a line of
// its own with a clock of its own, so that an answer can be placed at an exact moment.
//
//  readByte(byte): one byte, waiting at most answerWait()
//  readPending(buffer, n): the bytes that have already arrived, without waiting
//  write(data, n): blocks until the bytes have left
//  purge(flags): drops what is queued in either direction
//  gone(): the line was aborted or hung up
//  answerWait(): the one-byte read time-out W at the line's rate
//  now(): the line's clock
//
// Every call on the one thread that runs sendPacket.
#pragma once

#include <chrono>
#include <cstdint>

namespace sorbel {

class PacketLine {
public:
    using Clock = std::chrono::steady_clock;

    // One byte, waiting at most answerWait(); 1 with the byte, 0 when none came (or the line is
    // gone), byte unchanged then.
    virtual int readByte(std::uint8_t& byte) = 0;
    // Up to maxBytes bytes that have already arrived, without waiting.
    virtual std::uint32_t readPending(std::uint8_t* buffer, std::uint32_t maxBytes) = 0;
    // Blocks until the bytes have left; returns the count that left.
    virtual std::uint32_t write(const std::uint8_t* data, std::uint32_t length) = 0;
    // Drops what is queued in either direction (SerialPort's purge flags).
    virtual void purge(unsigned flags) = 0;
    // True once the line was aborted or hung up; nothing more will pass.
    virtual bool gone() const = 0;
    // The one-byte read time-out W at the line's rate.
    virtual std::chrono::milliseconds answerWait() const = 0;
    // The line's clock; every time sendPacket measures is measured on it.
    virtual Clock::time_point now() const = 0;

protected:
    ~PacketLine() = default;
};

} // namespace sorbel
