#include "sim/SimulatedTarget.h"

#include "loader/CommandPacket.h"
#include "sim/PacketParser.h"
#include "sim/SimulatedChip.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace sorbel::sim {

namespace {

constexpr std::size_t readChunk = 256;
constexpr auto outputPollStep = std::chrono::milliseconds(50);
// A long wait looks at the stop request at least this often.
constexpr auto stopPollStep = std::chrono::milliseconds(20);
// How long before an output is due its wait stops sleeping and starts yielding.
constexpr auto exactWaitMargin = std::chrono::microseconds(150);
constexpr auto waitPollStep = std::chrono::milliseconds(10);
constexpr auto drainLimit = std::chrono::milliseconds(500);
constexpr auto drainSettleTime = std::chrono::milliseconds(100);
constexpr auto drainStep = std::chrono::milliseconds(2);

std::string systemReason(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void makeRaw(int fd, long baud) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (baud > 0) {
        // Only the standard rates a real line needs; a pseudo-terminal ignores the speed.
        static const std::pair<long, speed_t> rates[] = {
            {1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
            {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
            {230400, B230400}, {460800, B460800}, {921600, B921600}};
        for (const auto& [rate, speed] : rates) {
            if (rate == baud) {
                cfsetispeed(&tio, speed);
                cfsetospeed(&tio, speed);
            }
        }
    }
    tcsetattr(fd, TCSANOW, &tio);
}

char commandLetter(std::uint8_t c) {
    return (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
}

} // namespace

struct SimulatedTarget::Impl {
    TargetOptions options;

    // State, under mutex.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    SimulatedChip chip;
    std::vector<ReceivedPacket> packets;
    int wakeBytes = 0;
    int resyncs = 0;
    bool hungUp = false;
    int board = 1;
    bool away = false;
    int answersSent = 0;
    std::chrono::steady_clock::time_point lastSend{};
    std::string path;
    int masterFd = -1;    // our end of the line; also changed under outputMutex
    int keptSlaveFd = -1; // keeps the pseudo-terminal up while SORBEL has it closed

    // Output is serialised so that sendRaw never splits an answer.
    std::mutex outputMutex;

    std::uint64_t lostBytes = 0;

    // Loader thread only.
    // A byte read from the line: when it had crossed it (with pacing, at the line's rate)
    // and when it was read here.
    struct InputByte {
        std::uint8_t value = 0;
        std::chrono::steady_clock::time_point in{};
        std::chrono::steady_clock::time_point arrived{};
    };
    std::deque<InputByte> inbox; // read from the line, not yet seen by the parser
    PacketParser parser;
    std::mt19937_64 random;
    std::chrono::steady_clock::time_point inputClock{};
    std::chrono::steady_clock::time_point outputClock{};
    // A line of boards: when the board away comes back, or when this board's last packet was.
    std::chrono::steady_clock::time_point awayUntil{};
    std::chrono::steady_clock::time_point lastPacket{};
    bool packetSeen = false;
    bool leaveAfterAnswer = false;

    std::atomic<bool> stopRequested{false};
    int stopFd = -1;
    std::thread thread;

    explicit Impl(TargetOptions o) : options(std::move(o)), chip(options), random(options.seed) {}

    std::chrono::nanoseconds byteTime() const {
        if (options.baud <= 0) {
            return std::chrono::nanoseconds{0};
        }
        return std::chrono::nanoseconds{10'000'000'000LL / options.baud};
    }

    void notify() {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }

    // Sleeps until a time on the steady clock, waking early when stop is asked for.
    void waitUntil(std::chrono::steady_clock::time_point until) {
        for (auto now = std::chrono::steady_clock::now(); !stopRequested && now < until;
             now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_until(std::min(until, now + stopPollStep));
        }
    }

    // The same, but on time to a few microseconds, as a UART sends: it sleeps until shortly
    // before and spends the rest yielding, since a wake-up from sleep comes late by the
    // scheduler's latency (tens of microseconds, far more on a busy machine).
    void waitUntilExactly(std::chrono::steady_clock::time_point until) {
        waitUntil(until - exactWaitMargin);
        while (!stopRequested && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }

    // Writes bytes to SORBEL. With pacing, each byte goes out when its ten bits have crossed
    // the line, the first one starting at `start` at the earliest (or as soon as the line is
    // free); without pacing all go out at once, at `start` at the earliest. Times are those of
    // the modelled line, not of this thread: a thread that woke late catches up instead of
    // adding its lateness to the line. Returns when the last write began (the moment the
    // bytes could reach SORBEL), or the time of the call when nothing was written.
    std::chrono::steady_clock::time_point
    send(const std::vector<std::uint8_t>& bytes,
         std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
        std::lock_guard out(outputMutex);
        const auto perByte = byteTime();
        auto writing = std::chrono::steady_clock::now();
        if (perByte.count() == 0) {
            waitUntilExactly(start);
        }
        for (std::size_t done = 0; done < bytes.size() && !stopRequested;) {
            // Paced output leaves one byte at a time, each after its ten bits.
            std::size_t chunk = bytes.size() - done;
            if (perByte.count() > 0) {
                outputClock = std::max(outputClock, start) + perByte;
                waitUntilExactly(outputClock);
                chunk = 1;
            }
            int fd = -1;
            {
                std::lock_guard lock(mutex);
                fd = masterFd;
            }
            if (fd < 0) {
                return writing;
            }
            writing = std::chrono::steady_clock::now();
            const ssize_t n = ::write(fd, bytes.data() + done, chunk);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                std::lock_guard lock(mutex);
                lastSend = std::chrono::steady_clock::now();
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, static_cast<int>(outputPollStep.count()));
            } else if (n < 0 && errno != EINTR) {
                return writing;
            }
        }
        return writing;
    }

    std::chrono::steady_clock::time_point
    sendWithNoise(std::vector<std::uint8_t> bytes, std::chrono::steady_clock::time_point start) {
        if (options.noiseRate > 0 &&
            std::uniform_real_distribution<double>(0, 1)(random) < options.noiseRate) {
            auto noise =
                static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(random));
            if (noise == ackByte) {
                noise = nakByte;
            }
            bytes.insert(bytes.begin(), noise);
        }
        return send(bytes, start);
    }

    void sendId(std::chrono::steady_clock::time_point start) {
        if (!options.idText.empty()) {
            sendWithNoise(std::vector<std::uint8_t>(options.idText.begin(), options.idText.end()),
                          start);
        }
    }

    int pendingForHost() const {
        std::lock_guard lock(mutex);
        int count = 0;
        if (keptSlaveFd < 0 || ::ioctl(keptSlaveFd, FIONREAD, &count) != 0) {
            return -1;
        }
        return count;
    }

    // Lets what was sent reach SORBEL before the line goes: closing our end discards
    // whatever SORBEL has not read yet, and what was just written takes a moment to show
    // on SORBEL's side of a pseudo-terminal. Waits only while the last output is recent
    // (drainLimit after it), so a SORBEL that stopped reading long ago costs nothing.
    void drainToHost() {
        std::chrono::steady_clock::time_point sent;
        {
            std::lock_guard lock(mutex);
            sent = lastSend;
        }
        bool seen = false;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const int pending = pendingForHost();
            seen = seen || pending > 0;
            if (pending < 0 || now - sent >= drainLimit ||
                (pending == 0 && (seen || now - sent >= drainSettleTime))) {
                return;
            }
            std::this_thread::sleep_for(drainStep);
        }
    }

    void closeLine() {
        std::lock_guard out(outputMutex);
        std::lock_guard lock(mutex);
        if (masterFd >= 0) {
            ::close(masterFd);
            masterFd = -1;
        }
        if (keptSlaveFd >= 0) {
            ::close(keptSlaveFd);
            keptSlaveFd = -1;
        }
    }

    // Carries out a good packet on the chip. Returns true when it is acknowledged, and the
    // time the chip takes for it.
    bool execute(const ParsedPacket& p, std::chrono::nanoseconds& busy) {
        std::lock_guard lock(mutex);
        const bool good = chip.execute(p, busy);
        if (good && p.command == commandRun) {
            leaveAfterAnswer = options.awayTime.count() > 0;
        }
        changed.notify_all();
        return good;
    }

    std::chrono::microseconds answerDelay(std::uint8_t command, int number) const {
        std::chrono::microseconds delay{0};
        if (const auto kind = options.answerDelay.find(command);
            kind != options.answerDelay.end()) {
            delay += kind->second;
        }
        if (const auto one = options.answerDelayOn.find(number);
            one != options.answerDelayOn.end()) {
            delay += one->second;
        }
        return delay;
    }

    // Returns false when the line has been hung up. readAt: when its last byte was read here;
    // received: when that byte had crossed the line.
    bool handlePacket(const ParsedPacket& p, std::chrono::steady_clock::time_point readAt,
                      std::chrono::steady_clock::time_point received) {
        ReceivedPacket record;
        record.command = p.command;
        record.address = p.address;
        record.data = p.data;
        record.checksumOk = p.checksumOk;
        record.read = readAt;
        record.received = received;
        {
            std::lock_guard lock(mutex);
            record.number = static_cast<int>(packets.size()) + 1;
            record.board = board;
        }
        packetSeen = true;
        // Both draws are made for every packet so that the sequence depends only on the
        // number of packets, not on which knobs are set.
        std::uniform_real_distribution<double> uniform(0, 1);
        const bool silentDraw = uniform(random) < options.silentRate;
        const bool nakDraw = uniform(random) < options.nakRate;

        std::chrono::nanoseconds busy{0};
        bool silent = false;
        bool good = false;
        if (!p.checksumOk) {
            good = false;
        } else if (options.silentOn.count(record.number) != 0 || silentDraw) {
            silent = true;
        } else if (options.nakOn.count(record.number) != 0 || nakDraw) {
            good = false;
        } else {
            good = execute(p, busy);
        }
        record.answer = silent ? -1 : (good ? ackByte : options.wrongAnswer);
        const int number = record.number;
        {
            std::lock_guard lock(mutex);
            packets.push_back(std::move(record));
            changed.notify_all();
        }
        // The chip starts on the command once its last byte is in, not when this thread
        // got round to it.
        const auto done = received + busy;
        if (good && p.command == commandErase && options.eraseLosesInput && !loseInputUntil(done)) {
            return false;
        }
        std::chrono::steady_clock::time_point answered{};
        if (!silent) {
            answered = sendWithNoise({good ? ackByte : options.wrongAnswer},
                                     done + options.ackDelay + answerDelay(p.command, number));
        }
        {
            std::lock_guard lock(mutex);
            packets[static_cast<std::size_t>(number) - 1].answered = answered;
            ++answersSent;
            changed.notify_all();
        }
        if (options.hangUpAfter >= 0 && number >= options.hangUpAfter) {
            drainToHost();
            closeLine();
            std::lock_guard lock(mutex);
            hungUp = true;
            changed.notify_all();
            return false;
        }
        return true;
    }

    enum class Input { read, timedOut, gone, stopped };

    // Waits for input until `until` (or without limit) and moves what came into the inbox,
    // each byte stamped with the time it had crossed the line: with pacing ten bits after
    // the one before it (or after it was read here). A line that went away (only a named
    // device can; the kept slave keeps a pseudo-terminal up) is closed and marked hung up.
    Input readInput(std::optional<std::chrono::steady_clock::time_point> until) {
        int fd = -1;
        {
            std::lock_guard lock(mutex);
            fd = masterFd;
        }
        if (fd < 0) {
            return Input::gone;
        }
        timespec limit{};
        if (until) {
            const auto left =
                std::max(std::chrono::nanoseconds{0},
                         std::chrono::nanoseconds(*until - std::chrono::steady_clock::now()));
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            limit = {static_cast<time_t>(seconds.count()),
                     static_cast<long>((left - seconds).count())};
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int r = ::ppoll(fds, 2, until ? &limit : nullptr, nullptr);
        if (stopRequested || (r > 0 && (fds[1].revents & POLLIN) != 0)) {
            return Input::stopped;
        }
        if (r <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return (r < 0 && errno != EINTR) ? Input::gone : Input::timedOut;
        }
        std::uint8_t buffer[readChunk];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return Input::timedOut;
        }
        if (n <= 0) {
            closeLine();
            std::lock_guard lock(mutex);
            hungUp = true;
            changed.notify_all();
            return Input::gone;
        }
        const auto arrived = std::chrono::steady_clock::now();
        const auto perByte = byteTime();
        for (ssize_t i = 0; i < n; ++i) {
            auto byteIn = arrived;
            if (perByte.count() > 0) {
                inputClock = std::max(inputClock, arrived) + perByte;
                byteIn = inputClock;
            }
            inbox.push_back({buffer[i], byteIn, arrived});
        }
        return Input::read;
    }

    // A chip whose core stalls while its flash erases loses what reaches its UART until
    // `until`: every byte that has crossed the line by then. False when the line went away
    // or a stop came.
    bool loseInputUntil(std::chrono::steady_clock::time_point until) {
        for (;;) {
            std::uint64_t lost = 0;
            for (; !inbox.empty() && inbox.front().in < until; inbox.pop_front()) {
                ++lost;
            }
            if (lost > 0) {
                std::lock_guard lock(mutex);
                lostBytes += lost;
            }
            if (std::chrono::steady_clock::now() >= until) {
                return true;
            }
            const Input got = readInput(until);
            if (got == Input::gone || got == Input::stopped) {
                return false;
            }
        }
    }

    void run() {
        // Answers are due at exact times of the modelled line: sleep no longer than asked.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        if (options.idUnprompted) {
            sendId(std::chrono::steady_clock::now());
        }
        while (!stopRequested) {
            const auto due = changeBoard(std::chrono::steady_clock::now());
            if (inbox.empty() || awayNow()) {
                inbox.clear(); // a board that is away hears nothing
                const Input got = readInput(due);
                if (got == Input::gone || got == Input::stopped) {
                    return;
                }
                continue;
            }
            // Nothing waits for bytes that cause no event: only what the target does in
            // answer is held back until its byte is in.
            const InputByte byte = inbox.front();
            inbox.pop_front();
            if (byte.in < awayUntil) {
                continue; // it crossed the line before this board was there
            }
            switch (parser.feed(byte.value)) {
            case PacketParser::Event::none:
                break;
            case PacketParser::Event::wake: {
                waitUntil(byte.in);
                {
                    std::lock_guard lock(mutex);
                    ++wakeBytes;
                    changed.notify_all();
                }
                sendId(byte.in);
                break;
            }
            case PacketParser::Event::resync: {
                std::lock_guard lock(mutex);
                ++resyncs;
                changed.notify_all();
                break;
            }
            case PacketParser::Event::packet:
                waitUntil(byte.in);
                if (!handlePacket(parser.packet(), byte.arrived, byte.in)) {
                    return;
                }
                lastPacket = std::chrono::steady_clock::now();
                if (leaveAfterAnswer) {
                    leaveAfterAnswer = false;
                    takeAway(lastPacket);
                }
                break;
            }
        }
    }

