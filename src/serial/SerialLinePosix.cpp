// The serial line over POSIX termios; the contract is in SerialLine.h, the port's rules in
// SerialPort.cpp.
//
// Every wait is a poll() on the port together with an eventfd that abort() signals, against
// a deadline on the steady clock, so a blocked read, write or output drain wakes at once on
// abort and never outlives its time-out. VMIN 1 / VTIME 0 on a non-blocking descriptor: a
// read after poll() said readable returns what is there without blocking; VTIME plays no
// part in the time-outs.
#include "serial/SerialLine.h"

#include "serial/CustomBaud.h"
#include "serial/LowLatency.h"
#include "serial/PortErrors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sorbel {

namespace {

using Clock = SerialLine::Clock;
using Outcome = SerialLine::Outcome;
using Transfer = SerialLine::Transfer;
using OpenFault = SerialLine::OpenFault;
using OpenFailure = SerialLine::OpenFailure;

// The shortest pause between two looks at the output queue.
constexpr std::chrono::microseconds minDrainPause{50};
// A driver that settles on a rate further than this (in per cent) from the one asked for
// has refused it: the target would not understand the line.
constexpr long baudTolerancePercent = 2;

struct StandardRate {
    long baud;
    speed_t constant;
};

constexpr StandardRate standardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

const StandardRate* findStandardRate(long baud) {
    for (const auto& rate : standardRates) {
        if (rate.baud == baud) {
            return &rate;
        }
    }
    return nullptr;
}

std::string errnoText(int error) {
    return std::strerror(error);
}

// "COM12" -> 12; 0 when name is not COM followed by a decimal number of at least 1.
unsigned long long comNumber(const std::string& name) {
    if (name.size() < 4) {
        return 0;
    }
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(name[0]) != 'C' || upper(name[1]) != 'O' || upper(name[2]) != 'M') {
        return 0;
    }
    unsigned long long n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        char c = name[i];
        if (c < '0' || c > '9') {
            return 0;
        }
        unsigned digit = static_cast<unsigned>(c - '0');
        if (n > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
            return 0;
        }
        n = n * 10 + digit;
    }
    return n;
}

