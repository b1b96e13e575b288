/*
 * Serves a gang of simulated boards from one background thread, each board owning a
 * pseudo-terminal master, a SimulatedChip and a PacketParser. run() reads bytes and stamps each
 * with the modelled time it finished crossing its line. step() feeds due bytes to the parser and
 * turns wake and packet events into output bytes with due times, and flush() writes the output
 * that is due. One mutex guards all board state, and changed is notified after every loop pass so
 * waitFor() can recheck. start() opens every line before the thread begins; stop() ends the loop,
 * writes what is due, drains and closes.
 */
#include "sim/TargetGang.h"

#include "loader/CommandPacket.h"
#include "sim/PacketParser.h"
#include "sim/SimulatedChip.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace sorbel::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// Most bytes taken from a line in one read() and handed to it in one write(); the stack buffers in
// readInput and flush have these sizes.
constexpr std::size_t readChunk = 256;
constexpr std::size_t writeChunk = 256;
// waitFor rechecks its condition at least this often, even when the loop sends no notification.
constexpr auto waitPollStep = std::chrono::milliseconds(10);
// drain gives up once this long has passed since the latest write, even if a slave still holds
// unread bytes.
constexpr auto drainLimit = std::chrono::milliseconds(500);
// Sleep between two FIONREAD checks in drain.
constexpr auto drainStep = std::chrono::milliseconds(2);
// Marks output bytes that answer no packet, such as the identification text; any other value
// indexes Board::packets.
constexpr int noPacket = -1;

} // namespace

// Everything behind TargetGang. options is fixed at construction, and start() fills boards before
// the thread exists. Every later access to a board, whether from the loop or from a getter, takes
// mutex.
struct TargetGang::Impl {
    // A byte read from a line: when it had crossed it and when it was read here.
    struct InputByte {
        std::uint8_t value = 0;
        // Computed by readInput from inputClock pacing. With a baud set, it is at least one byte
        // time after arrived. step compares it with deafUntil and uses it as pendingAt.
        Time in{};
        Time arrived{};
    };
    // A byte queued for SORBEL: when it leaves the line, and the packet it answers.
    struct OutputByte {
        Time due{};
        std::uint8_t value = 0;
        // Index into Board::packets (the packet number minus one), or noPacket; flush stamps that
        // record's answered time when the byte is written.
        int packet = noPacket;
    };
    // What step holds back: nothing, a wake byte whose identification text is still to be queued,
    // or a complete packet still to be executed.
    enum class Pending { none, wake, packet };

    // Per-line state. gone turns true when the master reads end-of-file or fails hard, or in
    // closeLines. After that flush writes nothing, and run() gives ppoll -1 for this slot, which
    // ppoll ignores.
    struct Board {
        explicit Board(const TargetOptions& options) : chip(options) {}

        std::string path;
        int masterFd = -1;
        // A slave descriptor the gang holds open; drain asks it through FIONREAD whether bytes
        // sent are still unread.
        int keptSlaveFd = -1;
        bool gone = false;
        SimulatedChip chip;
        // One record per parsed packet in arrival order; a record's number is its index plus one.
        std::vector<ReceivedPacket> packets;
        int wakeBytes = 0;
        int resyncs = 0;
        int answersSent = 0;
        // Bytes dropped because their modelled arrival fell before deafUntil.
        std::uint64_t lostBytes = 0;
        // Wall time of the last successful write; drain measures drainLimit from the latest of
        // these over all boards.
        Time lastSend{};

        // Loop thread only.
        PacketParser parser;
        std::deque<InputByte> inbox;
        std::deque<OutputByte> output;
        // When the last byte read so far finishes crossing the line. It moves one byte time per
        // byte, so a burst read at once gets spaced arrival times.
        Time inputClock{};
        // When the last queued output byte leaves the line. queue never schedules a byte before
        // it, so answers and identification text never overlap.
        Time outputClock{};
        Time chipFree{};  // the chip is busy with earlier commands until then
        Time deafUntil{}; // an erase stalls the core: what crossed the line before is lost
        // The event the parser gave, held until its last byte has crossed the line.
        Pending pending = Pending::none;
        ParsedPacket pendingPacket;
        Time pendingAt{};
        Time pendingRead{};
    };

    TargetOptions options;
    int count;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::unique_ptr<Board>> boards;
    std::atomic<bool> stopRequested{false};
    int stopFd = -1;
    std::thread thread;

