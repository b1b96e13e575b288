// The serial line over the Win32 communications API; the contract is in SerialLine.h, the
// port's rules in SerialPort.cpp.
//
// The port is opened for overlapped I/O. Every wait is a WaitForMultipleObjects on the I/O's
// event together with an event that abort() sets, against a deadline on the steady clock, so
// a blocked read, write or output drain wakes at once on abort and never outlives its
// time-out; an operation left in flight is cancelled (CancelIoEx) and waited for before its
// buffer goes. The driver's own read time-outs are set so that a read ends as soon as a byte
// is there (or after a short slice with nothing): the time-outs of the loader link are ours.
//
// On Windows the port is COMn. It is exclusive twice over: the device is opened with no
// sharing (the serial driver lets one program in), and every copy of SORBEL first takes a
// named mutex of the port, so that two of them never share a port even where a driver would
// let them (virtual COM ports, Wine) and the second sends nothing on the line.
#include "serial/SerialLine.h"

#include "system/WideText.h"

#include "serial/PortDiscovery.h"

#include <algorithm>
#include <limits>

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

// A read handed to the driver ends after this long with nothing; the caller's deadline
// decides whether to issue another.
constexpr DWORD readSliceMs = 200;
// The shortest pause between two looks at the driver's output queue: the waits count whole
// milliseconds.
constexpr std::chrono::microseconds minDrainPause{1000};
// The timer resolution asked for while a port is open, in milliseconds.
constexpr UINT timerResolutionMs = 1;
// Driver queue sizes asked for at open: the longest packet and frame fit many times.
constexpr DWORD inputQueueBytes = 1024;
constexpr DWORD outputQueueBytes = 1024;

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

using Outcome = SerialLine::Outcome;
using Transfer = SerialLine::Transfer;
using OpenFault = SerialLine::OpenFault;
using OpenFailure = SerialLine::OpenFailure;

class Win32Line final : public SerialLine {
public:
    explicit Win32Line(const AbortSignal& signal) : signal_(signal) {
        wakeEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        readEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        writeEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (wakeEvent_ == nullptr || readEvent_ == nullptr || writeEvent_ == nullptr) {
            wakeError_ = ::GetLastError();
        }
    }

    ~Win32Line() override {
        if (handle_ != INVALID_HANDLE_VALUE) {
            std::string reason;
            close(reason);
        }
        for (HANDLE event : {wakeEvent_, readEvent_, writeEvent_}) {
            if (event != nullptr) {
                ::CloseHandle(event);
            }
        }
    }

    std::string wakeProblem(const std::string& label) const override {
        if (wakeError_ == 0) {
            return {};
        }
        return label + ": cannot create the event that wakes a blocked read (" +
               systemText(wakeError_) + ")";
    }

    void wake() override {
        if (wakeEvent_ != nullptr) {
            ::SetEvent(wakeEvent_);
        }
    }

    void clearWake() override { ::ResetEvent(wakeEvent_); }

    std::string label(const std::string& portName) const override { return portLabel(portName); }

    OpenFailure open(const std::string& portName, const std::string& label, long baud,
                     const DiscoveryRoots&) override {
        // Windows asks SetupAPI and the registry for the ports present; there is no tree to
        // point elsewhere.
        label_ = label;
        baud_ = baud;
        if (isFileSystemPath(portName)) {
            return {OpenFault::port, 0,
                    label + " is not a serial port (it names a file or a folder)"};
        }
        if (!claimPort(label)) {
            return {OpenFault::port, 0, label + " is in use by another program"};
        }
        // Exclusive (no sharing), overlapped so that every wait can be cut short.
        const std::wstring path = widen(platformDeviceName(portName));
        handle_ = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            const DWORD e = ::GetLastError();
            releasePort();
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
            return {OpenFault::port, 0, reason};
        }
        if (::GetFileType(handle_) != FILE_TYPE_CHAR) {
            abandonOpen();
            return {OpenFault::port, 0, label + " is not a serial port"};
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(handle_, &dcb)) {
            const DWORD e = ::GetLastError();
            abandonOpen();
            return {OpenFault::port, 0, label + " is not a serial port (" + systemText(e) + ")"};
        }
        saved_ = dcb;
        savedValid_ = true;
        ::SetupComm(handle_, inputQueueBytes, outputQueueBytes);