    bool awayNow() const {
        std::lock_guard lock(mutex);
        return away;
    }

    void takeAway(std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mutex);
        away = true;
        awayUntil = now + options.awayTime;
        changed.notify_all();
    }

    // A line of boards: takes the board away or brings a fresh one when it is time. Returns
    // when the next change is due (none: nothing due).
    std::optional<std::chrono::steady_clock::time_point>
    changeBoard(std::chrono::steady_clock::time_point now) {
        if (options.awayTime.count() <= 0) {
            return std::nullopt;
        }
        if (!awayNow() && packetSeen && options.idleAway.count() > 0 &&
            now >= lastPacket + options.idleAway) {
            takeAway(now);
        }
        if (awayNow()) {
            if (now < awayUntil) {
                return awayUntil;
            }
            parser.reset();
            packetSeen = false;
            {
                std::lock_guard lock(mutex);
                chip.replace();
                away = false;
                ++board;
                changed.notify_all();
            }
            if (options.idUnprompted) {
                sendId(now);
            }
        }
        if (packetSeen && options.idleAway.count() > 0) {
            return lastPacket + options.idleAway;
        }
        return std::nullopt;
    }

    void endThread() {
        stopRequested = true;
        if (stopFd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof one);
        }
        if (thread.joinable()) {
            thread.join();
        }
        if (stopFd >= 0) {
            ::close(stopFd);
            stopFd = -1;
        }
    }

    bool open(std::string& error) {
        int master = -1;
        int slave = -1;
        std::string name;
        if (options.device.empty()) {
            if (!openPseudoTerminal(master, slave, name, error)) {
                return false;
            }
        } else {
            name = options.device;
            master = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (master < 0) {
                error = systemReason(name);
                return false;
            }
            makeRaw(master, options.baud);
        }
        const int flags = ::fcntl(master, F_GETFL);
        ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
        stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd < 0) {
            error = systemReason("eventfd");
            ::close(master);
            if (slave >= 0) {
                ::close(slave);
            }
            return false;
        }
        std::lock_guard lock(mutex);
        masterFd = master;
        keptSlaveFd = slave;
        path = name;
        return true;
    }
};

