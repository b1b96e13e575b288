// SerialPort: the one RS-232 link to the target loader. Its rules (time-outs, purge, the output
// wait of write, hang-ups, abort, the operator's messages) are written once in SerialPort.cpp;
// the platform gives only the primitives behind SerialLine.h: POSIX termios
// (SerialLinePosix.cpp) or the Win32 communications API (SerialLineWin32.cpp).
// On Windows the port is COMn, opened exclusively; a port held by another program is
// "COM5 is in use by another program", an absent one "there is no COM7 on this computer;
// ports present: COM3, COM5", and a device removed during a read or write is a hang-up.
//
//  open(portName, baud): opens the device exclusively, raw 8N1; 1, or 0 after a message
//  close(): closes an open port, restoring what open found
//  isOpen(), baudRate(): the port is open; the rate of the last open
//  read(buffer, n, got): blocks until n bytes arrived or the read time-out ran out
//  readByte(byte): one byte under the same time-out
//  readPending(buffer, n): the bytes that have already arrived, without waiting
//  readSome(buffer, n): the first byte as readByte waits for it, with every byte behind it
//  write(data, n): blocks until the bytes have left the host's output queue
//  writeUndrained(data, n): hands the bytes to the system without waiting for them to leave
//  purge(flags): discards queued input and/or output
//  setModemLine(line, raised, reason): raises or lowers DTR or RTS
//  pulseModemLine(line, inverted, length, reason): the reset pulse
//  setTrafficProbe(probe, context): for measurements only
//  pauseUnlessAborted(length): waits for length, or less when abort() comes first
//  abort(), aborted(), hungUp(): stops every wait, from any thread; the line found gone
//  setMessageSink(sink), setDiscoveryRoots(roots): where messages go; where ports are found
//  deviceName(portName), readTimeout(n, baud), writeTimeout(n): names and time-outs
//
// Every call but abort(), aborted() and hungUp() belongs to the one thread that owns the port,
// normally the download worker.
// Messages: the port shows nothing itself. Each failure message goes to the sink as one text:
// the fixed first line ("Communication Port Error.", "Unable to set the time-out parameters",
// "SerialPort error %d" with the errno value, "Reading of serial communication has problem.",
// "Port Closing Error."), then '\n' and one line with the system's reason naming the port,
// e.g. "Communication Port Error.\nCOM1 (/dev/ttyS0): Permission denied: the device belongs to
// group dialout, ...". A sink can show the first line alone and lose nothing vital. The
// reasons for a device that will not open are PortErrors.h's: permission denied names the
// device's group and how to join it, busy says another program holds the port, an absent
// device (ENOENT, ENODEV, ENXIO) lists the serial ports found.
#pragma once

#include "serial/MessageSink.h"
#include "serial/PortDiscovery.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sorbel {

// Purge flags, as the loader protocol names them; combine with |.
inline constexpr unsigned purgeTxAbort = 0x0001;
inline constexpr unsigned purgeRxAbort = 0x0002;
inline constexpr unsigned purgeTxClear = 0x0004;
inline constexpr unsigned purgeRxClear = 0x0008;
inline constexpr unsigned purgeAll = purgeTxAbort | purgeRxAbort | purgeTxClear | purgeRxClear;

// The modem control lines that a board may wire to its chip's reset.
enum class ModemLine { dtr, rts };

class AbortSignal;
class SerialLine;

class SerialPort {
public:
    // The port over this platform's serial line.
    SerialPort();
    // The port over a line of another kind (a test's recording line, a network link); make
    // is called once, here, with the abort state the line's waits watch.
    using LineMaker = std::function<std::unique_ptr<SerialLine>(const AbortSignal& signal)>;
    explicit SerialPort(const LineMaker& make);
    virtual ~SerialPort(); // closes the port if it is open
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // The GUI's one process-wide port, built on first use and never destroyed.
    static SerialPort& instance();

    // Where failure messages go; nullptr drops them. Not owned.
    void setMessageSink(MessageSink* sink);
    // Where the message about an absent port looks for the ports present (tests use a
    // fake tree); the machine's by default.
    void setDiscoveryRoots(const DiscoveryRoots& roots);

