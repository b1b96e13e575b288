// SerialPort's rules, the same on every platform; the contract is in SerialPort.h. The
// platform gives the primitives behind SerialLine.h: waits, reads, writes, the output queue,
// the line format and the modem lines.
#include "serial/SerialPort.h"

#include "serial/SerialLine.h"
#include "system/EscapedText.h"

#include <algorithm>
#include <string_view>

namespace sorbel {

namespace {

using Clock = SerialLine::Clock;
using Outcome = SerialLine::Outcome;

// Time-out rule of the loader link, in milliseconds.
constexpr long readMultiplierDividend = 2000;
constexpr long readConstantDividend = 2000000;
constexpr long writeMultiplierMs = 10;
constexpr long writeConstantMs = 5000;

// While waiting for the output queue to empty, look again at least this often.
constexpr std::chrono::microseconds maxDrainPause{20000};
// Bits a byte takes on the line (start, eight data, stop).
constexpr long long bitsPerByte = 10;
constexpr long long microsecondsPerSecond = 1000000;

constexpr const char* textOpenError = "Communication Port Error.";
constexpr const char* textTimeoutError = "Unable to set the time-out parameters";
constexpr const char* textReadError = "Reading of serial communication has problem.";
constexpr const char* textCloseError = "Port Closing Error.";
constexpr const char* textNoPortNamed = "No port is named: the Port setting is empty.";
constexpr const char* textNotOpen = "The port is not open.";

bool hasControlByte(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return isControlByte(static_cast<unsigned char>(c)); });
}

std::string firstLine(const SerialLine::OpenFailure& failure) {
    switch (failure.fault) {
    case SerialLine::OpenFault::rate:
        return "SerialPort error " + std::to_string(failure.code);
    case SerialLine::OpenFault::timeouts:
        return textTimeoutError;
    case SerialLine::OpenFault::port:
    case SerialLine::OpenFault::none:
        break;
    }
    return textOpenError;
}

} // namespace

std::string quotedForMessage(const std::string& text) {
    std::string out = "\"";
    out += escapeControlBytes(text, HexDigits::upper);
    out += '"';
    return out;
}

struct SerialPort::Impl {
    explicit Impl(const LineMaker& make) : line(make(signal)) {}

    AbortSignal signal;
    std::unique_ptr<SerialLine> line;
    int openFlag = 0;
    long baud = 0;
    std::string label; // the port as messages name it
    MessageSink* sink = nullptr;
    TrafficProbe probe = nullptr;
    void* probeContext = nullptr;
    DiscoveryRoots discoveryRoots; // where the message about an absent port looks

    std::atomic<bool> hungUp{false};
    bool hangUpReported = false;
    // False while our output queue is known to be empty: the last write drained it (or an open
    // or purge flushed it). A purge then has no output to drop and need not ask.
    bool outputMayBeQueued = false;

    bool aborted() const { return signal.raised(); }

    void report(const std::string& first, const std::string& reason) const {
        if (sink == nullptr) {
            return;
        }
        sink->showMessage(reason.empty() ? first : first + "\n" + reason);
    }

    // The read-failure message for a line that has hung up, shown once per opening.
    void reportHangUpOnce(const std::string& reason) {
        if (!hangUpReported) {
            hangUpReported = true;
            report(textReadError, reason);
        }
    }

    // Hands the bytes to the system, waiting for room until the deadline; returns the count
    // it took. A line found gone is marked hung up.
    std::uint32_t handOver(const std::uint8_t* data, std::uint32_t length,
                           Clock::time_point deadline) {
        std::uint32_t done = 0;
        while (done < length) {
            const auto transfer = line->send(data + done, length - done, deadline);
            done += transfer.count;
            if (transfer.outcome == Outcome::hungUp) {
                hungUp.store(true);
            }
            if (transfer.outcome != Outcome::done || transfer.count == 0) {
                break;
            }
        }
        return done;
    }