    // A negative count is clamped to zero, so start() refuses it as too few boards.
    Impl(int n, TargetOptions o) : options(std::move(o)), count(std::max(0, n)) {}

    // Ten bits per byte: 10e9 ns divided by baud. For example, 9600 baud gives 1,041,666 ns per
    // byte. A non-positive baud gives zero, which turns pacing off.
    std::chrono::nanoseconds byteTime() const {
        if (options.baud <= 0) {
            return std::chrono::nanoseconds{0};
        }
        return std::chrono::nanoseconds{10'000'000'000LL / options.baud};
    }

    // Queues bytes to leave the line from `start` on, each after its ten bits with pacing.
    void queue(Board& b, const std::vector<std::uint8_t>& bytes, Time start, int packet) {
        const auto perByte = byteTime();
        for (std::uint8_t value : bytes) {
            // Each byte is due one byte time after the later of the previous output byte and
            // start. At 9600 baud, two bytes queued at t on an idle line are due at t+1.04 ms and
            // t+2.08 ms.
            b.outputClock = std::max(b.outputClock, start) + perByte;
            b.output.push_back({b.outputClock, value, packet});
        }
    }

    // Extra delay keyed by command byte; a command absent from the map gets zero.
    std::chrono::microseconds answerDelay(std::uint8_t command) const {
        const auto kind = options.answerDelay.find(command);
        return kind == options.answerDelay.end() ? std::chrono::microseconds{0} : kind->second;
    }

    // Records the held packet, runs it on the chip and queues the one-byte answer. execute reports
    // in busy how long the chip stays occupied.
    void handlePacket(Board& b) {
        const ParsedPacket& p = b.pendingPacket;
        ReceivedPacket record;
        record.number = static_cast<int>(b.packets.size()) + 1;
        record.command = p.command;
        record.address = p.address;
        record.data = p.data;
        record.checksumOk = p.checksumOk;
        record.read = b.pendingRead;
        record.received = b.pendingAt;
        std::chrono::nanoseconds busy{0};
        // execute runs only for a good checksum, so a bad packet leaves busy at zero, changes no
        // flash and gets the wrong answer.
        const bool good = p.checksumOk && b.chip.execute(p, busy);
        record.answer = good ? ackByte : options.wrongAnswer;
        // The chip starts on the command once its last byte is in and it is free.
        const Time done = std::max(b.pendingAt, b.chipFree) + busy;
        // chipFree carries over to the next command. For example, a write busy 2 ms whose last
        // byte lands at t, while the chip is busy until t+1 ms, is done at t+3 ms.
        b.chipFree = done;
        // Only an executed erase makes the board deaf, and only until it is done; step then drops
        // bytes whose in time is earlier.
        if (good && p.command == commandErase && options.eraseLosesInput) {
            b.deafUntil = done;
        }
        // The answer's packet index is number minus one, which is the record's position once it is
        // pushed below.
        queue(b, {static_cast<std::uint8_t>(record.answer)},
              done + options.ackDelay + answerDelay(p.command), record.number - 1);
        b.packets.push_back(std::move(record));
    }

    // Everything on one board that is due by `now`; `next` becomes the earliest time it
    // needs the loop again. Called with the lock held.
    void step(Board& b, Time now, Time& next) {
        // Loops until the held event is not yet due or the inbox is empty. Only one event is held
        // at a time, so bytes after a packet's last byte reach the parser only after that packet
        // has set chipFree and deafUntil.
        for (;;) {
            if (b.pending != Pending::none) {
                // The event's last byte has not crossed the modelled line yet; the loop must come
                // back at pendingAt.
                if (b.pendingAt > now) {
                    next = std::min(next, b.pendingAt);
                    break;
                }
                if (b.pending == Pending::wake) {
                    ++b.wakeBytes;
                    queue(b, {options.idText.begin(), options.idText.end()}, b.pendingAt, noPacket);
                } else {
                    handlePacket(b);
                }
                b.pending = Pending::none;
                // continue goes back to the inbox, where a just-handled erase may already make the
                // next bytes lost.
                continue;
            }
            if (b.inbox.empty()) {
                break;
            }
            // Nothing waits for bytes that cause no event: only what the board does in
            // answer is held until its byte is in.
            const InputByte byte = b.inbox.front();
            b.inbox.pop_front();
            // Compared by modelled crossing time, not by read time: a byte read after the erase
            // ended still counts as lost if it crossed while the chip was busy.
            if (byte.in < b.deafUntil) {
                ++b.lostBytes;
                continue;
            }
            // resync events only count. The other events are held rather than acted on, so their
            // effect waits until their byte's in time.
            switch (b.parser.feed(byte.value)) {
            case PacketParser::Event::none:
                break;
            case PacketParser::Event::wake:
                b.pending = Pending::wake;
                b.pendingAt = byte.in;
                break;
            case PacketParser::Event::resync:
                ++b.resyncs;
                break;
            case PacketParser::Event::packet:
                b.pending = Pending::packet;
                b.pendingPacket = b.parser.packet();
                b.pendingAt = byte.in;
                b.pendingRead = byte.arrived;
                break;
            }
        }
        // Runs after the input is handled, so an answer that is already due leaves in the same
        // pass.
        flush(b, now);
        // Bytes already due wait for room on the line (the loop polls for it), not for a time.
        if (!b.output.empty() && b.output.front().due > now) {
            next = std::min(next, b.output.front().due);
        }
    }

    // Writes the bytes that are due. What the line does not take now stays queued (the
    // loop then polls for room).
    void flush(Board& b, Time now) {
        std::uint8_t buffer[writeChunk];
        // Stops on an empty queue, on the first byte not yet due, or on a line that is gone.
        while (!b.output.empty() && b.output.front().due <= now && !b.gone) {
            std::size_t n = 0;
            // Gathers the run of due bytes at the head of the queue, at most writeChunk of them.
            for (; n < b.output.size() && n < writeChunk && b.output[n].due <= now; ++n) {
                buffer[n] = b.output[n].value;
            }
            const ssize_t written = ::write(b.masterFd, buffer, n);
            // Zero, EAGAIN or EINTR leave the queue intact for a later pass. Any other error marks
            // the line gone and drops its output.
            if (written <= 0) {
                if (written < 0 && errno != EAGAIN && errno != EINTR) {
                    b.gone = true;
                    b.output.clear();
                }
                return;
            }
            const Time at = Clock::now();
            // Only the written count is removed, so a short write leaves the rest at the head. A
            // byte tied to a packet stamps that packet answered and counts toward packetsHandled.
            for (ssize_t i = 0; i < written; ++i) {
                const int packet = b.output.front().packet;
                if (packet != noPacket) {
                    b.packets[static_cast<std::size_t>(packet)].answered = at;
                    ++b.answersSent;
                }
                b.output.pop_front();
            }
            b.lastSend = at;
        }
    }

    // Reads what one line has and stamps each byte with the time it had crossed it.
    void readInput(Board& b) {
        std::uint8_t buffer[readChunk];
        // Reads at most readChunk bytes per call; more input stays readable and ppoll reports it
        // again.
        const ssize_t n = ::read(b.masterFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        // End-of-file or a hard error: the board is no longer polled and its queued output is
        // dropped.
        if (n <= 0) {
            b.gone = true; // only a line whose every end has closed can go
            b.output.clear();
            return;
        }
        const Time arrived = Clock::now();
        const auto perByte = byteTime();
        // With a 1 ms byte time and an idle line, three bytes read together at t get in times t+1,
        // t+2 and t+3 ms. Without pacing, each byte's in time equals arrived.
        for (ssize_t i = 0; i < n; ++i) {
            Time in = arrived;
            if (perByte.count() > 0) {
                b.inputClock = std::max(b.inputClock, arrived) + perByte;
                in = b.inputClock;
            }
            b.inbox.push_back({buffer[i], in, arrived});
        }
    }

    // The loop thread. Each pass steps every board under the lock, then sleeps in ppoll until the
    // earliest due time, new input, room on a blocked line, or the stop eventfd.
    void run() {
        // Answers are due at exact times of the modelled line: sleep no longer than asked.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // Queued before the first pass, so the identification text leaves every board at once
        // without a wake byte.
        if (options.idUnprompted) {
            std::lock_guard lock(mutex);
            for (auto& b : boards) {
                queue(*b, {options.idText.begin(), options.idText.end()}, Clock::now(), noPacket);
            }
        }
        // Slot 0 is the stop eventfd and slot i+1 is board i; boards keeps its size while the
        // thread runs.
        std::vector<pollfd> fds(boards.size() + 1);
        while (!stopRequested) {
            Time next = Time::max();
            {
                std::lock_guard lock(mutex);
                const Time now = Clock::now();
                for (auto& b : boards) {
                    step(*b, now, next);
                }
                // Wakes waitFor callers after every pass, whatever changed.
                changed.notify_all();
            }
            fds[0] = {stopFd, POLLIN, 0};
            for (std::size_t i = 0; i < boards.size(); ++i) {
                const Board& b = *boards[i];
                // POLLOUT is asked only while a due byte is still queued, meaning the last write
                // did not take it all. Asking otherwise would wake the loop at once on any
                // writable line.
                const bool blocked = !b.output.empty() && b.output.front().due <= Clock::now();
                fds[i + 1] = {b.gone ? -1 : b.masterFd,
                              static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0};
            }
            timespec limit{};
            const timespec* timeout = nullptr;
            if (next != Time::max()) {
                // A due time already past becomes a zero timeout, so ppoll returns at once.
                // Without a due time the wait is unbounded.
                const auto left = std::max(std::chrono::nanoseconds{0},
                                           std::chrono::nanoseconds(next - Clock::now()));
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
                limit = {static_cast<time_t>(seconds.count()),
                         static_cast<long>((left - seconds).count())};
                timeout = &limit;
            }
            const int r = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
            // Checked before reading, so no input is taken once stop() asks. stop() itself flushes
            // what is due.
            if (stopRequested || (r > 0 && (fds[0].revents & POLLIN) != 0)) {
                return;
            }
            // A timeout or failed wait goes round again; step then handles what has come due.
            if (r <= 0) {
                continue;
            }
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < boards.size(); ++i) {
                // POLLHUP and POLLERR lead to a read as well, and its result decides whether the
                // line is gone.
                if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    readInput(*boards[i]);
                }
            }
        }
    }