SimulatedTarget::SimulatedTarget(TargetOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

SimulatedTarget::~SimulatedTarget() {
    stop();
}

bool SimulatedTarget::start(std::string& error) {
    if (impl_->thread.joinable()) {
        error = "the simulated target is already running";
        return false;
    }
    if (!impl_->open(error)) {
        return false;
    }
    impl_->stopRequested = false;
    impl_->thread = std::thread([this] { impl_->run(); });
    return true;
}

void SimulatedTarget::stop() {
    impl_->endThread();
    impl_->drainToHost();
    impl_->closeLine();
    impl_->notify();
}

void SimulatedTarget::hangUp() {
    bool wasOpen = false;
    {
        std::lock_guard lock(impl_->mutex);
        wasOpen = impl_->masterFd >= 0;
    }
    impl_->endThread();
    impl_->closeLine();
    std::lock_guard lock(impl_->mutex);
    impl_->hungUp = impl_->hungUp || wasOpen;
    impl_->changed.notify_all();
}

std::string SimulatedTarget::portPath() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->path;
}

void SimulatedTarget::sendRaw(const std::vector<std::uint8_t>& bytes) {
    impl_->send(bytes);
}

int SimulatedTarget::pendingForHost() const {
    return impl_->pendingForHost();
}

void SimulatedTarget::setFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->chip.setFlash(address, bytes);
}