    // 1 when the device is open, exclusively ours (flock and TIOCEXCL) and configured raw 8N1 at
    // the rate, no flow control, receiver on, carrier ignored, queues flushed, DTR raised, RTS
    // low, and the driver asked for low latency (LowLatency.h: a USB adapter's latency timer
    // 1 ms; a driver that refuses, such as a pseudo-terminal's, is no error and nothing is
    // said); 0 otherwise. A second open while open returns 0 silently and changes nothing. The
    // name goes through deviceName(); an empty name or one with control characters is refused
    // ("Communication Port Error."). A baud rate that is not positive is refused before the
    // device is touched ("Unable to set the time-out parameters", the rate in the reason); the
    // settings store and the command line never hand one over. A rate the driver will not run
    // at gives "SerialPort error 22". An absent device, one held by any program (this one and
    // this process included) or one that is no terminal gives "Communication Port Error.". A
    // failed open leaves the port closed and holds nothing; it can be opened again as soon as
    // the cause is gone.
    int open(const std::string& portName, long baud);
    // 1 when an open port was closed (line settings and the low-latency flag found at open
    // restored, exclusivity released), 0 when it was not open; "Port Closing Error." when the
    // system refuses (the port counts as closed all the same). Output that write() did not
    // report as sent is dropped, so closing never waits on a stuck line.
    int close();
    int isOpen() const;
    // Blocks until n bytes arrived or the read time-out n * (2000 / baud + 1) + 2000000 / baud
    // + 1 ms ran out. Returns 1 with got bytes and, when got > 0, a terminating zero at
    // buffer[got] (the buffer holds n + 1 characters); with got == 0 the buffer is untouched.
    // Returns 0 after "Reading of serial communication has problem." when the read fails, the
    // port is not open, or the line has hung up (EIO, POLLHUP, end of file): at once, not at
    // the time-out, and again on every later read until the next open.
    int read(char* buffer, std::uint32_t maxBytes, std::uint32_t& bytesRead);
    // 1 byte under the same time-out; 0 on time-out or failure, byte unchanged, no message,
    // except that a hung-up line is reported once per open with the read-failure message.
    int readByte(std::uint8_t& byte);
    // Up to n bytes that have already arrived, without waiting; returns how many (0 when none,
    // or when closed or aborted). A hung-up line is marked and reported as readByte reports it.
    std::uint32_t readPending(std::uint8_t* buffer, std::uint32_t maxBytes);
    // Waits for the first byte as readByte does, then returns it with every byte that had
    // arrived with it, up to n, in one read: a count below n means nothing more had arrived.
    // 0 on time-out or failure, as readByte.
    std::uint32_t readSome(std::uint8_t* buffer, std::uint32_t maxBytes);
    // Blocks until the bytes have left the host's output queue (TIOCOUTQ reads 0) or
    // 10 * n + 5000 ms have passed; returns the count that left it (what the system took minus
    // what was still queued at the time-out); 0 when closed or aborted. No message. A write that
    // finds the line hung up marks hungUp().
    std::uint32_t write(const std::uint8_t* data, std::uint32_t length);
    // Hands the bytes to the system as write does (waiting for room up to the same time-out)
    // but returns without waiting for them to leave the output queue; returns the count the
    // system took. For a caller that learns otherwise when they have left (an answer that can
    // only follow them); the next purge, close or drained write finds what is still queued.
    std::uint32_t writeUndrained(const std::uint8_t* data, std::uint32_t length);
    // Discards queued input (purgeRx*: TCIFLUSH) and/or output (purgeTx*: TCOFLUSH); nothing
    // when the port is closed.
    void purge(unsigned flags);
    // Raises or lowers DTR or RTS on the open port (after open DTR is raised and RTS low).
    // Returns 0 with the system's reason in `reason` when the port is closed or the driver
    // refuses (a pseudo-terminal has no modem lines); no message. Virtual so that a test can
    // record the calls on a line that cannot carry them.
    virtual int setModemLine(ModemLine line, bool raised, std::string& reason);
    // The reset pulse. Moves the line away from its rest level (its level after open, or the
    // other one when inverted) for length, then back, through setModemLine; blocks for length
    // unless abort() comes first (the line is put back all the same). 1 when done; 0 with the
    // driver's reason when it refused, or with an empty reason after an abort.
    int pulseModemLine(ModemLine line, bool inverted, std::chrono::milliseconds length,
                       std::string& reason);

    enum class Traffic { byteRead, written };
    using TrafficProbe = void (*)(void* context, Traffic event);
    // For measurements only. probe(context, event) is called on the owning thread when
    // readByte or readSome has received its bytes (byteRead) and when write or writeUndrained
    // has finished (written). Unset, as it is by default, it costs one test per call.
    void setTrafficProbe(TrafficProbe probe, void* context);
    // Waits for length, or less when abort() comes first: false then.
    bool pauseUnlessAborted(std::chrono::milliseconds length) const;

    // Callable from any thread; wakes every blocking read, readByte, write and output wait at
    // once and makes every later read, readByte and write fail silently until the next
    // successful open. An abort that comes while open() runs still holds after it.
    void abort();
    bool aborted() const;
    // True once a read or write found the line gone (hang-up); cleared by the next open.
    bool hungUp() const;

    // The baud rate applied by the last successful open (0 before).
    long baudRate() const;

    // POSIX: "COM1" -> "/dev/ttyS0" (any number, any letter case; the prefix \\.\ that
    // Windows settings may carry for COM10 and up is dropped), "/x" unchanged,
    // "ttyUSB0" -> "/dev/ttyUSB0". Windows: "com12" -> "\\.\COM12"; a name with the prefix
    // unchanged.
    static std::string deviceName(const std::string& portName);
    // Total read time-out for n bytes at a rate; 0 for a rate that is not positive.
    static std::chrono::milliseconds readTimeout(std::uint32_t n, long baud);
    // Total write time-out for n bytes.
    static std::chrono::milliseconds writeTimeout(std::uint32_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sorbel