        // 8 data bits, no parity, one stop bit, no flow control of any kind, DTR raised, RTS
        // low.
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
            !::SetCommState(handle_, &dcb)) {
            const DWORD e = static_cast<unsigned long>(baud) > std::numeric_limits<DWORD>::max()
                                ? ERROR_INVALID_PARAMETER
                                : ::GetLastError();
            ::SetCommState(handle_, &saved_);
            savedValid_ = false;
            abandonOpen();
            return {OpenFault::rate, static_cast<long>(e),
                    label + ": the driver cannot run at " + std::to_string(baud) + " baud (" +
                        systemText(e) + ")"};
        }
        // A read ends as soon as a byte is there, or after a slice with nothing.
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = readSliceMs;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = 0;
        if (!::SetCommTimeouts(handle_, &timeouts)) {
            const DWORD e = ::GetLastError();
            ::SetCommState(handle_, &saved_);
            savedValid_ = false;
            abandonOpen();
            return {OpenFault::timeouts, 0, label + ": " + systemText(e)};
        }
        ::PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
        // DTR_CONTROL_ENABLE raises it; a driver without modem lines (a pseudo-terminal behind
        // Wine) refuses the call, which is no error.
        ::EscapeCommFunction(handle_, SETDTR);
        // The system's timer ticks every 15.6 ms unless asked otherwise: the output drain's
        // short pauses would each take a whole tick.
        ::timeBeginPeriod(timerResolutionMs);
        return {};
    }

    bool close(std::string& reason) override {
        if (savedValid_) {
            ::SetCommState(handle_, &saved_);
        }
        const bool closed = ::CloseHandle(handle_) != 0;
        if (!closed) {
            reason = label_ + ": " + systemText(::GetLastError());
        }
        handle_ = INVALID_HANDLE_VALUE;
        releasePort();
        ::timeEndPeriod(timerResolutionMs);
        return closed;
    }

    Transfer receive(std::uint8_t* buffer, std::uint32_t n, Clock::time_point deadline) override {
        if (Clock::now() >= deadline) {
            return {0, Outcome::timedOut, {}};
        }
        // ReadFile waits for every byte it is asked for until its time-out: it is asked for
        // one, and whatever came with it is taken without waiting.
        DWORD got = 0;
        DWORD error = 0;
        const Outcome wait = readSome(buffer, 1, deadline, got, error);
        Transfer first = transfer(got, wait, error);
        if (first.count == 0 || n == 1) {
            return first;
        }
        // A hang-up found here is found again by the next call.
        first.count += receivePending(buffer + 1, n - 1).count;
        return first;
    }

    Transfer receivePending(std::uint8_t* buffer, std::uint32_t n) override {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle_, &errors, &status)) {
            const DWORD e = ::GetLastError();
            return isDeviceGone(e) ? Transfer{0, Outcome::hungUp, goneReason(e)} : Transfer{};
        }
        const DWORD want = std::min<DWORD>(status.cbInQue, n);
        if (want == 0) {
            return {};
        }
        // The bytes are there: the read ends at once.
        DWORD got = 0;
        DWORD error = 0;
        const Outcome wait =
            readSome(buffer, want, Clock::now() + SerialPort::readTimeout(want, baud_), got, error);
        if (wait == Outcome::failed && isDeviceGone(error)) {
            return {got, Outcome::hungUp, goneReason(error)};
        }
        return {got, Outcome::done, {}};
    }

    Transfer send(const std::uint8_t* data, std::uint32_t n, Clock::time_point deadline) override {
        OVERLAPPED io{};
        io.hEvent = writeEvent_;
        ::ResetEvent(writeEvent_);
        DWORD done = 0;
        DWORD error = 0;
        if (::WriteFile(handle_, data, n, nullptr, &io)) {
            ::GetOverlappedResult(handle_, &io, &done, FALSE);
            return {done, Outcome::done, {}};
        }
        if (const DWORD e = ::GetLastError(); e != ERROR_IO_PENDING) {
            return {0, isDeviceGone(e) ? Outcome::hungUp : Outcome::failed, {}};
        }
        const Outcome wait = finish(io, deadline, done, error);
        if (wait == Outcome::failed && isDeviceGone(error)) {
            return {done, Outcome::hungUp, {}};
        }
        return {done, wait, {}};
    }

    long outputQueued() const override {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle_, &errors, &status)) {
            return -1;
        }
        return static_cast<long>(status.cbOutQue);
    }

    void discard(bool input, bool output) override {
        DWORD what = 0;
        if (input) {
            what |= PURGE_RXCLEAR;
        }
        if (output) {
            what |= PURGE_TXABORT | PURGE_TXCLEAR;
        }
        if (what != 0) {
            ::PurgeComm(handle_, what);
        }
    }

    bool setModemLine(ModemLine line, bool raised, std::string& reason) override {
        if (handle_ == INVALID_HANDLE_VALUE) {
            reason = "the port is not open";
            return false;
        }
        const DWORD function =
            line == ModemLine::dtr ? (raised ? SETDTR : CLRDTR) : (raised ? SETRTS : CLRRTS);
        if (!::EscapeCommFunction(handle_, function)) {
            reason = label_ + ": the driver refused to set " +
                     (line == ModemLine::dtr ? "DTR" : "RTS") + " (" +
                     systemText(::GetLastError()) + ")";
            return false;
        }
        return true;
    }

    bool pause(std::chrono::microseconds length) const override {
        if (signal_.raised()) {
            return false;
        }
        const auto ms =
            std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(length).count());
        const DWORD r = ::WaitForSingleObject(wakeEvent_, static_cast<DWORD>(ms));
        if (r == WAIT_OBJECT_0 && !signal_.raised()) {
            ::ResetEvent(wakeEvent_);
        }
        return !signal_.raised();
    }

    std::chrono::microseconds shortestPause() const override { return minDrainPause; }

    std::string hangUpReason(bool withCause) const override {
        return withCause ? goneReason(ERROR_DEVICE_NOT_CONNECTED)
                         : label_ + ": the device was removed or stopped answering";
    }