    // Lets what was sent reach SORBEL before the lines go (closing a master discards what
    // its slave has not read): waits while some line has unread bytes, up to drainLimit
    // after the last byte went out.
    void drain() {
        Time last{};
        {
            std::lock_guard lock(mutex);
            for (const auto& b : boards) {
                last = std::max(last, b->lastSend);
            }
        }
        while (Clock::now() - last < drainLimit) {
            bool waiting = false;
            {
                std::lock_guard lock(mutex);
                for (const auto& b : boards) {
                    int pending = 0;
                    // A board waits while its kept slave reports unread bytes. Without a kept
                    // slave, or if ioctl fails, it counts as not waiting.
                    waiting = waiting ||
                              (b->keptSlaveFd >= 0 &&
                               ::ioctl(b->keptSlaveFd, FIONREAD, &pending) == 0 && pending > 0);
                }
            }
            if (!waiting) {
                return;
            }
            std::this_thread::sleep_for(drainStep);
        }
    }

    // Closes both descriptors of every board and sets them to -1. A second call, as from the
    // destructor after stop(), closes nothing twice.
    void closeLines() {
        std::lock_guard lock(mutex);
        for (auto& b : boards) {
            for (int* fd : {&b->masterFd, &b->keptSlaveFd}) {
                if (*fd >= 0) {
                    ::close(*fd);
                    *fd = -1;
                }
            }
            b->gone = true;
        }
        changed.notify_all();
    }

