#include "DownloadBench.h"

#include "loader/CommandPacket.h"
#include "loader/SerialThread.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sorbel::bench {

DownloadSettings settingsFor(const std::string& port, long baud) {
    DownloadSettings settings;
    settings.port = port;
    settings.baud = baud;
    settings.massErase = false;
    settings.program = true;
    settings.verify = true;
    settings.autorun = false;
    return settings;
}

Clock::time_point lineTime(const Download& d, const std::string& head) {
    for (const auto& line : d.lines)
        if (line.text.starts_with(head))
            return line.at;
    return {};
}

namespace {

// Time stamps of the port's traffic on the worker thread, taken by the port's probe.
class TrafficLog {
public:
    // Room for a whole download, so that the probe never allocates on the worker thread.
    TrafficLog() {
        reads.reserve(probeCapacity);
        writes.reserve(probeCapacity);
    }
    static void probe(void* context, SerialPort::Traffic event) {
        auto* log = static_cast<TrafficLog*>(context);
        (event == SerialPort::Traffic::byteRead ? log->reads : log->writes).push_back(Clock::now());
    }
    // Only the worker thread appends, and only before it is joined.
    std::vector<Clock::time_point> reads;
    std::vector<Clock::time_point> writes;
};

// The first time in sorted times at or after t; Clock::time_point::max() when none.
Clock::time_point firstAfter(const std::vector<Clock::time_point>& times, Clock::time_point t) {
    const auto it = std::lower_bound(times.begin(), times.end(), t);
    return it == times.end() ? Clock::time_point::max() : *it;
}

// ---------------------------------------------------------------- wire ratio

struct Ideal {
    double erase = 0;
    double write = 0;
    double verify = 0;
    double other = 0; // run commands, resynchronisation frames
    double identification = 0;
    double total() const { return erase + write + verify + other + identification; }
};

// Attempts that the target acknowledged and SORBEL still sent again: the answer did not reach
// SORBEL within its answer wait because the pseudo-terminal or the simulator was held up by the
// machine (on a serial line it arrives one byte time after the target sends it; the target's
// own timing fits the wait). Their cost is the transport's, not the line's nor the host's.
std::vector<bool> transportRetries(const Download& d) {
    // Every resend follows a resynchronisation frame: never more of them than frames (the
    // full image has no two equal records in a row, so none is mistaken for a resend).
    std::vector<bool> retried(d.packets.size(), false);
    int left = d.resyncs;
    for (std::size_t i = 0; i + 1 < d.packets.size() && left > 0; ++i) {
        const auto& a = d.packets[i];
        const auto& b = d.packets[i + 1];
        retried[i] = a.answer == ackByte && a.command == b.command && a.address == b.address &&
                     a.data == b.data;
        left -= retried[i] ? 1 : 0;
    }
    return retried;
}

Ideal idealOf(const Download& d, const std::vector<bool>& retried, long baud) {
    const double byte = 10.0 / static_cast<double>(baud);
    Ideal ideal;
    int resyncs = d.resyncs;
    for (std::size_t i = 0; i < d.packets.size(); ++i) {
        const auto& p = d.packets[i];
        if (retried[i]) {
            --resyncs; // the frame that followed it
            continue;
        }
        const double n = static_cast<double>(p.data.size());
        // Its bytes out, its answer byte (when one came), then what the chip needs.
        const double line =
            (n + static_cast<double>(packetOverhead) + (p.answer >= 0 ? 1 : 0)) * byte;
        const bool done = p.answer == ackByte;
        switch (p.command) {
        case commandErase:
            ideal.erase += line + (done ? std::chrono::duration<double>(chipPageErase).count() : 0);
            break;
        case commandWrite:
            ideal.write +=
                line + (done ? n * std::chrono::duration<double>(chipWriteByte).count() : 0);
            break;
        case commandVerify:
            ideal.verify += line;
            break;
        default:
            ideal.other += line;
            break;
        }
    }
    ideal.other += static_cast<double>(std::max(resyncs, 0) * resyncFrameSize) * byte;
    // The target is silent until woken, and the identification text is shorter than the
    // 24 characters asked for: every read of the wait runs to the port's limit. One silent
    // read before each wake byte, then the read that brings the text.
    const double readLimit =
        std::chrono::duration<double>(SerialPort::readTimeout(identificationReadSize, baud))
            .count();
    ideal.identification = (d.wakes + 1) * readLimit + d.wakes * byte;
    return ideal;
}

// What the pseudo-terminal and the simulated target add to each command, which a serial line
// does not: the hand-over of the packet to the target (host's write done to target's read)
// and of the answer to the host (target's write to the host's readByte), and the target's
// answer leaving later than its schedule; and attempts sent again only because an answer that
// the target gave in time was held up on its way (transportRetries). All from time stamps of
// the same run.
struct Transport {
    std::vector<double> toTarget; // microseconds, one per command where it could be matched
    std::vector<double> late;
    std::vector<double> toHost;
    std::vector<double> host;      // the host's own share, answer read to next packet written
    int retries = 0;               // attempts repeated for the transport's sake
    double seconds[3] = {0, 0, 0}; // total of the three above, by pass: erase, write, verify
    double total() const { return seconds[0] + seconds[1] + seconds[2]; }
};

int passOf(std::uint8_t command) {
    return command == commandErase ? 0 : command == commandWrite ? 1 : 2;
}

Transport transportOf(const Download& d, const std::vector<bool>& retried,
                      const TrafficLog& traffic, long baud) {
    using us = std::chrono::duration<double, std::micro>;
    Transport t;
    const auto byte = std::chrono::nanoseconds(10'000'000'000LL / baud);
    Clock::time_point previousAnswerRead = Clock::time_point::max();
    for (std::size_t i = 0; i < d.packets.size(); ++i) {
        const auto& p = d.packets[i];
        double lost = 0;
        if (retried[i]) {
            // From this attempt's write to the next attempt's arrival at the target: the
            // time-out, the resynchronisation and the quiet wait after it.
            Clock::time_point start = p.read;
            if (previousAnswerRead != Clock::time_point::max())
                start = std::min(start, firstAfter(traffic.writes, previousAnswerRead));
            t.seconds[passOf(p.command)] +=
                std::max(0.0, us(d.packets[i + 1].read - start).count()) * 1e-6;
            ++t.retries;
            previousAnswerRead = Clock::time_point::max();
            continue;
        }
        // The host writes a packet after it has read the answer to the one before.
        if (previousAnswerRead != Clock::time_point::max()) {
            const auto wrote = firstAfter(traffic.writes, previousAnswerRead);
            if (wrote != Clock::time_point::max()) {
                const double in = std::max(0.0, us(p.read - wrote).count());
                t.toTarget.push_back(in);
                t.host.push_back(us(wrote - previousAnswerRead).count());
                lost += in;
            }
        }
        previousAnswerRead = Clock::time_point::max();
        if (p.answer >= 0 && p.answered != Clock::time_point{}) {
            std::chrono::nanoseconds chip{0};
            if (p.answer == ackByte && p.command == commandErase)
                chip = chipPageErase;
            else if (p.answer == ackByte && p.command == commandWrite)
                chip = chipWriteByte * static_cast<long>(p.data.size());
            const double late = std::max(0.0, us(p.answered - (p.received + chip + byte)).count());
            t.late.push_back(late);
            lost += late;
            const auto read = firstAfter(traffic.reads, p.answered);
            if (read != Clock::time_point::max() && read - p.answered < std::chrono::seconds(1)) {
                const double out = us(read - p.answered).count();
                t.toHost.push_back(out);
                lost += out;
                previousAnswerRead = read;
            }
        }
        t.seconds[passOf(p.command)] += lost * 1e-6;
    }
    return t;
}

struct WireRun {
    bool ok = false;
    double ratio = 0;
    double wallRatio = 0;
    double passRatio[3] = {0, 0, 0}; // erase, write, verify
    double counted = 0;
    double ideal = 0;
};

WireRun wireRun(long baud, const DownloadRunner& runner) {
    WireRun run;
    const std::string folder = makeScratchFolder();
    const std::string image = folder + "/full.hex";
    const std::uint64_t dataBytes = writeFullImage(image, 1);
    if (folder.empty() || dataBytes == 0) {
        std::fprintf(stderr, "cannot write the image\n");
        return run;
    }
    sim::TargetOptions options;
    options.baud = baud;
    options.pageEraseTime = chipPageErase;
    options.writeByteTime = chipWriteByte;
    sim::SimulatedTarget target(options);
    std::string error;
    if (!target.start(error)) {
        std::fprintf(stderr, "simulated target: %s\n", error.c_str());
        return run;
    }
    SerialPort port;
    TrafficLog traffic;
    port.setTrafficProbe(&TrafficLog::probe, &traffic);
    DownloadSettings settings = settingsFor(target.portPath(), baud);
    settings.hexFile = image;
    Download d;
    runner(port, settings, d);
    d.packets = target.packets();
    d.wakes = target.wakeBytesReceived();
    d.resyncs = target.resyncFrames();
    target.stop();
    removeFolder(folder);
    if (!d.ok) {
        std::fprintf(stderr, "wire %ld: %s\n", baud, d.failure.c_str());
        return run;
    }

    const std::vector<bool> retried = transportRetries(d);
    const Ideal ideal = idealOf(d, retried, baud);
    Transport t = transportOf(d, retried, traffic, baud);
    const auto erasing = lineTime(d, "Erasing ");
    const auto downloading = lineTime(d, "Downloading ... ");
    const auto verifying = lineTime(d, "Verifying ... ");
    const double wall[4] = {seconds(erasing - d.started), seconds(downloading - erasing),
                            seconds(verifying - downloading), seconds(d.ended - verifying)};
    const double ideals[4] = {ideal.identification, ideal.erase, ideal.write,
                              ideal.verify + ideal.other};
    const double lost[4] = {0, t.seconds[0], t.seconds[1], t.seconds[2]};
    const double wallTotal = seconds(d.ended - d.started);
    const double counted = wallTotal - t.total();
    const double ratio = counted / ideal.total();
    int unanswered = 0;
    for (const auto& p : d.packets)
        unanswered += p.answer != ackByte;

    std::fprintf(stderr,
                 "wire %ld baud, %s; %llu data bytes, %zu commands, %d wake byte(s), "
                 "%d resynchronisation frame(s), %d unanswered or refused, %d acknowledged but "
                 "sent again (the answer held up in transport)\n",
                 baud, chipName, static_cast<unsigned long long>(dataBytes), d.packets.size(),
                 d.wakes, d.resyncs, unanswered, t.retries);
    std::fprintf(stderr,
                 "  per command, median (p99) in us: host %.1f (%.1f); pseudo-terminal to target "
                 "%.1f (%.1f), target late %.1f (%.1f), pseudo-terminal to host %.1f (%.1f)\n",
                 percentile(t.host, 50), percentile(t.host, 99), percentile(t.toTarget, 50),
                 percentile(t.toTarget, 99), percentile(t.late, 50), percentile(t.late, 99),
                 percentile(t.toHost, 50), percentile(t.toHost, 99));
    const auto sinceStart = [&](const char* head) {
        const auto at = lineTime(d, head);
        return at == Clock::time_point{} ? -1.0 : seconds(at - d.started) * 1e3;
    };
    std::fprintf(stderr,
                 "  status lines after Start: \"Ready @\" %.1f ms, identification %.1f ms, "
                 "\"Erasing\" %.1f ms\n",
                 sinceStart("Ready @ "), sinceStart(identificationText), sinceStart("Erasing "));
    std::fprintf(stderr, "  %-34s %9s %9s %9s %9s %7s %7s\n", "pass", "wall", "pty+sim", "counted",
                 "ideal", "ratio", "wall");
    const char* names[4] = {"open, identification, file check", "page erases", "write pass",
                            "verify pass"};
    for (int i = 0; i < 4; ++i) {
        std::fprintf(stderr, "  %-34s %8.3fs %8.3fs %8.3fs %8.3fs %7.4f %7.4f\n", names[i], wall[i],
                     lost[i], wall[i] - lost[i], ideals[i], (wall[i] - lost[i]) / ideals[i],
                     wall[i] / ideals[i]);
    }
    std::fprintf(stderr, "  %-34s %8.3fs %8.3fs %8.3fs %8.3fs %7.4f %7.4f\n", "whole download",
                 wallTotal, t.total(), counted, ideal.total(), ratio, wallTotal / ideal.total());
    run.ok = true;
    run.ratio = ratio;
    run.wallRatio = wallTotal / ideal.total();
    for (int i = 0; i < 3; ++i)
        run.passRatio[i] = (wall[i + 1] - lost[i + 1]) / ideals[i + 1];
    run.counted = counted;
    run.ideal = ideal.total();
    return run;
}

} // namespace

int wire(long baud, int runs, const DownloadRunner& runner, const char* what) {
    std::vector<WireRun> done;
    for (int i = 0; i < runs; ++i) {
        WireRun run = wireRun(baud, runner);
        if (!run.ok)
            return exitBroken;
        done.push_back(run);
    }
    // The run with the median ratio stands for all of them.
    std::sort(done.begin(), done.end(),
              [](const WireRun& a, const WireRun& b) { return a.ratio < b.ratio; });
    const WireRun& m = done[done.size() / 2];
    std::string all;
    for (const auto& run : done) {
        char text[16];
        std::snprintf(text, sizeof text, "%s%.4f", all.empty() ? "" : " ", run.ratio);
        all += text;
    }
    std::fflush(stderr);
    std::printf("%s at %ld baud: %.4f, median of %d runs [%s] (erase %.4f, write %.4f, "
                "verify %.4f; %.3f s counted / %.3f s ideal; wall clock over the "
                "pseudo-terminal %.4f; %s) goal <= %.2f\n",
                what, baud, m.ratio, runs, all.c_str(), m.passRatio[0], m.passRatio[1],
                m.passRatio[2], m.counted, m.ideal, m.wallRatio, chipName, wireGoal);
    return m.ratio <= wireGoal ? exitGoalMet : exitGoalMissed;
}

Child spawn(const std::vector<std::string>& words, bool captureOutput) {
    std::vector<char*> argv;
    for (const auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (captureOutput) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return {};
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    Child child;
    if (::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (captureOutput) {
        ::close(pipeFds[1]);
        child.out = pipeFds[0];
    }
    return child;
}

std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

ChildRun waitChild(pid_t pid) {
    ChildRun run;
    rusage usage{};
    int status = 0;
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.maxRssKiB = usage.ru_maxrss;
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return run;
}

void stopChild(const Child& child) {
    ::kill(child.pid, SIGTERM);
    waitChild(child.pid);
    ::close(child.out);
}

int keepToOneProcessor() {
    const char* any = std::getenv("SORBEL_BENCH_ANY_CPU");
    if (any != nullptr && *any != '\0' && *any != '0')
        return -1;
    const int cpu = ::sched_getcpu();
    if (cpu < 0)
        return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

} // namespace sorbel::bench
