// CommandPacket and sendPacket: one framed command to the target loader and its answer.
//
// A packet on the line: 0x07 0x0E, length (n + 5), command letter, 32-bit address most
// significant byte first, n data bytes, checksum (the bytes from the length byte to the
// checksum add up to 0 modulo 256). The loader answers every packet with one byte; only
// 0x06 acknowledges it.
//
//  framePacket(command, address, data, count): frames any command
//  massErasePacket(), pageErasePacket(page), writePacket(...), verifyPacket(...), runPacket():
//    the loader's commands, framed
//  rotateForVerify(b): a verify data byte as the loader expects it
//  resyncFrame(): the 25-byte resynchronisation frame
//  sendPacket(port or line, packet, sink, ...): one command until acknowledged or given up
//  PacketSender(line, sink).send(packet): the commands of one job, one after the other
//  SerialPacketLine(port): the serial port as a PacketLine
#pragma once

#include "loader/PacketLine.h"
#include "serial/MessageSink.h"
#include "serial/SerialPort.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sorbel {

inline constexpr std::uint8_t packetStart1 = 0x07;
inline constexpr std::uint8_t packetStart2 = 0x0E;
inline constexpr std::uint8_t commandErase = 0x45;  // 'E'
inline constexpr std::uint8_t commandWrite = 0x57;  // 'W'
inline constexpr std::uint8_t commandVerify = 0x56; // 'V'
inline constexpr std::uint8_t commandRun = 0x52;    // 'R'
inline constexpr std::uint8_t ackByte = 0x06;
inline constexpr std::uint8_t wakeByte = 0x08;
inline constexpr std::size_t packetBufferSize = 256;
inline constexpr std::size_t maxPacketData = 247; // 8 header bytes + 247 + checksum = 256
inline constexpr std::size_t packetOverhead = 9;  // start bytes, length, command, address, checksum
inline constexpr std::size_t resyncFrameSize = 25;
inline constexpr int maxSendAttempts = 10;
inline constexpr std::uint32_t flashPageSize = 512;
// How long an erase that is never acknowledged is retried before it is given up.
inline constexpr std::chrono::seconds eraseRetryLimit{30};
// How long an erase's first attempt listens for its answer (a page erase takes a chip tens
// to hundreds of milliseconds), and the most that a later attempt listens.
inline constexpr std::chrono::milliseconds eraseAnswerWait{500};
inline constexpr std::chrono::milliseconds eraseAnswerWaitLimit{2000};

struct CommandPacket {
    std::array<std::uint8_t, packetBufferSize> bytes{};

    std::uint8_t length() const { return bytes[2]; }
    std::uint8_t command() const { return bytes[3]; }
    // Bytes on the line: length + 4.
    std::size_t size() const { return std::size_t{bytes[2]} + 4; }
    std::uint32_t address() const;
};

// Frames any command; count must not exceed maxPacketData.
CommandPacket framePacket(std::uint8_t command, std::uint32_t address, const std::uint8_t* data,
                          std::size_t count);
CommandPacket massErasePacket();
CommandPacket pageErasePacket(std::uint32_t pageAddress);
CommandPacket writePacket(std::uint32_t address, const std::uint8_t* data, std::size_t count);
// Data bytes are rotated left by three bits, as the loader expects for verify.
CommandPacket verifyPacket(std::uint32_t address, const std::uint8_t* data, std::size_t count);
CommandPacket runPacket();

std::uint8_t rotateForVerify(std::uint8_t b);
// 23 bytes 0x00, then 0x07 0x07.
const std::array<std::uint8_t, resyncFrameSize>& resyncFrame();

// How the attempts of one sendPacket call were answered, for a caller that reports a command
// given up: refused (a byte other than 0x06) or unanswered (silence through the wait).
struct PacketAnswers {
    int refused = 0;
    int unanswered = 0;
};

