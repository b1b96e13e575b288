// SerialLine: the few primitives a platform gives SerialPort; every rule of the port (its
// time-outs, the hang-up marking and its one report per opening, abort, purge, the output
// drain of write, the operator's messages and which failure gives which) is SerialPort's,
// written once in SerialPort.cpp.
//
// A line is an object with virtual calls so that a link of another kind (a network port) is
// one more implementation of the same calls. SerialLinePosix.cpp (termios) and
// SerialLineWin32.cpp (the Win32 communications API) are the platforms' lines; each also
// gives platformDeviceName() and makePlatformLine().
//
//  wakeProblem(label): "" when the line's wake-up was made, else why an open refuses
//  wake(), clearWake(): makes a wait look at the abort signal; drops a left-over wake-up
//  label(portName): how messages name the port
//  open(portName, label, baud, roots): opens the device, raw 8N1
//  close(reason): puts back what open found and closes
//  receive(buffer, n, deadline): waits for bytes
//  receivePending(buffer, n): the bytes already there, never waiting
//  send(data, n, deadline): hands bytes to the system
//  outputQueued(): the bytes the system still holds for sending
//  discard(input, output): drops queued input and/or output
//  setModemLine(line, raised, reason): sets a modem line
//  pause(length), shortestPause(): sleeps until length or abort; the shortest pause kept
//  hangUpReason(withCause): the reason for a line found hung up earlier
//  makePlatformLine(signal), platformDeviceName(portName), quotedForMessage(text): the
//    platform's line, its device names, a quoted text for a message
//
// Every call but wake() belongs to the thread that owns the port. The line is built once with
// the port, together with whatever wakes its waits (an eventfd, an event). The abort state
// itself is the port's AbortSignal, which the line reads. Every wait (receive, send, pause)
// ends at once when the signal is raised, and never outlives its deadline; a wait never
// consumes the signal.
#pragma once

#include "serial/PortDiscovery.h"
#include "serial/SerialPort.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace sorbel {

// abort() counts; an open that succeeds marks every abort counted before it as dealt with.
// Raised while the two differ.
class AbortSignal {
public:
    bool raised() const { return count_.load() != cleared_.load(); }
    unsigned long count() const { return count_.load(); }
    void raise() { count_.fetch_add(1); }
    void clearUpTo(unsigned long count) { cleared_.store(count); }

private:
    std::atomic<unsigned long> count_{0};
    std::atomic<unsigned long> cleared_{0};
};

class SerialLine {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome { done, timedOut, aborted, hungUp, failed };
    struct Transfer {
        std::uint32_t count = 0;
        Outcome outcome = Outcome::done;
        std::string reason; // for hungUp and failed
    };

    // Which first line of the operator's message a refused open gives.
    enum class OpenFault { none, port, rate, timeouts };
    struct OpenFailure {
        OpenFault fault = OpenFault::none;
        long code = 0; // the system's error number, for OpenFault::rate
        std::string reason;
    };

    virtual ~SerialLine() = default;

    // Empty when the wake-up of the waits was made, else the reason an open refuses with.
    virtual std::string wakeProblem(const std::string& label) const = 0;
    // Callable from any thread; makes a wait in progress look at the signal.
    virtual void wake() = 0;
    // Drops a wake-up left over from an abort that an open has dealt with.
    virtual void clearWake() = 0;

    // How messages name the port ("COM1 (/dev/ttyS0)", "COM12").
    virtual std::string label(const std::string& portName) const = 0;
    // Opens the device exclusively, raw 8N1 at the rate, no flow control, queues flushed, DTR
    // raised, RTS low; kind none when done. Otherwise the device is closed again and failure
    // says which of the operator's first lines the fault belongs to and why, naming the port by
    // label. The baud rate is positive.
    virtual OpenFailure open(const std::string& portName, const std::string& label, long baud,
                             const DiscoveryRoots& roots) = 0;
    // Puts back what open found and closes; false with the reason (naming the port) when the
    // system refused, the line closed all the same.
    virtual bool close(std::string& reason) = 0;

    // Waits until at least one byte is there (then takes up to n of them), the deadline passes
    // (timedOut), or abort (aborted); hungUp when the line has gone, failed on another fault,
    // each with a reason naming the port. A result done with a count of 0 is allowed: the
    // caller asks again until its deadline.
    virtual Transfer receive(std::uint8_t* buffer, std::uint32_t n, Clock::time_point deadline) = 0;
    // Up to n bytes already there, never waiting; hungUp as above.
    virtual Transfer receivePending(std::uint8_t* buffer, std::uint32_t n) = 0;
    // Hands bytes to the system, waiting for room until the deadline; the count handed over,
    // possibly fewer than n.
    virtual Transfer send(const std::uint8_t* data, std::uint32_t n,
                          Clock::time_point deadline) = 0;
    // The bytes the system still holds for sending; -1 when it cannot tell.
    virtual long outputQueued() const = 0;
    // Drops queued input and/or output.
    virtual void discard(bool input, bool output) = 0;
    // False with the driver's reason when it refuses.
    virtual bool setModemLine(ModemLine line, bool raised, std::string& reason) = 0;

    // Sleeps for length or until abort; false when aborted.
    virtual bool pause(std::chrono::microseconds length) const = 0;
    // The shortest pause the platform's waits can keep.
    virtual std::chrono::microseconds shortestPause() const = 0;
    // The reason for a line found hung up earlier; withCause adds the system's text for a
    // device that is gone where the platform has one.
    virtual std::string hangUpReason(bool withCause) const = 0;
};

// The platform's serial line, reading signal for aborts.
std::unique_ptr<SerialLine> makePlatformLine(const AbortSignal& signal);
// SerialPort::deviceName's mapping on this platform.
std::string platformDeviceName(const std::string& portName);
// A name or value quoted for a message, control bytes shown as \xNN.
std::string quotedForMessage(const std::string& text);

} // namespace sorbel
