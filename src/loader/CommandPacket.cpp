#include "loader/CommandPacket.h"

#include <algorithm>

namespace sorbel {

namespace {

constexpr std::uint8_t massErasePageCount = 0x00;
constexpr std::uint8_t pageErasePageCount = 0x01;
constexpr const char* writeErrorText = "Write error";

// What an attempt's answer read turned out to be.
enum class Answer { acknowledged, refused, silent };

// The serial port as sendPacket uses it.
class PortLine final : public PacketLine {
public:
    explicit PortLine(SerialPort& port)
        : port_(port), wait_(port.readTimeout(1, port.baudRate())) {}

    int readByte(std::uint8_t& byte) override { return port_.readByte(byte); }
    std::uint32_t readPending(std::uint8_t* buffer, std::uint32_t maxBytes) override {
        return port_.readPending(buffer, maxBytes);
    }
    std::uint32_t write(const std::uint8_t* data, std::uint32_t length) override {
        return port_.write(data, length);
    }
    void purge(unsigned flags) override { port_.purge(flags); }
    bool gone() const override { return port_.aborted() || port_.hungUp(); }
    std::chrono::milliseconds answerWait() const override { return wait_; }
    Clock::time_point now() const override { return Clock::now(); }

private:
    SerialPort& port_;
    std::chrono::milliseconds wait_;
};

// Reads whatever has already arrived; true when an acknowledgement is among it.
bool acknowledgementPending(PacketLine& line) {
    std::array<std::uint8_t, packetBufferSize> pending{};
    bool acknowledged = false;
    for (std::uint32_t n = 0; (n = line.readPending(pending.data(), pending.size())) > 0;) {
        for (std::uint32_t i = 0; i < n; ++i) {
            acknowledged = acknowledged || pending[i] == ackByte;
        }
    }
    return acknowledged;
}

// One answer byte, listened for until `until` (at least one read). Any byte other than 0x06
// refuses the attempt.
Answer awaitAnswer(PacketLine& line, PacketLine::Clock::time_point until) {
    do {
        std::uint8_t answer = 0;
        if (line.readByte(answer) == 1) {
            return answer == ackByte ? Answer::acknowledged : Answer::refused;
        }
    } while (!line.gone() && line.now() < until);
    return Answer::silent;
}

// Drops what arrives until the line has been quiet for `quiet`, or until `bound` has passed
// in all.
void awaitQuiet(PacketLine& line, std::chrono::nanoseconds quiet, std::chrono::nanoseconds bound) {
    const auto start = line.now();
    auto lastHeard = start;
    for (;;) {
        const auto now = line.now();
        if (line.gone() || now - lastHeard >= quiet || now - start >= bound) {
            return;
        }
        std::uint8_t byte = 0;
        if (line.readByte(byte) == 1) {
            lastHeard = line.now();
        }
    }
}

} // namespace

std::uint32_t CommandPacket::address() const {
    return (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
           (std::uint32_t{bytes[6]} << 8) | std::uint32_t{bytes[7]};
}

CommandPacket framePacket(std::uint8_t command, std::uint32_t address, const std::uint8_t* data,
                          std::size_t count) {
    // A caller asking for more than fits is cut to what the buffer holds rather than
    // writing past it.
    if (count > maxPacketData) {
        count = maxPacketData;
    }
    CommandPacket packet;
    auto& b = packet.bytes;
    b[0] = packetStart1;
    b[1] = packetStart2;
    b[2] = static_cast<std::uint8_t>(count + 5);
    b[3] = command;
    b[4] = static_cast<std::uint8_t>(address >> 24);
    b[5] = static_cast<std::uint8_t>(address >> 16);
    b[6] = static_cast<std::uint8_t>(address >> 8);
    b[7] = static_cast<std::uint8_t>(address);
    for (std::size_t i = 0; i < count; ++i) {
        b[8 + i] = data[i];
    }
    unsigned sum = 0;
    for (std::size_t i = 2; i < 8 + count; ++i) {
        sum += b[i];
    }
    b[8 + count] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    return packet;
}

CommandPacket massErasePacket() {
    const std::uint8_t pages = massErasePageCount;
    return framePacket(commandErase, 0, &pages, 1);
}

CommandPacket pageErasePacket(std::uint32_t pageAddress) {
    const std::uint8_t pages = pageErasePageCount;
    return framePacket(commandErase, pageAddress, &pages, 1);
}

CommandPacket writePacket(std::uint32_t address, const std::uint8_t* data, std::size_t count) {
    return framePacket(commandWrite, address, data, count);
}

CommandPacket verifyPacket(std::uint32_t address, const std::uint8_t* data, std::size_t count) {
    std::array<std::uint8_t, maxPacketData> rotated{};
    if (count > maxPacketData) {
        count = maxPacketData;
    }
    for (std::size_t i = 0; i < count; ++i) {
        rotated[i] = rotateForVerify(data[i]);
    }
    return framePacket(commandVerify, address, rotated.data(), count);
}

CommandPacket runPacket() {
    return framePacket(commandRun, 0, nullptr, 0);
}

std::uint8_t rotateForVerify(std::uint8_t b) {
    return static_cast<std::uint8_t>((b << 3) | (b >> 5));
}

const std::array<std::uint8_t, resyncFrameSize>& resyncFrame() {
    static const std::array<std::uint8_t, resyncFrameSize> frame = [] {
        std::array<std::uint8_t, resyncFrameSize> f{};
        f[resyncFrameSize - 2] = packetStart1;
        f[resyncFrameSize - 1] = packetStart1;
        return f;
    }();
    return frame;
}

int sendPacket(SerialPort& port, const CommandPacket& packet, MessageSink& sink) {
    return sendPacket(port, packet, sink, eraseRetryLimit);
}

int sendPacket(SerialPort& port, const CommandPacket& packet, MessageSink& sink,
               PacketAnswers& answers) {
    return sendPacket(port, packet, sink, eraseRetryLimit, &answers);
}

int sendPacket(SerialPort& port, const CommandPacket& packet, MessageSink& sink,
               std::chrono::milliseconds eraseLimit, PacketAnswers* answers) {
    PortLine line(port);
    return sendPacket(line, packet, sink, eraseLimit, answers);
}

int sendPacket(PacketLine& line, const CommandPacket& packet, MessageSink& sink,
               std::chrono::milliseconds eraseLimit, PacketAnswers* answers) {
    using Clock = PacketLine::Clock;
    PacketAnswers unread;
    PacketAnswers& counted = answers != nullptr ? *answers : unread;
    counted = {};
    const bool erase = packet.command() == commandErase;
    const auto size = static_cast<std::uint32_t>(packet.size());
    const auto& frame = resyncFrame();
    const auto wait = line.answerWait();
    const auto deadline = line.now() + eraseLimit;
    // Copies sent; all but the last have failed.
    int attempts = 0;
    Clock::time_point firstSent{};
    bool lastSilent = false;
    const auto acknowledged = [&] {
        if (attempts > 1) {
            // Another copy may still be on its way or running: wait until every copy could
            // have been answered and the chip is idle.
            const auto took = line.now() - firstSent;
            awaitQuiet(line, took + wait, (took + wait) * attempts);
        }
        return erase ? 0 : attempts - 1;
    };
    for (;;) {
        if (line.gone()) {
            return maxSendAttempts;
        }
        // Before the purge: an answer to the attempt still outstanding that has arrived
        // since its wait ended (a slow erase's, during the resynchronisation frame)
        // acknowledges it. Before the first attempt nothing is outstanding, and whatever
        // waits is dropped unread.
        if (attempts > 0 && acknowledgementPending(line)) {
            return acknowledged();
        }
        if (erase) {
            // An erase may take the loader a while; it is repeated until acknowledged, but
            // a target that never answers is given up once the limit has passed.
            if (attempts > 0 && line.now() >= deadline) {
                return maxSendAttempts;
            }
        } else if (attempts >= maxSendAttempts) {
            return maxSendAttempts;
        }

        line.purge(purgeAll);
        const auto sent = line.now();
        if (attempts == 0) {
            firstSent = sent;
        }
        auto listen = std::chrono::duration_cast<std::chrono::nanoseconds>(2 * wait);
        if (erase && wait.count() > 0) {
            // A chip that has not answered an erase may still be erasing: each further copy
            // waits as long as the ones before it took.
            auto eraseListen = std::chrono::nanoseconds(eraseAnswerWait);
            if (lastSilent) {
                eraseListen = std::clamp<std::chrono::nanoseconds>(
                    sent - firstSent, eraseAnswerWait, eraseAnswerWaitLimit);
            }
            listen = std::max(listen, eraseListen);
        }
        ++attempts;
        if (line.write(packet.bytes.data(), size) != size) {
            if (line.gone()) {
                return maxSendAttempts;
            }
            sink.showMessage(writeErrorText);
        }
        const Answer answer = awaitAnswer(line, sent + listen);
        if (answer == Answer::acknowledged) {
            return acknowledged();
        }
        lastSilent = answer == Answer::silent;
        ++(lastSilent ? counted.unanswered : counted.refused);
        if (line.gone()) {
            return maxSendAttempts;
        }
        if (line.write(frame.data(), resyncFrameSize) != resyncFrameSize) {
            if (line.gone()) {
                return maxSendAttempts;
            }
            sink.showMessage(writeErrorText);
        }
    }
}

} // namespace sorbel