std::vector<std::uint8_t> SimulatedTarget::flash() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->chip.flash();
}

std::vector<ReceivedPacket> SimulatedTarget::packets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->packets;
}

int SimulatedTarget::board() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->board;
}

bool SimulatedTarget::away() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->away;
}

int SimulatedTarget::wakeBytesReceived() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->wakeBytes;
}

int SimulatedTarget::resyncFrames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->resyncs;
}

bool SimulatedTarget::runStarted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->chip.runStarted();
}

bool SimulatedTarget::hungUp() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->hungUp;
}

int SimulatedTarget::packetsHandled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->answersSent;
}

std::uint64_t SimulatedTarget::bytesLostWhileErasing() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lostBytes;
}

std::uint64_t SimulatedTarget::bytesProgrammed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->chip.bytesProgrammed();
}

std::string SimulatedTarget::packetLog() const {
    return packetLogText(packets());
}

bool SimulatedTarget::dumpFlash(const std::string& path, std::string& error) const {
    return writeFlashImage(flash(), path, error);
}

bool SimulatedTarget::writeLog(const std::string& path, std::string& error) const {
    return writePacketLog(packets(), path, error);
}

bool openPseudoTerminal(int& master, int& slave, std::string& path, std::string& error) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        error = systemReason("posix_openpt");
        return false;
    }
    char slaveName[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, slaveName, sizeof slaveName) != 0) {
        error = systemReason("unlockpt");
        ::close(master);
        return false;
    }
    slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = systemReason(slaveName);
        ::close(master);
        return false;
    }
    // Raw on the shared line discipline, so that no byte is translated either way.
    makeRaw(slave, 0);
    path = slaveName;
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    return true;
}

