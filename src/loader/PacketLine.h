// PacketLine: what sendPacket needs of the line to the target loader, and nothing more. The
// serial port is one (sendPacket's SerialPort overloads adapt it); a test can give a line of
// its own with a clock of its own, so that an answer can be placed at an exact moment.
//
// Contract (every call on the one thread that runs sendPacket):
//  - readByte(byte): one byte, waiting at most answerWait(); 1 with the byte, 0 when none
//    came (or the line is gone), byte unchanged then.
//  - readPending(buffer, n): up to n bytes that have already arrived, without waiting.
//  - write(data, n): blocks until the bytes have left; returns the count that left.
//  - readAnswer(buffer, n): waits for the first byte as readByte does, then gives it with
//    every byte already there, up to n (n >= 1): a count below n means nothing more had
//    arrived. 0 when none came. By default readByte, then readPending; a line that can do it
//    in one read does.
//  - writeCommand(data, n): as write, but may return once the system has taken the bytes,
//    before they have left (the answer, which can only follow the last byte, shows that they
//    left; the purge before a resend finds what is still queued). By default write.
//  - purge(flags): drops what is queued in either direction (SerialPort's purge flags).
//  - gone(): true once the line was aborted or hung up; nothing more will pass.
//  - answerWait(): the one-byte read time-out W at the line's rate.
//  - now(): the line's clock; every time sendPacket measures is measured on it.
#pragma once

#include <chrono>
#include <cstdint>

namespace sorbel {

class PacketLine {
public:
    using Clock = std::chrono::steady_clock;

    virtual int readByte(std::uint8_t& byte) = 0;
    virtual std::uint32_t readPending(std::uint8_t* buffer, std::uint32_t maxBytes) = 0;
    virtual std::uint32_t write(const std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::uint32_t readAnswer(std::uint8_t* buffer, std::uint32_t maxBytes) {
        if (maxBytes == 0 || readByte(buffer[0]) != 1) {
            return 0;
        }
        return 1 + readPending(buffer + 1, maxBytes - 1);
    }
    virtual std::uint32_t writeCommand(const std::uint8_t* data, std::uint32_t length) {
        return write(data, length);
    }
    virtual void purge(unsigned flags) = 0;
    virtual bool gone() const = 0;
    virtual std::chrono::milliseconds answerWait() const = 0;
    virtual Clock::time_point now() const = 0;

protected:
    ~PacketLine() = default;
};

} // namespace sorbel