// Runs on the thread that owns the line and blocks until the packet is acknowledged or given
// up. It returns the number of failed attempts before the acknowledged one: 0 to 9, or 10
// (maxSendAttempts) when ten attempts failed.
//
// Each attempt: read what has arrived, purge both directions, write the packet, and listen
// for one answer byte: for 2 W (W the one-byte read time-out) in general; for an erase, at
// least eraseAnswerWait, and after an attempt that went unanswered as long as the attempts
// before it took (up to eraseAnswerWaitLimit), since a chip that erases may be busy for a
// while and every copy sent meanwhile costs time. An attempt answered with 0x06 in that time
// is acknowledged; any other byte, or silence, fails it, and the 25-byte resynchronisation
// frame follows. Before the purge that precedes a resend, a 0x06 that has arrived since
// (the late answer to the attempt outstanding) acknowledges it, and nothing more is sent. A
// byte waiting before the first attempt answers nothing and is dropped.
//
// Never a stale answer: the loader's 0x06 carries no sequence number, so a command sent more
// than once may be answered once per copy, late, and a copy may keep the chip busy after the
// answer taken (an erase that outlasted the wait and was received twice). So whenever a
// command needed more than one attempt, sendPacket does not return until the line has been
// quiet for as long as the command took to be acknowledged (from its first attempt) plus W,
// and drops whatever arrives meanwhile: every copy the chip received has then been answered
// and none is running, and no answer is left to be taken for the next command's. This holds
// for every command (erase, write, verify, run). A command acknowledged on its first attempt
// costs nothing more. The quiet wait ends at the latest once every copy could have been
// carried out one after the other (a line that chatters for ever cannot hold the sender).
//
// Erase commands are not limited to ten attempts: they are repeated, under the same rules,
// until acknowledged (result 0) or until eraseRetryLimit has passed (result 10). A short
// write shows "Write error" on the sink and goes on. A line that is aborted or hung up ends
// the attempts at once with 10. The SerialPort overloads run on the port (its clock is
// steady_clock).
int sendPacket(SerialPort& port, const CommandPacket& packet, MessageSink& sink);
// The same, counting how the failed attempts were answered into answers (reset first).
int sendPacket(SerialPort& port, const CommandPacket& packet, MessageSink& sink,
               PacketAnswers& answers);
// The same with the erase limit given (tests use a short one). Also ends at once with 10
// when the port is aborted or its line hangs up, for erase commands too.
int sendPacket(SerialPort& port, const CommandPacket& packet, MessageSink& sink,
               std::chrono::milliseconds eraseLimit, PacketAnswers* answers = nullptr);
// The same on any line (a test's line with a clock of its own).
int sendPacket(PacketLine& line, const CommandPacket& packet, MessageSink& sink,
               std::chrono::milliseconds eraseLimit, PacketAnswers* answers = nullptr);

// The serial port as a PacketLine: the answer with whatever arrived with it in one read
// (SerialPort::readSome), a command's write without the wait for the output queue
// (SerialPort::writeUndrained). W is the port's one-byte read time-out at its rate when built.
class SerialPacketLine final : public PacketLine {
public:
    explicit SerialPacketLine(SerialPort& port);

    int readByte(std::uint8_t& byte) override;
    std::uint32_t readPending(std::uint8_t* buffer, std::uint32_t maxBytes) override;
    std::uint32_t readAnswer(std::uint8_t* buffer, std::uint32_t maxBytes) override;
    std::uint32_t write(const std::uint8_t* data, std::uint32_t length) override;
    std::uint32_t writeCommand(const std::uint8_t* data, std::uint32_t length) override;
    void purge(unsigned flags) override;
    bool gone() const override;
    std::chrono::milliseconds answerWait() const override { return wait_; }
    Clock::time_point now() const override { return Clock::now(); }

private:
    SerialPort& port_;
    std::chrono::milliseconds wait_;
};

// Sends the commands of one job one after the other on one line, with sendPacket's rules, and
// keeps what the last command left: the first attempt's purge drops what waits before a
// command, except where the command before was acknowledged on its first attempt by a 0x06
// that came alone (nothing had arrived behind it) and this one follows within W. That copy's
// one answer has then been read and nothing of the loader is left to come. The free sendPacket
// calls are a sender's first command: they always purge first. A packet's write need not wait
// for it to leave (PacketLine::writeCommand): its answer shows that it left; the
// resynchronisation frame's write does wait.
class PacketSender {
public:
    PacketSender(PacketLine& line, MessageSink& sink,
                 std::chrono::milliseconds eraseLimit = eraseRetryLimit);
    // As sendPacket, with the purge rule above the class.
    int send(const CommandPacket& packet, PacketAnswers* answers = nullptr);

private:
    PacketLine& line_;
    MessageSink& sink_;
    std::chrono::milliseconds eraseLimit_;
    // The last command was acknowledged on its first attempt by a 0x06 that came alone, read
    // at settledAt_.
    bool settled_ = false;
    PacketLine::Clock::time_point settledAt_{};
};

} // namespace sorbel
