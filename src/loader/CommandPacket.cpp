#include "loader/CommandPacket.h"

#include <algorithm>

namespace sorbel {

namespace {

constexpr std::uint8_t massErasePageCount = 0x00;
constexpr std::uint8_t pageErasePageCount = 0x01;
constexpr const char* writeErrorText = "Write error";

// What an attempt's answer read turned out to be.
enum class Answer { acknowledged, refused, silent };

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

// What one attempt heard: its answer, whether the answer came alone (nothing had arrived
// behind it), and whether a 0x06 came behind it.
struct Heard {
    Answer answer = Answer::silent;
    bool alone = false;
    bool ackBehind = false;
};

// The answer read takes up to this many bytes at once; fewer tell that nothing else waited.
constexpr std::uint32_t answerReadSize = 16;

// One answer byte, listened for until `until` (at least one read). Any byte other than 0x06
// refuses the attempt. What arrived with it is read too: the caller learns whether the input
// is empty without another call.
Heard awaitAnswer(PacketLine& line, PacketLine::Clock::time_point until) {
    Heard heard;
    do {
        std::array<std::uint8_t, answerReadSize> got{};
        const std::uint32_t n = line.readAnswer(got.data(), answerReadSize);
        if (n > 0) {
            heard.answer = got[0] == ackByte ? Answer::acknowledged : Answer::refused;
            heard.alone = n == 1;
            heard.ackBehind =
                std::find(got.begin() + 1, got.begin() + n, ackByte) != got.begin() + n;
            return heard;
        }
    } while (!line.gone() && line.now() < until);
    return heard;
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
    SerialPacketLine line(port);
    return sendPacket(line, packet, sink, eraseLimit, answers);
}

int sendPacket(PacketLine& line, const CommandPacket& packet, MessageSink& sink,
               std::chrono::milliseconds eraseLimit, PacketAnswers* answers) {
    PacketSender sender(line, sink, eraseLimit);
    return sender.send(packet, answers);
}

SerialPacketLine::SerialPacketLine(SerialPort& port)
    : port_(port), wait_(SerialPort::readTimeout(1, port.baudRate())) {}

int SerialPacketLine::readByte(std::uint8_t& byte) {
    return port_.readByte(byte);
}

std::uint32_t SerialPacketLine::readPending(std::uint8_t* buffer, std::uint32_t maxBytes) {
    return port_.readPending(buffer, maxBytes);
}

std::uint32_t SerialPacketLine::readAnswer(std::uint8_t* buffer, std::uint32_t maxBytes) {
    return port_.readSome(buffer, maxBytes);
}

std::uint32_t SerialPacketLine::write(const std::uint8_t* data, std::uint32_t length) {
    return port_.write(data, length);
}

std::uint32_t SerialPacketLine::writeCommand(const std::uint8_t* data, std::uint32_t length) {
    return port_.writeUndrained(data, length);
}

void SerialPacketLine::purge(unsigned flags) {
    port_.purge(flags);
}

bool SerialPacketLine::gone() const {
    return port_.aborted() || port_.hungUp();
}

PacketSender::PacketSender(PacketLine& line, MessageSink& sink,
                           std::chrono::milliseconds eraseLimit)
    : line_(line), sink_(sink), eraseLimit_(eraseLimit) {}

int PacketSender::send(const CommandPacket& packet, PacketAnswers* answers) {
    using Clock = PacketLine::Clock;
    PacketLine& line = line_;
    MessageSink& sink = sink_;
    PacketAnswers unread;
    PacketAnswers& counted = answers != nullptr ? *answers : unread;
    counted = {};
    const bool erase = packet.command() == commandErase;
    const auto size = static_cast<std::uint32_t>(packet.size());
    const auto& frame = resyncFrame();
    const auto wait = line.answerWait();
    const auto deadline = line.now() + eraseLimit_;
    // The first attempt's purge can go when the command before was acknowledged on its first
    // attempt, its 0x06 came alone, and this one follows within W. The loader answers each
    // copy it receives once, and that copy's one answer has been read: nothing of the loader
    // is left to arrive. A byte from elsewhere (noise) that arrived in the few microseconds
    // since would be dropped by a purge, but the same byte a moment later, while this answer
    // is awaited, would not: the purge makes no difference that the answer read could rely
    // on. Otherwise (the sender's first command, a command after a retried one, an answer
    // with bytes behind it, a pause longer than W) the purge drops whatever waits.
    const bool purgeFirst = !settled_ || line.now() - settledAt_ > wait;
    settled_ = false;
    // Copies sent; all but the last have failed.
    int attempts = 0;
    Clock::time_point firstSent{};
    bool lastSilent = false;
    // A 0x06 that came behind a refusal; before the purge it acknowledges the attempt, as
    // one that arrived after the answer read does.
    bool ackBehind = false;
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
        if (attempts > 0) {
            const bool pending = acknowledgementPending(line);
            if (pending || ackBehind) {
                return acknowledged();
            }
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

        if (attempts > 0 || purgeFirst) {
            line.purge(purgeAll);
        }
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
        // The packet need not have left when the write returns: its answer can only follow
        // its last byte, and when none comes the resynchronisation frame's write (which
        // waits for the output queue) and the purge before the next copy deal with what is
        // still queued.
        if (line.writeCommand(packet.bytes.data(), size) != size) {
            if (line.gone()) {
                return maxSendAttempts;
            }
            sink.showMessage(writeErrorText);
        }
        const Heard heard = awaitAnswer(line, sent + listen);
        if (heard.answer == Answer::acknowledged) {
            if (attempts == 1 && heard.alone) {
                settled_ = true;
                settledAt_ = line.now();
            }
            return acknowledged();
        }
        ackBehind = heard.ackBehind;
        lastSilent = heard.answer == Answer::silent;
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