    // boards.at throws std::out_of_range for a number outside 0 to size()-1. Before start(), every
    // number is outside.
    Board& at(int board) const { return *boards.at(static_cast<std::size_t>(board)); }
};

TargetGang::TargetGang(int boards, TargetOptions options)
    : impl_(std::make_unique<Impl>(boards, std::move(options))) {}

// Stopping first joins the thread before Impl and the boards it uses are destroyed.
TargetGang::~TargetGang() {
    stop();
}

// Checks run in order: not already running, at least one board, no named device, no fault option.
// Then each line is opened, and on a failure the lines opened so far are closed and error holds
// the reason.
bool TargetGang::start(std::string& error) {
    const TargetOptions& o = impl_->options;
    if (impl_->thread.joinable()) {
        error = "the simulated boards are already being served";
        return false;
    }
    if (impl_->count < 1) {
        error = "a gang needs at least one board";
        return false;
    }
    if (!o.device.empty()) {
        error = "a gang serves pseudo-terminals only, not " + o.device;
        return false;
    }
    if (!o.silentOn.empty() || !o.nakOn.empty() || o.silentRate > 0 || o.nakRate > 0 ||
        o.noiseRate > 0 || o.hangUpAfter >= 0 || o.awayTime.count() > 0 ||
        !o.answerDelayOn.empty()) {
        error = "a gang simulates no faults (silent, wrong or noisy answers, hang-ups, boards "
                "taken away): use one target for them";
        return false;
    }
    // Boards are built locally and moved into impl_ only once all lines and the eventfd are open,
    // so a failed start leaves impl_->boards unchanged.
    std::vector<std::unique_ptr<Impl::Board>> boards;
    for (int i = 0; i < impl_->count; ++i) {
        auto b = std::make_unique<Impl::Board>(o);
        if (!openPseudoTerminal(b->masterFd, b->keptSlaveFd, b->path, error)) {
            for (auto& opened : boards) {
                ::close(opened->masterFd);
                ::close(opened->keptSlaveFd);
            }
            return false;
        }
        boards.push_back(std::move(b));
    }
    // The eventfd lets stop() wake a ppoll that has no timeout.
    impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->stopFd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        for (auto& opened : boards) {
            ::close(opened->masterFd);
            ::close(opened->keptSlaveFd);
        }
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->boards = std::move(boards);
    }
    // Cleared so that start() may run again after a stop().
    impl_->stopRequested = false;
    impl_->thread = std::thread([this] { impl_->run(); });
    return true;
}