    // Waits until the output queue is empty, the deadline passes or abort() is called;
    // returns how many bytes are still queued, -1 when the system cannot tell.
    long drainOutput(Clock::time_point deadline) const {
        for (;;) {
            const long queued = line->outputQueued();
            if (queued <= 0) {
                return queued;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                return queued;
            }
            // Sleep as long as the queued bytes need, to the microsecond, so that a packet's
            // write ends when its last byte has left.
            const auto needed =
                std::chrono::microseconds(static_cast<long long>(queued) * bitsPerByte *
                                          microsecondsPerSecond / std::max(baud, 1L));
            auto pause = std::clamp(needed, line->shortestPause(), maxDrainPause);
            pause = std::min(pause, std::chrono::ceil<std::chrono::microseconds>(deadline - now));
            if (!line->pause(pause)) {
                return queued;
            }
        }
    }

    // Closes the line; output that write() did not report sent is dropped first, so closing
    // never waits on it. Only such output, and only when the queue still holds some (after
    // writeUndrained it is usually empty): flushing an empty queue would throw away, on a
    // pseudo-terminal, bytes the other end has not read yet.
    bool closeLine(std::string& reason) {
        if (outputMayBeQueued && line->outputQueued() != 0) {
            line->discard(false, true);
        }
        outputMayBeQueued = false;
        return line->close(reason);
    }
};

SerialPort::SerialPort() : SerialPort(makePlatformLine) {}

SerialPort::SerialPort(const LineMaker& make) : impl_(std::make_unique<Impl>(make)) {}

SerialPort::~SerialPort() {
    if (impl_->openFlag == 1) {
        impl_->openFlag = 0;
        std::string reason;
        impl_->closeLine(reason);
    }
}

SerialPort& SerialPort::instance() {
    // Never destroyed: a worker still running while the process ends never meets a port
    // that static destruction took away. The system closes the device at exit.
    static SerialPort* port = new SerialPort;
    return *port;
}

void SerialPort::setMessageSink(MessageSink* sink) {
    impl_->sink = sink;
}

void SerialPort::setDiscoveryRoots(const DiscoveryRoots& roots) {
    impl_->discoveryRoots = roots;
}

std::string SerialPort::deviceName(const std::string& portName) {
    return platformDeviceName(portName);
}

std::chrono::milliseconds SerialPort::readTimeout(std::uint32_t n, long baud) {
    if (baud <= 0) {
        return std::chrono::milliseconds{0};
    }
    long long multiplier = readMultiplierDividend / baud + 1;
    long long constant = readConstantDividend / baud + 1;
    return std::chrono::milliseconds{static_cast<long long>(n) * multiplier + constant};
}

std::chrono::milliseconds SerialPort::writeTimeout(std::uint32_t n) {
    return std::chrono::milliseconds{static_cast<long long>(n) * writeMultiplierMs +
                                     writeConstantMs};
}

int SerialPort::open(const std::string& portName, long baud) {
    Impl& p = *impl_;
    if (p.openFlag == 1) {
        return 0;
    }
    const unsigned long abortsBefore = p.signal.count();

    if (portName.empty()) {
        p.report(textOpenError, textNoPortNamed);
        return 0;
    }
    if (hasControlByte(portName)) {
        p.report(textOpenError,
                 "The port name " + quotedForMessage(portName) + " contains a control character.");
        return 0;
    }
    const std::string label = p.line->label(portName);
    // The time-outs divide by the rate: refuse a rate that is not positive before anything
    // else, and before the device is touched.
    if (baud <= 0) {
        p.report(textTimeoutError,
                 label + ": the baud rate " + std::to_string(baud) + " is not a positive number.");
        return 0;
    }
    if (const std::string problem = p.line->wakeProblem(label); !problem.empty()) {
        p.report(textOpenError, problem);
        return 0;
    }
    if (const auto failure = p.line->open(portName, label, baud, p.discoveryRoots);
        failure.fault != SerialLine::OpenFault::none) {
        p.report(firstLine(failure), failure.reason);
        return 0;
    }
    p.label = label;
    p.baud = baud;
    p.hungUp.store(false);
    p.hangUpReported = false;
    p.outputMayBeQueued = false;
    p.line->clearWake();
    p.signal.clearUpTo(abortsBefore); // an abort that came during this open still holds
    if (p.aborted()) {
        p.line->wake();
    }
    p.openFlag = 1;
    return 1;
}

