// SerialPort over the Win32 communications API; the contract is in SerialPort.h.
//
// The port is opened for overlapped I/O. Every wait is a WaitForMultipleObjects on the I/O's
// event together with an event that abort() sets, against a deadline on the steady clock, so
// a blocked read, write or output drain wakes at once on abort and never outlives its
// time-out; an operation left in flight is cancelled (CancelIoEx) and waited for before its
// buffer goes. The driver's own read time-outs are set so that a read ends as soon as a byte
// is there (or after a short slice with nothing): the time-outs of the loader link are ours.
//
// The port is exclusive twice over: the device is opened with no sharing (the serial
// driver lets one program in), and every copy of SORBEL first takes a named mutex of the
// port, so that two of them never share a port even where a driver would let them (virtual
// COM ports, Wine) and the second sends nothing on the line.
#include "serial/SerialPort.h"

#include "system/WideText.h"

#include "serial/PortDiscovery.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include <windows.h>

#include <timeapi.h>

namespace sorbel {

namespace {

using win32::widen;

// The system's text for an error code, with the code for a support request.
std::string systemText(DWORD error) {
    return win32::systemText(error) + " (error " + std::to_string(error) + ")";
}

using Clock = std::chrono::steady_clock;

constexpr const char* textOpenError = "Communication Port Error.";
constexpr const char* textTimeoutError = "Unable to set the time-out parameters";
constexpr const char* textReadError = "Reading of serial communication has problem.";
constexpr const char* textCloseError = "Port Closing Error.";

// A read handed to the driver ends after this long with nothing; the caller's deadline
// decides whether to issue another.
constexpr DWORD readSliceMs = 200;
// While waiting for the driver's output queue to empty, look again at least this often.
constexpr std::chrono::microseconds maxDrainPause{20000};
constexpr std::chrono::microseconds minDrainPause{1000};
// The timer resolution asked for while a port is open, in milliseconds.
constexpr UINT timerResolutionMs = 1;
// Driver queue sizes asked for at open: the longest packet and frame fit many times.
constexpr DWORD inputQueueBytes = 1024;
constexpr DWORD outputQueueBytes = 1024;

// A name or value quoted for a message, control characters shown as \xNN.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

std::string upperCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

bool isComName(const std::string& upper) {
    return upper.size() > 3 && upper.rfind("COM", 0) == 0 &&
           upper.find_first_not_of("0123456789", 3) == std::string::npos;
}

// "com12" -> "COM12", and as Windows' own tools take them " COM12" and "COM12:" too; the
// name as it stands when it is not COM and a number.
std::string portLabel(const std::string& portName) {
    std::string name = portName;
    if (name.rfind("\\\\.\\", 0) == 0) {
        name.erase(0, 4);
    }
    std::string upper = upperCase(name);
    const auto first = upper.find_first_not_of(" \t");
    const auto last = upper.find_last_not_of(" \t");
    if (first != std::string::npos) {
        upper = upper.substr(first, last - first + 1);
        if (!upper.empty() && upper.back() == ':') {
            upper.pop_back();
        }
        if (isComName(upper)) {
            return upper;
        }
    }
    return name;
}

// A path of the file system (C:\windows, D:/x, \\server\share as typed): a file or a folder,
// never a serial port. Device names are COM and a number, or whatever follows \\.\ as typed.
bool isFileSystemPath(const std::string& portName) {
    if (portName.rfind("\\\\.\\", 0) == 0) {
        return false;
    }
    return isComName(portLabel(portName)) ? false
                                          : portName.find_first_of("\\/:") != std::string::npos;
}

// The device is gone or no longer answers: a read or write that fails so marks the line
// hung up, as a hang-up does on Linux.
bool isDeviceGone(DWORD error) {
    switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE:
        return true;
    default:
        return false;
    }
}

} // namespace

struct SerialPort::Impl {
    enum class Wait { done, timedOut, aborted, failed };

    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE portMutex = nullptr; // held while the port is open
    HANDLE wakeEvent = nullptr; // set by abort()
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr;
    DWORD wakeError = 0;
    int openFlag = 0;
    long baud = 0;
    std::string label; // the port as messages name it
    DCB saved{};
    bool savedValid = false;
    MessageSink* sink = nullptr;
    TrafficProbe probe = nullptr;
    void* probeContext = nullptr;