void TargetGang::stop() {
    if (impl_->thread.joinable()) {
        impl_->stopRequested = true;
        const std::uint64_t one = 1;
        // Writing 1 makes slot 0 readable and wakes ppoll. The result is ignored because
        // stopRequested is already set and is checked after every wait.
        [[maybe_unused]] auto n = ::write(impl_->stopFd, &one, sizeof one);
        impl_->thread.join();
        // What was due before the stop still leaves.
        {
            std::lock_guard lock(impl_->mutex);
            for (auto& b : impl_->boards) {
                impl_->flush(*b, Clock::now());
            }
        }
        // Runs after the final flush, so it measures from the very last write.
        impl_->drain();
    }
    // Runs also when no thread was started; descriptors already at -1 are skipped.
    impl_->closeLines();
    if (impl_->stopFd >= 0) {
        ::close(impl_->stopFd);
        impl_->stopFd = -1;
    }
}

// The clamped board count, available before start().
int TargetGang::size() const {
    return impl_->count;
}

std::string TargetGang::portPath(int board) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->at(board).path;
}

void TargetGang::setFlash(int board, std::uint32_t address,
                          const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->at(board).chip.setFlash(address, bytes);
}

std::vector<std::uint8_t> TargetGang::flash(int board) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->at(board).chip.flash();
}

std::vector<ReceivedPacket> TargetGang::packets(int board) const {
    std::lock_guard lock(impl_->mutex);
    // A copy taken under the lock, so the caller may read it while the loop keeps appending.
    return impl_->at(board).packets;
}

int TargetGang::wakeBytesReceived(int board) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->at(board).wakeBytes;
}

int TargetGang::resyncFrames(int board) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->at(board).resyncs;
}

bool TargetGang::runStarted(int board) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->at(board).chip.runStarted();
}

int TargetGang::packetsHandled(int board) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->at(board).answersSent;
}

std::uint64_t TargetGang::bytesProgrammed(int board) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->at(board).chip.bytesProgrammed();
}

std::uint64_t TargetGang::bytesLostWhileErasing(int board) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->at(board).lostBytes;
}

// The image is copied under the lock and written to the file after the lock is released.
bool TargetGang::dumpFlash(int board, const std::string& path, std::string& error) const {
    return writeFlashImage(flash(board), path, error);
}

bool TargetGang::writeLog(int board, const std::string& path, std::string& error) const {
    return writePacketLog(packets(board), path, error);
}

// Checks condition, then sleeps on changed for at most waitPollStep or the time left. condition
// runs without the lock, so it may call the gang's getters itself.
bool TargetGang::waitFor(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            // At the deadline the condition gets one last check, and that result is returned.
            return condition();
        }
        std::unique_lock lock(impl_->mutex);
        impl_->changed.wait_for(lock, std::min<Clock::duration>(waitPollStep, deadline - now));
    }
}

} // namespace sorbel::sim