int SerialPort::close() {
    Impl& p = *impl_;
    if (p.openFlag != 1) {
        return 0;
    }
    p.openFlag = 0;
    if (std::string reason; !p.closeLine(reason)) {
        p.report(textCloseError, reason);
        return 0;
    }
    return 1;
}

int SerialPort::isOpen() const {
    return impl_->openFlag;
}

int SerialPort::read(char* buffer, std::uint32_t maxBytes, std::uint32_t& bytesRead) {
    Impl& p = *impl_;
    bytesRead = 0;
    if (p.aborted()) {
        return 0;
    }
    if (p.openFlag != 1) {
        p.report(textReadError, textNotOpen);
        return 0;
    }
    if (p.hungUp.load()) {
        p.hangUpReported = true;
        p.report(textReadError, p.line->hangUpReason(false));
        return 0;
    }
    const auto deadline = Clock::now() + readTimeout(maxBytes, p.baud);
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer);
    std::uint32_t got = 0;
    int result = 1;
    std::string problem;
    while (got < maxBytes) {
        auto transfer = p.line->receive(bytes + got, maxBytes - got, deadline);
        got += transfer.count;
        if (transfer.outcome == Outcome::done) {
            continue;
        }
        if (transfer.outcome != Outcome::timedOut) {
            result = 0;
            problem = std::move(transfer.reason);
        }
        if (transfer.outcome == Outcome::hungUp) {
            p.hungUp.store(true);
            p.hangUpReported = true;
        }
        break;
    }
    bytesRead = got;
    if (got > 0) {
        buffer[got] = '\0';
    }
    if (result == 0 && !problem.empty()) {
        p.report(textReadError, problem);
    }
    return result;
}

int SerialPort::readByte(std::uint8_t& byte) {
    // Read into a byte of its own: byte stays unchanged when none came.
    std::uint8_t c = 0;
    if (readSome(&c, 1) != 1) {
        return 0;
    }
    byte = c;
    return 1;
}

std::uint32_t SerialPort::readSome(std::uint8_t* buffer, std::uint32_t maxBytes) {
    Impl& p = *impl_;
    if (p.aborted() || p.openFlag != 1 || maxBytes == 0) {
        return 0;
    }
    if (p.hungUp.load()) {
        p.reportHangUpOnce(p.line->hangUpReason(true));
        return 0;
    }
    const auto deadline = Clock::now() + readTimeout(1, p.baud);
    for (;;) {
        // One read takes the first byte and whatever arrived with it.
        const auto transfer = p.line->receive(buffer, maxBytes, deadline);
        if (transfer.count > 0) {
            if (p.probe != nullptr) {
                p.probe(p.probeContext, Traffic::byteRead);
            }
            return transfer.count;
        }
        if (transfer.outcome == Outcome::hungUp) {
            p.hungUp.store(true);
            p.reportHangUpOnce(transfer.reason);
        }
        if (transfer.outcome != Outcome::done) {
            return 0;
        }
    }
}

std::uint32_t SerialPort::readPending(std::uint8_t* buffer, std::uint32_t maxBytes) {
    Impl& p = *impl_;
    if (p.aborted() || p.openFlag != 1 || maxBytes == 0) {
        return 0;
    }
    if (p.hungUp.load()) {
        p.reportHangUpOnce(p.line->hangUpReason(true));
        return 0;
    }
    const auto transfer = p.line->receivePending(buffer, maxBytes);
    if (transfer.outcome == Outcome::hungUp) {
        p.hungUp.store(true);
        p.reportHangUpOnce(transfer.reason);
    }
    return transfer.count;
}