    std::atomic<unsigned long> abortCount{0};
    std::atomic<unsigned long> abortCleared{0};
    std::atomic<bool> hungUp{false};
    bool hangUpReported = false;
    bool outputMayBeQueued = false;

    bool aborted() const { return abortCount.load() != abortCleared.load(); }

    void report(const std::string& first, const std::string& reason) const {
        if (sink == nullptr) {
            return;
        }
        sink->showMessage(reason.empty() ? first : first + "\n" + reason);
    }

    std::string hangUpReason(DWORD error) const {
        return label + ": the device was removed or stopped answering (" + systemText(error) + ")";
    }

    void reportHangUpOnce(DWORD error) {
        if (!hangUpReported) {
            hangUpReported = true;
            report(textReadError, hangUpReason(error));
        }
    }

    // Waits for an overlapped operation begun on handle. On abort or at the deadline the
    // operation is cancelled and waited for, so that its buffer is free again; what it moved
    // before that is in transferred all the same.
    Wait finish(OVERLAPPED& io, Clock::time_point deadline, DWORD& transferred, DWORD& error) {
        transferred = 0;
        HANDLE events[2] = {io.hEvent, wakeEvent};
        Wait outcome = Wait::done;
        for (;;) {
            if (aborted()) {
                outcome = Wait::aborted;
                break;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                outcome = Wait::timedOut;
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            const DWORD timeout = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
            const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, timeout);
            if (r == WAIT_OBJECT_0) {
                break;
            }
            if (r == WAIT_OBJECT_0 + 1) {
                if (aborted()) {
                    outcome = Wait::aborted;
                    break;
                }
                ::ResetEvent(wakeEvent); // left over from an abort that an open has dealt with
            } else if (r != WAIT_TIMEOUT) {
                error = ::GetLastError();
                outcome = Wait::failed;
                break;
            }
        }
        if (outcome != Wait::done) {
            ::CancelIoEx(handle, &io);
        }
        if (!::GetOverlappedResult(handle, &io, &transferred, TRUE)) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_OPERATION_ABORTED && outcome == Wait::done) {
                error = e;
                outcome = Wait::failed;
            }
        }
        return outcome;
    }

    // One read handed to the driver: ends when at least one byte is there, after the slice,
    // at the deadline or on abort. Failed with error when the driver refuses.
    Wait readSome(std::uint8_t* buffer, DWORD size, Clock::time_point deadline, DWORD& got,
                  DWORD& error) {
        got = 0;
        OVERLAPPED io{};
        io.hEvent = readEvent;
        ::ResetEvent(readEvent);
        if (::ReadFile(handle, buffer, size, nullptr, &io)) {
            if (!::GetOverlappedResult(handle, &io, &got, FALSE)) {
                error = ::GetLastError();
                return Wait::failed;
            }
            return Wait::done;
        }
        const DWORD e = ::GetLastError();
        if (e != ERROR_IO_PENDING) {
            error = e;
            return Wait::failed;
        }
        return finish(io, deadline, got, error);
    }

    // Bytes the driver holds for sending; -1 when it cannot tell.
    long outputQueued() const {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle, &errors, &status)) {
            return -1;
        }
        return static_cast<long>(status.cbOutQue);
    }

    bool pauseUnlessAborted(std::chrono::microseconds pause) const {
        if (aborted()) {
            return false;
        }
        const auto ms =
            std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(pause).count());
        const DWORD r = ::WaitForSingleObject(wakeEvent, static_cast<DWORD>(ms));
        if (r == WAIT_OBJECT_0 && !aborted()) {
            ::ResetEvent(wakeEvent);
        }
        return !aborted();
    }

    // Waits until the driver's output queue is empty, the deadline passes or abort() is
    // called; returns how many bytes are still queued, -1 when the driver cannot tell.
    long drainOutput(Clock::time_point deadline) const {
        for (;;) {
            const long queued = outputQueued();
            if (queued <= 0) {
                return queued;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                return queued;
            }
            auto needed = std::chrono::microseconds(static_cast<long long>(queued) * 10 * 1000000 /
                                                    std::max(baud, 1L));
            auto pause = std::clamp(needed, minDrainPause, maxDrainPause);
            pause = std::min(pause, std::chrono::ceil<std::chrono::microseconds>(deadline - now));
            if (!pauseUnlessAborted(pause)) {
                return queued;
            }
        }
    }

    DWORD closeHandle() {
        DWORD error = 0;
        if (outputMayBeQueued) {
            ::PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
        }
        if (savedValid) {
            ::SetCommState(handle, &saved);
        }
        if (!::CloseHandle(handle)) {
            error = ::GetLastError();
        }
        handle = INVALID_HANDLE_VALUE;
        releasePort();
        ::timeEndPeriod(timerResolutionMs);
        return error;
    }

    void abandonOpen() {
        ::CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        releasePort();
    }

    // Takes the port's mutex; false when another copy of SORBEL holds the port. A copy that
    // died holding it left it abandoned, and it is ours then.
    bool claimPort(const std::string& name) {
        portMutex = ::CreateMutexW(nullptr, FALSE, widen("Local\\sorbel-port-" + name).c_str());
        if (portMutex == nullptr) {
            return true; // no name space for it: the driver's exclusivity alone
        }
        const DWORD r = ::WaitForSingleObject(portMutex, 0);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
            return true;
        }
        ::CloseHandle(portMutex);
        portMutex = nullptr;
        return false;
    }

    void releasePort() {
        if (portMutex != nullptr) {
            ::ReleaseMutex(portMutex); // refused on another thread: closing abandons it
            ::CloseHandle(portMutex);
            portMutex = nullptr;
        }
    }
};

