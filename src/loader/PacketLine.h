// PacketLine: what sendPacket needs of the line to the target loader, and nothing more. The
// serial port is one (sendPacket's SerialPort overloads adapt it); a test can give a line of
// its own with a clock of its own, so that an answer can be placed at an exact moment.
//
//  readByte(byte): one byte, waiting at most answerWait()
//  readPending(buffer, n): the bytes that have already arrived, without waiting
//  write(data, n): blocks until the bytes have left
//  readAnswer(buffer, n): the first byte as readByte waits for it, with every byte behind it
//  writeCommand(data, n): as write, but may return once the system has taken the bytes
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
    // Waits for the first byte as readByte does, then gives it with every byte already there,
    // up to maxBytes (>= 1): a count below maxBytes means nothing more had arrived. 0 when none
    // came. By default readByte, then readPending; a line that can do it in one read does.
    virtual std::uint32_t readAnswer(std::uint8_t* buffer, std::uint32_t maxBytes) {
        if (maxBytes == 0 || readByte(buffer[0]) != 1) {
            return 0;
        }
        return 1 + readPending(buffer + 1, maxBytes - 1);
    }
    // As write, but may return once the system has taken the bytes, before they have left (the
    // answer, which can only follow the last byte, shows that they left; the purge before a
    // resend finds what is still queued). By default write.
    virtual std::uint32_t writeCommand(const std::uint8_t* data, std::uint32_t length) {
        return write(data, length);
    }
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