std::uint32_t SerialPort::write(const std::uint8_t* data, std::uint32_t length) {
    Impl& p = *impl_;
    if (p.aborted() || p.openFlag != 1 || length == 0) {
        return 0;
    }
    const auto deadline = Clock::now() + writeTimeout(length);
    const std::uint32_t done = p.handOver(data, length, deadline);
    // Only what has left the output queue counts as written: a purge right after must not
    // discard bytes that write reported sent.
    const long queued = done > 0 ? p.drainOutput(deadline) : 0;
    if (done > 0) {
        p.outputMayBeQueued = queued != 0;
    }
    if (p.probe != nullptr) {
        p.probe(p.probeContext, Traffic::written);
    }
    return done - std::min(done, static_cast<std::uint32_t>(std::max(queued, 0L)));
}

std::uint32_t SerialPort::writeUndrained(const std::uint8_t* data, std::uint32_t length) {
    Impl& p = *impl_;
    if (p.aborted() || p.openFlag != 1 || length == 0) {
        return 0;
    }
    const auto deadline = Clock::now() + writeTimeout(length);
    const std::uint32_t done = p.handOver(data, length, deadline);
    // The bytes may still be queued: the next purge looks before it drops output, and close
    // drops what is left.
    if (done > 0) {
        p.outputMayBeQueued = true;
    }
    if (p.probe != nullptr) {
        p.probe(p.probeContext, Traffic::written);
    }
    return done;
}

void SerialPort::purge(unsigned flags) {
    Impl& p = *impl_;
    if (p.openFlag != 1) {
        return;
    }
    const bool input = (flags & (purgeRxAbort | purgeRxClear)) != 0;
    bool output = (flags & (purgeTxAbort | purgeTxClear)) != 0;
    // write() returns only once its bytes have left the output queue, so there is output to
    // drop only after a write that timed out. Flushing an empty queue is not harmless: on a
    // pseudo-terminal it also throws away bytes the other end has not read yet, such as a
    // resynchronisation frame written just before this purge.
    if (output && p.outputMayBeQueued) {
        output = p.line->outputQueued() != 0;
        p.outputMayBeQueued = output;
    } else {
        output = false;
    }
    if (input || output) {
        p.line->discard(input, output);
    }
    if (output) {
        p.outputMayBeQueued = false;
    }
}

int SerialPort::setModemLine(ModemLine line, bool raised, std::string& reason) {
    Impl& p = *impl_;
    if (p.openFlag != 1) {
        reason = "the port is not open";
        return 0;
    }
    return p.line->setModemLine(line, raised, reason) ? 1 : 0;
}

int SerialPort::pulseModemLine(ModemLine line, bool inverted, std::chrono::milliseconds length,
                               std::string& reason) {
    // The levels open() gives the lines: DTR raised, RTS low.
    const bool openLevel = line == ModemLine::dtr;
    const bool rest = inverted ? !openLevel : openLevel;
    if (setModemLine(line, !rest, reason) == 0) {
        return 0;
    }
    const bool waited = pauseUnlessAborted(length);
    // Back to rest even after an abort: the board is never left held in reset.
    if (setModemLine(line, rest, reason) == 0) {
        return 0;
    }
    if (!waited) {
        reason.clear();
        return 0;
    }
    return 1;
}

bool SerialPort::pauseUnlessAborted(std::chrono::milliseconds length) const {
    return impl_->line->pause(length);
}

void SerialPort::setTrafficProbe(TrafficProbe probe, void* context) {
    impl_->probe = probe;
    impl_->probeContext = context;
}

void SerialPort::abort() {
    impl_->signal.raise();
    impl_->line->wake();
}

bool SerialPort::aborted() const {
    return impl_->aborted();
}

bool SerialPort::hungUp() const {
    return impl_->hungUp.load();
}

long SerialPort::baudRate() const {
    return impl_->baud;
}

} // namespace sorbel