SerialPort::SerialPort() : impl_(std::make_unique<Impl>()) {
    Impl& p = *impl_;
    p.wakeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p.readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p.writeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (p.wakeEvent == nullptr || p.readEvent == nullptr || p.writeEvent == nullptr) {
        p.wakeError = ::GetLastError();
    }
}

SerialPort::~SerialPort() {
    Impl& p = *impl_;
    if (p.openFlag == 1) {
        p.openFlag = 0;
        p.closeHandle();
    }
    for (HANDLE event : {p.wakeEvent, p.readEvent, p.writeEvent}) {
        if (event != nullptr) {
            ::CloseHandle(event);
        }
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

void SerialPort::setDiscoveryRoots(const DiscoveryRoots&) {
    // Windows asks SetupAPI and the registry; there is no tree to point elsewhere.
}

std::string SerialPort::deviceName(const std::string& portName) {
    if (portName.rfind("\\\\.\\", 0) == 0) {
        return portName;
    }
    return "\\\\.\\" + portLabel(portName);
}

int SerialPort::open(const std::string& portName, long baud) {
    Impl& p = *impl_;
    if (p.openFlag == 1) {
        return 0;
    }
    const unsigned long abortsBefore = p.abortCount.load();

    if (portName.empty()) {
        p.report(textOpenError, "No port is named: the Port setting is empty.");
        return 0;
    }
    if (hasControlCharacter(portName)) {
        p.report(textOpenError,
                 "The port name " + quoted(portName) + " contains a control character.");
        return 0;
    }
    const std::string label = portLabel(portName);
    if (baud <= 0) {
        p.report(textTimeoutError,
                 label + ": the baud rate " + std::to_string(baud) + " is not a positive number.");
        return 0;
    }
    if (p.wakeError != 0) {
        p.report(textOpenError, label + ": cannot create the event that wakes a blocked read (" +
                                    systemText(p.wakeError) + ")");
        return 0;
    }

    if (isFileSystemPath(portName)) {
        p.report(textOpenError, label + " is not a serial port (it names a file or a folder)");
        return 0;
    }
    if (!p.claimPort(label)) {
        p.report(textOpenError, label + " is in use by another program");
        return 0;
    }
    // Exclusive (no sharing), overlapped so that every wait can be cut short.
    const std::wstring path = widen(deviceName(portName));
    p.handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (p.handle == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        p.releasePort();
        std::string reason;
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) {
            reason = label + " is in use by another program";
        } else if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            std::string present;
            for (const PortInfo& port : discoverPorts()) {
                present += (present.empty() ? "" : ", ") + port.path;
            }
            reason = "there is no " + label + " on this computer; " +
                     (present.empty() ? std::string("no serial ports were found")
                                      : "ports present: " + present);
        } else {
            reason = label + ": " + systemText(e);
        }
        p.report(textOpenError, reason);
        return 0;
    }
    if (::GetFileType(p.handle) != FILE_TYPE_CHAR) {
        p.abandonOpen();
        p.report(textOpenError, label + " is not a serial port");
        return 0;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(p.handle, &dcb)) {
        const DWORD e = ::GetLastError();
        p.abandonOpen();
        p.report(textOpenError, label + " is not a serial port (" + systemText(e) + ")");
        return 0;
    }
    p.saved = dcb;
    p.savedValid = true;
    ::SetupComm(p.handle, inputQueueBytes, outputQueueBytes);

    // 8 data bits, no parity, one stop bit, no flow control of any kind, DTR raised, RTS low.
    dcb.BaudRate = static_cast<DWORD>(std::min<long>(baud, std::numeric_limits<DWORD>::max()));
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (static_cast<unsigned long>(baud) > std::numeric_limits<DWORD>::max() ||
        !::SetCommState(p.handle, &dcb)) {
        const DWORD e = static_cast<unsigned long>(baud) > std::numeric_limits<DWORD>::max()
                            ? ERROR_INVALID_PARAMETER
                            : ::GetLastError();
        ::SetCommState(p.handle, &p.saved);
        p.savedValid = false;
        p.abandonOpen();
        p.report("SerialPort error " + std::to_string(e), label + ": the driver cannot run at " +
                                                              std::to_string(baud) + " baud (" +
                                                              systemText(e) + ")");
        return 0;
    }
    // A read ends as soon as a byte is there, or after a slice with nothing.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = readSliceMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!::SetCommTimeouts(p.handle, &timeouts)) {
        const DWORD e = ::GetLastError();
        ::SetCommState(p.handle, &p.saved);
        p.savedValid = false;
        p.abandonOpen();
        p.report(textTimeoutError, label + ": " + systemText(e));
        return 0;
    }
    ::PurgeComm(p.handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    // DTR_CONTROL_ENABLE raises it; a driver without modem lines (a pseudo-terminal behind
    // Wine) refuses the call, which is no error.
    ::EscapeCommFunction(p.handle, SETDTR);

    // The system's timer ticks every 15.6 ms unless asked otherwise: the output drain's short
    // pauses would each take a whole tick.
    ::timeBeginPeriod(timerResolutionMs);
    p.label = label;
    p.baud = baud;
    p.hungUp.store(false);
    p.hangUpReported = false;
    p.outputMayBeQueued = false;
    ::ResetEvent(p.wakeEvent);
    p.abortCleared.store(abortsBefore); // an abort that came during this open still holds
    if (p.aborted()) {
        ::SetEvent(p.wakeEvent);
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
    if (const DWORD e = p.closeHandle(); e != 0) {
        p.report(textCloseError, p.label + ": " + systemText(e));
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
        p.report(textReadError, "The port is not open.");
        return 0;
    }
    if (p.hungUp.load()) {
        p.hangUpReported = true;
        p.report(textReadError, p.label + ": the device was removed or stopped answering");
        return 0;
    }
    const auto deadline = Clock::now() + readTimeout(maxBytes, p.baud);
    std::uint32_t got = 0;
    int result = 1;
    std::string problem;
    while (got < maxBytes) {
        DWORD n = 0;
        DWORD error = 0;
        const auto wait = p.readSome(reinterpret_cast<std::uint8_t*>(buffer) + got, maxBytes - got,
                                     deadline, n, error);
        got += n;
        if (wait == Impl::Wait::aborted) {
            result = 0;
            break;
        }
        if (wait == Impl::Wait::failed) {
            result = 0;
            if (isDeviceGone(error)) {
                p.hungUp.store(true);
                p.hangUpReported = true;
                problem = p.hangUpReason(error);
            } else {
                problem = p.label + ": " + systemText(error);
            }
            break;
        }
        if (wait == Impl::Wait::timedOut || Clock::now() >= deadline) {
            break;
        }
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
    Impl& p = *impl_;
    if (p.aborted() || p.openFlag != 1) {
        return 0;
    }
    if (p.hungUp.load()) {
        p.reportHangUpOnce(ERROR_DEVICE_NOT_CONNECTED);
        return 0;
    }
    const auto deadline = Clock::now() + readTimeout(1, p.baud);
    for (;;) {
        std::uint8_t c = 0;
        DWORD n = 0;
        DWORD error = 0;
        const auto wait = p.readSome(&c, 1, deadline, n, error);
        if (n == 1) {
            byte = c;
            if (p.probe != nullptr) {
                p.probe(p.probeContext, Traffic::byteRead);
            }
            return 1;
        }
        if (wait == Impl::Wait::failed) {
            if (isDeviceGone(error)) {
                p.hungUp.store(true);
                p.reportHangUpOnce(error);
            }
            return 0;
        }
        if (wait != Impl::Wait::done || Clock::now() >= deadline) {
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
        p.reportHangUpOnce(ERROR_DEVICE_NOT_CONNECTED);
        return 0;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(p.handle, &errors, &status)) {
        const DWORD e = ::GetLastError();
        if (isDeviceGone(e)) {
            p.hungUp.store(true);
            p.reportHangUpOnce(e);
        }
        return 0;
    }
    const DWORD want = std::min<DWORD>(status.cbInQue, maxBytes);
    if (want == 0) {
        return 0;
    }
    // The bytes are there: the read ends at once.
    DWORD n = 0;
    DWORD error = 0;
    const auto wait = p.readSome(buffer, want, Clock::now() + readTimeout(want, p.baud), n, error);
    if (wait == Impl::Wait::failed && isDeviceGone(error)) {
        p.hungUp.store(true);
        p.reportHangUpOnce(error);
    }
    return n;
}

std::uint32_t SerialPort::write(const std::uint8_t* data, std::uint32_t length) {
    Impl& p = *impl_;
    if (p.aborted() || p.openFlag != 1 || length == 0) {
        return 0;
    }
    const auto deadline = Clock::now() + writeTimeout(length);
    OVERLAPPED io{};
    io.hEvent = p.writeEvent;
    ::ResetEvent(p.writeEvent);
    DWORD done = 0;
    DWORD error = 0;
    if (::WriteFile(p.handle, data, length, nullptr, &io)) {
        ::GetOverlappedResult(p.handle, &io, &done, FALSE);
    } else if (const DWORD e = ::GetLastError(); e == ERROR_IO_PENDING) {
        const auto wait = p.finish(io, deadline, done, error);
        if (wait == Impl::Wait::failed && isDeviceGone(error)) {
            p.hungUp.store(true);
        }
    } else if (isDeviceGone(e)) {
        p.hungUp.store(true);
    }
    // Only what has left the driver's output queue counts as written: a purge right after
    // must not discard bytes that write reported sent.
    const long queued = done > 0 ? p.drainOutput(deadline) : 0;
    if (done > 0) {
        p.outputMayBeQueued = queued != 0;
    }
    if (p.probe != nullptr) {
        p.probe(p.probeContext, Traffic::written);
    }
    return done - std::min<DWORD>(done, static_cast<DWORD>(std::max(queued, 0L)));
}

void SerialPort::purge(unsigned flags) {
    Impl& p = *impl_;
    if (p.openFlag != 1) {
        return;
    }
    const bool input = (flags & (purgeRxAbort | purgeRxClear)) != 0;
    bool output = (flags & (purgeTxAbort | purgeTxClear)) != 0;
    // write() returns only once its bytes have left the driver's queue, so there is output to
    // drop only after a write that timed out; the resynchronisation frame written just before
    // a purge is never thrown away.
    if (output && p.outputMayBeQueued) {
        const long queued = p.outputQueued();
        output = queued != 0;
    } else {
        output = false;
    }
    DWORD what = 0;
    if (input) {
        what |= PURGE_RXCLEAR;
    }
    if (output) {
        what |= PURGE_TXABORT | PURGE_TXCLEAR;
        p.outputMayBeQueued = false;
    }
    if (what != 0) {
        ::PurgeComm(p.handle, what);
    }
}

bool SerialPort::pauseUnlessAborted(std::chrono::milliseconds length) const {
    return impl_->pauseUnlessAborted(length);
}

int SerialPort::setModemLine(ModemLine line, bool raised, std::string& reason) {
    Impl& p = *impl_;
    if (p.openFlag == 0 || p.handle == INVALID_HANDLE_VALUE) {
        reason = "the port is not open";
        return 0;
    }
    const DWORD function =
        line == ModemLine::dtr ? (raised ? SETDTR : CLRDTR) : (raised ? SETRTS : CLRRTS);
    if (!::EscapeCommFunction(p.handle, function)) {
        reason = p.label + ": the driver refused to set " +
                 (line == ModemLine::dtr ? "DTR" : "RTS") + " (" + systemText(::GetLastError()) +
                 ")";
        return 0;
    }
    return 1;
}

void SerialPort::setTrafficProbe(TrafficProbe probe, void* context) {
    impl_->probe = probe;
    impl_->probeContext = context;
}

void SerialPort::abort() {
    impl_->abortCount.fetch_add(1);
    if (impl_->wakeEvent != nullptr) {
        ::SetEvent(impl_->wakeEvent);
    }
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