class PosixLine final : public SerialLine {
public:
    explicit PosixLine(const AbortSignal& signal) : signal_(signal) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            wakeError_ = errno;
        }
    }

    ~PosixLine() override {
        if (fd_ >= 0) {
            std::string reason;
            close(reason);
        }
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
        }
    }

    std::string wakeProblem(const std::string& label) const override {
        if (wakeFd_ >= 0) {
            return {};
        }
        return label + ": cannot create the descriptor that wakes a blocked read (" +
               errnoText(wakeError_) + ")";
    }

    void wake() override {
        if (wakeFd_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
        }
    }

    void clearWake() override {
        std::uint64_t count = 0;
        while (::read(wakeFd_, &count, sizeof count) > 0) {
        }
    }

    std::string label(const std::string& portName) const override {
        const std::string path = platformDeviceName(portName);
        // Blanks around a name would be invisible in a message: quote such a name.
        const bool blankAtEnd = std::isspace(static_cast<unsigned char>(portName.front())) != 0 ||
                                std::isspace(static_cast<unsigned char>(portName.back())) != 0;
        const std::string shown = blankAtEnd ? quotedForMessage(portName) : portName;
        return path == portName && !blankAtEnd ? path : shown + " (" + path + ")";
    }

    OpenFailure open(const std::string& portName, const std::string& label, long baud,
                     const DiscoveryRoots& roots) override {
        const std::string path = platformDeviceName(portName);
        label_ = label;
        // Non-blocking so that the open does not wait for a carrier, and so it stays.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) {
            int e = errno;
            std::string reason;
            if (e == EBUSY) {
                reason = busyReason(label);
            } else if (e == EACCES || e == EPERM) {
                reason = permissionReason(label, deviceGroup(path));
            } else if (isAbsentError(e)) {
                reason = absentReason(label, errnoText(e), discoverPorts(roots));
            } else {
                reason = label + ": " + errnoText(e);
            }
            return {OpenFault::port, 0, reason};
        }
        // The lock first, before any setting is touched: another program's line stays as it
        // is.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            abandonOpen(false);
            return {OpenFault::port, 0,
                    e == EWOULDBLOCK ? busyReason(label)
                                     : label + ": cannot lock it (" + errnoText(e) + ")"};
        }
        if (::tcgetattr(fd_, &saved_) != 0) {
            int e = errno;
            abandonOpen(false);
            return {OpenFault::port, 0, label + " is not a serial port (" + errnoText(e) + ")"};
        }
        ::ioctl(fd_, TIOCEXCL);

        // DTR and RTS low while the line is configured; a pseudo-terminal refuses these calls.
        int lines = TIOCM_DTR | TIOCM_RTS;
        ::ioctl(fd_, TIOCMBIC, &lines);
        ::tcflush(fd_, TCIOFLUSH);

        termios tio = saved_;
        tio.c_iflag &=
            ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                   IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &=
            ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        const StandardRate* standard = findStandardRate(baud);
        if (standard != nullptr) {
            ::cfsetispeed(&tio, standard->constant);
            ::cfsetospeed(&tio, standard->constant);
        }
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
            int e = errno;
            abandonOpen(true);
            return {OpenFault::rate, e,
                    label + ": the line settings were refused (" + errnoText(e) + ")"};
        }
        // tcsetattr succeeds when any part was applied: check that the rate is the one asked.
        int rateError = 0;
        std::string rateReason;
        if (standard != nullptr) {
            termios check{};
            if (::tcgetattr(fd_, &check) != 0) {
                rateError = errno;
                rateReason = errnoText(rateError);
            } else if (::cfgetospeed(&check) != standard->constant) {
                rateError = EINVAL;
                rateReason = "the driver chose another rate";
            }
        } else if (static_cast<unsigned long>(baud) > std::numeric_limits<speed_t>::max()) {
            rateError = EINVAL;
            rateReason = "too high";
        } else {
            unsigned long actual = 0;
            rateError = detail::setCustomBaud(fd_, static_cast<unsigned long>(baud), actual);
            if (rateError != 0) {
                rateReason = errnoText(rateError);
            } else {
                long difference = std::labs(static_cast<long>(actual) - baud);
                if (difference * 100 > baud * baudTolerancePercent) {
                    rateError = EINVAL;
                    rateReason = "the driver offers " + std::to_string(actual) + " baud instead";
                }
            }
        }
        if (rateError != 0) {
            abandonOpen(true);
            return {OpenFault::rate, rateError,
                    label + ": the driver cannot run at " + std::to_string(baud) + " baud (" +
                        rateReason + ")"};
        }
        // A USB adapter would otherwise hold each answer byte for its latency timer.
        lowLatencySet_ = detail::enterLowLatency(detail::serialFlagsOf(fd_));
        ::tcflush(fd_, TCIOFLUSH);
        int dtr = TIOCM_DTR;
        ::ioctl(fd_, TIOCMBIS, &dtr);
        return {};
    }

    // On the way out the low-latency flag and the line settings found at open come back and
    // the port is no longer exclusive.
    bool close(std::string& reason) override {
        if (lowLatencySet_) {
            detail::leaveLowLatency(detail::serialFlagsOf(fd_));
            lowLatencySet_ = false;
        }
        ::ioctl(fd_, TIOCNXCL);
        ::tcsetattr(fd_, TCSADRAIN, &saved_);
        const bool closed = ::close(fd_) == 0;
        if (!closed) {
            reason = label_ + ": " + errnoText(errno);
        }
        fd_ = -1;
        return closed;
    }

    Transfer receive(std::uint8_t* buffer, std::uint32_t n, Clock::time_point deadline) override {
        for (;;) {
            short revents = 0;
            int error = 0;
            const auto wait = waitPort(POLLIN, deadline, revents, error);
            if (wait != Outcome::done) {
                return {0, wait, wait == Outcome::failed ? label_ + ": " + errnoText(error) : ""};
            }
            if ((revents & POLLIN) != 0) {
                const ssize_t got = ::read(fd_, buffer, n);
                if (got > 0) {
                    return {static_cast<std::uint32_t>(got), Outcome::done, {}};
                }
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                if (got < 0 && errno != EIO) {
                    return {0, Outcome::failed, label_ + ": " + errnoText(errno)};
                }
            }
            // End of file after poll() said readable, EIO, or a hang-up or error condition.
            return {0, Outcome::hungUp, hangUpReason(false)};
        }
    }

    Transfer receivePending(std::uint8_t* buffer, std::uint32_t n) override {
        std::uint32_t got = 0;
        while (got < n) {
            // The descriptor is non-blocking: a read that finds nothing ends at once.
            const ssize_t r = ::read(fd_, buffer + got, n - got);
            if (r > 0) {
                got += static_cast<std::uint32_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r == 0 || (r < 0 && errno == EIO)) {
                return {got, Outcome::hungUp, hangUpReason(false)};
            }
            break;
        }
        return {got, Outcome::done, {}};
    }

    Transfer send(const std::uint8_t* data, std::uint32_t n, Clock::time_point deadline) override {
        for (;;) {
            const ssize_t r = ::write(fd_, data, n);
            if (r > 0) {
                return {static_cast<std::uint32_t>(r), Outcome::done, {}};
            }
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0 && errno == EAGAIN) {
                short revents = 0;
                int error = 0;
                const auto wait = waitPort(POLLOUT, deadline, revents, error);
                if (wait != Outcome::done) {
                    return {0, wait, {}};
                }
                if ((revents & POLLOUT) == 0) {
                    return {0, Outcome::hungUp, {}};
                }
                continue;
            }
            return {0, r < 0 && errno == EIO ? Outcome::hungUp : Outcome::failed, {}};
        }
    }

    long outputQueued() const override {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
            return -1;
        }
        return std::max(queued, 0);
    }

    void discard(bool input, bool output) override {
        if (input && output) {
            ::tcflush(fd_, TCIOFLUSH);
        } else if (input) {
            ::tcflush(fd_, TCIFLUSH);
        } else if (output) {
            ::tcflush(fd_, TCOFLUSH);
        }
    }

    bool setModemLine(ModemLine line, bool raised, std::string& reason) override {
        if (fd_ < 0) {
            reason = "the port is not open";
            return false;
        }
        int bits = line == ModemLine::dtr ? TIOCM_DTR : TIOCM_RTS;
        if (::ioctl(fd_, raised ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
            reason = label_ + ": the driver refused to set " +
                     (line == ModemLine::dtr ? "DTR" : "RTS") + " (" + errnoText(errno) + ")";
            return false;
        }
        return true;
    }

    bool pause(std::chrono::microseconds length) const override {
        if (signal_.raised()) {
            return false;
        }
        pollfd wake{wakeFd_, POLLIN, 0};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
        const timespec time{static_cast<time_t>(seconds.count()),
                            static_cast<long>(std::chrono::nanoseconds(length - seconds).count())};
        int r = ::ppoll(&wake, 1, &time, nullptr);
        if (r > 0 && signal_.raised()) {
            return false;
        }
        if (r > 0) {
            drainWake();
        }
        return !signal_.raised();
    }

    std::chrono::microseconds shortestPause() const override { return minDrainPause; }

    std::string hangUpReason(bool) const override {
        return label_ + ": the line has hung up (the device was unplugged or closed)";
    }

private:
    void drainWake() const {
        std::uint64_t count = 0;
        while (::read(wakeFd_, &count, sizeof count) > 0) {
        }
    }

    // Waits until the port reports one of events (or an error condition), the deadline
    // passes, or abort() is called; done then, with the port's poll result in revents.
    Outcome waitPort(short events, Clock::time_point deadline, short& revents, int& error) const {
        for (;;) {
            if (signal_.raised()) {
                return Outcome::aborted;
            }
            auto now = Clock::now();
            if (now >= deadline) {
                return Outcome::timedOut;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            int timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
            pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
            int r = ::poll(fds, 2, timeout);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = errno;
                return Outcome::failed;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                if (signal_.raised()) {
                    return Outcome::aborted;
                }
                drainWake(); // left over from an abort that an open has dealt with
            }
            if (fds[0].revents != 0) {
                revents = fds[0].revents;
                return Outcome::done;
            }
        }
    }

    // Undoes a half-done open. Before the lock is ours (configured false) the line belongs
    // to whoever holds it: its settings and its exclusivity are left alone.
    void abandonOpen(bool configured) {
        if (configured) {
            ::tcsetattr(fd_, TCSANOW, &saved_);
            ::ioctl(fd_, TIOCNXCL);
        }
        ::close(fd_);
        fd_ = -1;
    }

    const AbortSignal& signal_;
    int fd_ = -1;
    int wakeFd_ = -1;
    int wakeError_ = 0;
    std::string label_;
    termios saved_{};
    bool lowLatencySet_ = false; // the driver runs in low-latency mode because open asked
};

} // namespace

std::unique_ptr<SerialLine> makePlatformLine(const AbortSignal& signal) {
    return std::make_unique<PosixLine>(signal);
}

std::string platformDeviceName(const std::string& portName) {
    std::string name = portName;
    // Settings written on Windows may carry the device-namespace prefix for COM10 and up.
    if (name.rfind("\\\\.\\", 0) == 0) {
        name.erase(0, 4);
    }
    if (auto n = comNumber(name); n >= 1) {
        return "/dev/ttyS" + std::to_string(n - 1);
    }
    if (!portName.empty() && portName[0] == '/') {
        return portName;
    }
    return "/dev/" + portName;
}

} // namespace sorbel