private:
    std::string goneReason(DWORD error) const {
        return label_ + ": the device was removed or stopped answering (" + systemText(error) + ")";
    }

    Transfer transfer(DWORD got, Outcome wait, DWORD error) const {
        if (wait != Outcome::failed) {
            return {got, wait, {}};
        }
        if (isDeviceGone(error)) {
            return {got, Outcome::hungUp, goneReason(error)};
        }
        return {got, Outcome::failed, label_ + ": " + systemText(error)};
    }

    // Waits for an overlapped operation begun on the handle. On abort or at the deadline the
    // operation is cancelled and waited for, so that its buffer is free again; what it moved
    // before that is in transferred all the same.
    Outcome finish(OVERLAPPED& io, Clock::time_point deadline, DWORD& transferred,
                   DWORD& error) const {
        transferred = 0;
        HANDLE events[2] = {io.hEvent, wakeEvent_};
        Outcome outcome = Outcome::done;
        for (;;) {
            if (signal_.raised()) {
                outcome = Outcome::aborted;
                break;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                outcome = Outcome::timedOut;
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            const DWORD timeout = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
            const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, timeout);
            if (r == WAIT_OBJECT_0) {
                break;
            }
            if (r == WAIT_OBJECT_0 + 1) {
                if (signal_.raised()) {
                    outcome = Outcome::aborted;
                    break;
                }
                ::ResetEvent(wakeEvent_); // left over from an abort that an open has dealt with
            } else if (r != WAIT_TIMEOUT) {
                error = ::GetLastError();
                outcome = Outcome::failed;
                break;
            }
        }
        if (outcome != Outcome::done) {
            ::CancelIoEx(handle_, &io);
        }
        if (!::GetOverlappedResult(handle_, &io, &transferred, TRUE)) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_OPERATION_ABORTED && outcome == Outcome::done) {
                error = e;
                outcome = Outcome::failed;
            }
        }
        return outcome;
    }

    // One read handed to the driver: ends when at least one byte is there, after the slice,
    // at the deadline or on abort. Failed with error when the driver refuses.
    Outcome readSome(std::uint8_t* buffer, DWORD size, Clock::time_point deadline, DWORD& got,
                     DWORD& error) const {
        got = 0;
        OVERLAPPED io{};
        io.hEvent = readEvent_;
        ::ResetEvent(readEvent_);
        if (::ReadFile(handle_, buffer, size, nullptr, &io)) {
            if (!::GetOverlappedResult(handle_, &io, &got, FALSE)) {
                error = ::GetLastError();
                return Outcome::failed;
            }
            return Outcome::done;
        }
        const DWORD e = ::GetLastError();
        if (e != ERROR_IO_PENDING) {
            error = e;
            return Outcome::failed;
        }
        return finish(io, deadline, got, error);
    }

    void abandonOpen() {
        ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        releasePort();
    }

    // Takes the port's mutex; false when another copy of SORBEL holds the port. A copy that
    // died holding it left it abandoned, and it is ours then.
    bool claimPort(const std::string& name) {
        portMutex_ = ::CreateMutexW(nullptr, FALSE, widen("Local\\sorbel-port-" + name).c_str());
        if (portMutex_ == nullptr) {
            return true; // no name space for it: the driver's exclusivity alone
        }
        const DWORD r = ::WaitForSingleObject(portMutex_, 0);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
            return true;
        }
        ::CloseHandle(portMutex_);
        portMutex_ = nullptr;
        return false;
    }

    void releasePort() {
        if (portMutex_ != nullptr) {
            ::ReleaseMutex(portMutex_); // refused on another thread: closing abandons it
            ::CloseHandle(portMutex_);
            portMutex_ = nullptr;
        }
    }

    const AbortSignal& signal_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE portMutex_ = nullptr; // held while the port is open
    HANDLE wakeEvent_ = nullptr; // set by abort()
    HANDLE readEvent_ = nullptr;
    HANDLE writeEvent_ = nullptr;
    DWORD wakeError_ = 0;
    long baud_ = 0;
    std::string label_;
    DCB saved_{};
    bool savedValid_ = false;
};

} // namespace

std::unique_ptr<SerialLine> makePlatformLine(const AbortSignal& signal) {
    return std::make_unique<Win32Line>(signal);
}

std::string platformDeviceName(const std::string& portName) {
    if (portName.rfind("\\\\.\\", 0) == 0) {
        return portName;
    }
    return "\\\\.\\" + portLabel(portName);
}

} // namespace sorbel