std::string packetLogText(const std::vector<ReceivedPacket>& packets) {
    std::string log;
    char line[64];
    for (const auto& p : packets) {
        std::snprintf(line, sizeof line, "%5d %c 0x%08X %3zu", p.number, commandLetter(p.command),
                      static_cast<unsigned>(p.address), p.data.size());
        log += line;
        for (std::uint8_t b : p.data) {
            std::snprintf(line, sizeof line, " %02X", b);
            log += line;
        }
        log += p.checksumOk ? " checksum ok" : " checksum BAD";
        if (p.answer < 0) {
            log += " answer none\n";
        } else {
            std::snprintf(line, sizeof line, " answer %02X\n", p.answer);
            log += line;
        }
    }
    return log;
}

bool writeFlashImage(const std::vector<std::uint8_t>& image, const std::string& path,
                     std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        error = "cannot write the flash image to " + path;
        return false;
    }
    return true;
}

bool writePacketLog(const std::vector<ReceivedPacket>& packets, const std::string& path,
                    std::string& error) {
    std::ofstream out(path, std::ios::trunc);
    out << packetLogText(packets);
    out.close();
    if (!out) {
        error = "cannot write the packet log to " + path;
        return false;
    }
    return true;
}

bool SimulatedTarget::waitFor(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return condition();
        }
        std::unique_lock lock(impl_->mutex);
        impl_->changed.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(waitPollStep, deadline - now));
    }
}

} // namespace sorbel::sim
