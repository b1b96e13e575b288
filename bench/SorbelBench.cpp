// sorbel-bench: the download's figures against the simulated target.
//
//   sorbel-bench wire BAUD [RUNS]   full image, program + verify, paced target: measured /
//                                   ideal, the median of RUNS downloads (3)
//   sorbel-bench overhead [RUNS]    the same download, unpaced target: host time per command,
//                                   over the commands of RUNS downloads (3)
//   sorbel-bench idle [SEC]         processor time of the process with the worker idle (10)
//   sorbel-bench memory [MB]        peak resident memory of sorbel-cli, MB-sized file (100)
//                                   against a 1 MB one
//   sorbel-bench gang [N] [RUNS] [plain] [per-record]
//                                   sorbel-cli on N paced boards of one sorbel-target
//                                   --targets=N (64) against one board (--targets=1), joined
//                                   and with --json and --log on (plain: off; per-record: one
//                                   command per record); best of RUNS (2)
//   sorbel-bench floor [RUNS] [ACK_MS]
//                                   sorbel-cli into sorbel-target --baud 115200 (answers
//                                   ACK_MS late, 0), full image, verify on, one command per
//                                   record and joined: each against the data floor (median
//                                   of RUNS, 3)
//   sorbel-bench host-cpu [RUNS]    processor time (user + system, process start included) a
//                                   command of sorbel-cli against a lean host that only
//                                   writes prebuilt frames and reads answers: the write pass
//                                   of the full image into an unpaced sorbel-target (median
//                                   of RUNS, 5)
//   sorbel-bench slow-erase MS [RUNS]
//                                   32 page erases of MS milliseconds each behind an adapter
//                                   16 ms late, at 115200 baud: the erase pass's time a page
//                                   beyond a chip that erases at once, over MS (median of
//                                   RUNS, 3)
//
// Each prints its details on standard error and one summary line on standard output; the exit
// status is 0 when the figure meets its goal, 1 when it does not, 2 when it could not be taken.
//
// wire and overhead keep the whole process (SORBEL's worker and the simulated target) on the
// processor they start on: both ends of the pseudo-terminal then hand bytes over without
// waking another processor, a cost inside every write (an inter-processor interrupt, dear on
// a virtual machine) that a UART's write does not have. The two ends take turns anyway.
// SORBEL_BENCH_ANY_CPU=1 leaves the scheduler free.
#include "BenchSupport.h"
#include "DownloadBench.h"

#include "loader/CommandPacket.h"
#include "loader/ProgrammingJob.h"
#include "loader/SerialThread.h"
#include "serial/SerialPort.h"
#include "settings/DownloadSettings.h"
#include "sim/SimulatedTarget.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sorbel::bench {

namespace {

using namespace std::chrono_literals;

constexpr double overheadGoalUs = 30;
constexpr double idleGoalPercent = 0.5;
constexpr double memoryGoal = 1.1;
// A gang of boards takes at most this many times one board's time.
constexpr double gangGoal = 1.05;

// Start as the main window presses it; waits for the end of the connection.
bool runDownload(BenchHost& host, SerialThread& worker, Download& result) {
    host.controlFlags.targetReady.set(0);
    host.controlFlags.connectPending.set(1);
    host.controlFlags.linkActive.set(1);
    host.controlFlags.pingEnabled.set(1);
    result.started = Clock::now();
    worker.resume();
    if (!host.waitForEnd(downloadLimit)) {
        result.failure = "the download did not end within its limit";
        return false;
    }
    result.lines = host.lines();
    result.ended = host.timeOf("Download Complete.");
    if (result.ended == Clock::time_point{}) {
        result.failure = "the download did not complete";
        for (const auto& m : host.messages())
            result.failure += "; " + m;
        return false;
    }
    result.ok = true;
    return true;
}

// The worker hosted by the lean bench host.
void runWithBenchHost(SerialPort& port, const DownloadSettings& settings, Download& result) {
    BenchHost host;
    host.setDownloadPath(settings.hexFile);
    SerialThread worker(host, port, [settings] { return settings; });
    runDownload(host, worker, result);
}

// ---------------------------------------------------------------- host overhead

// Time stamps of the port's traffic on the worker thread: the host's share of a command runs
// from the moment readByte hands over an answer to the moment the next packet's write is done.
class TrafficClock {
public:
    TrafficClock() { gaps_.reserve(probeCapacity); }
    static void probe(void* context, SerialPort::Traffic event) {
        static_cast<TrafficClock*>(context)->note(event);
    }
    void note(SerialPort::Traffic event) {
        const auto now = Clock::now();
        if (event == SerialPort::Traffic::byteRead) {
            answered_ = now;
            haveAnswer_ = true;
        } else if (haveAnswer_) {
            gaps_.push_back(std::chrono::duration<double, std::micro>(now - answered_).count());
            haveAnswer_ = false;
        }
    }
    std::vector<double> gaps() const { return gaps_; }

private:
    Clock::time_point answered_{};
    bool haveAnswer_ = false;
    std::vector<double> gaps_; // only the worker thread writes, before the join
};

struct OverheadRun {
    bool ok = false;
    std::vector<double> gaps; // microseconds, answer read to next packet written
    std::size_t commands = 0;
    double roundTrip = 0; // seconds per command, everything included
    double workerCpu = 0; // seconds of the worker thread's processor time per command
};

OverheadRun overheadRun() {
    OverheadRun run;
    const std::string folder = makeScratchFolder();
    const std::string image = folder + "/full.hex";
    if (folder.empty() || writeFullImage(image, 2) == 0) {
        std::fprintf(stderr, "cannot write the image\n");
        return run;
    }
    constexpr long baud = 115200; // only the port's time-outs depend on it: no pacing
    sim::SimulatedTarget target;
    std::string error;
    if (!target.start(error)) {
        std::fprintf(stderr, "simulated target: %s\n", error.c_str());
        return run;
    }
    BenchHost host;
    host.setDownloadPath(image);
    SerialPort port;
    TrafficClock traffic;
    port.setTrafficProbe(&TrafficClock::probe, &traffic);
    const DownloadSettings settings = settingsFor(target.portPath(), baud);
    Download d;
    double workerCpu = 0;
    {
        SerialThread worker(host, port, [settings] { return settings; });
        runDownload(host, worker, d);
        workerCpu = cpuSeconds(host.workerClock());
    }
    d.packets = target.packets();
    target.stop();
    removeFolder(folder);
    if (!d.ok) {
        std::fprintf(stderr, "overhead: %s\n", d.failure.c_str());
        return run;
    }
    run.ok = true;
    run.gaps = traffic.gaps();
    run.commands = d.packets.size();
    const double commands = static_cast<double>(std::max<std::size_t>(run.commands, 1));
    run.roundTrip = seconds(d.ended - lineTime(d, "Erasing ")) / commands;
    run.workerCpu = workerCpu / commands;
    std::vector<double> gaps = run.gaps;
    std::fprintf(stderr,
                 "overhead: %zu commands, unpaced target: host share median %.1f us, p99 %.1f us; "
                 "whole round trip %.1f us a command; worker processor time %.1f us a command\n",
                 run.commands, percentile(gaps, 50), percentile(gaps, 99), run.roundTrip * 1e6,
                 run.workerCpu * 1e6);
    return run;
}

int overhead(int runs) {
    std::vector<double> gaps;
    std::vector<double> roundTrips;
    for (int i = 0; i < runs; ++i) {
        OverheadRun run = overheadRun();
        if (!run.ok)
            return exitBroken;
        gaps.insert(gaps.end(), run.gaps.begin(), run.gaps.end());
        roundTrips.push_back(run.roundTrip * 1e6);
    }
    const std::size_t samples = gaps.size();
    const double median = percentile(gaps, 50);
    const double p99 = percentile(gaps, 99);
    std::fflush(stderr);
    std::printf("host overhead per command: median %.1f us, p99 %.1f us (answer read to next "
                "packet written, %zu commands of %d downloads; whole round trip over the "
                "pseudo-terminal %.1f us) goal: median < %.0f us\n",
                median, p99, samples, runs, percentile(roundTrips, 50), overheadGoalUs);
    return median < overheadGoalUs ? exitGoalMet : exitGoalMissed;
}

// ---------------------------------------------------------------- idle cost

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

int idle(double windowSeconds) {
    const std::string folder = makeScratchFolder();
    const std::string image = folder + "/full.hex";
    if (folder.empty() || writeFullImage(image, 3) == 0) {
        std::fprintf(stderr, "cannot write the image\n");
        return exitBroken;
    }
    sim::SimulatedTarget target;
    std::string error;
    if (!target.start(error)) {
        std::fprintf(stderr, "simulated target: %s\n", error.c_str());
        return exitBroken;
    }
    BenchHost host;
    host.setDownloadPath(image);
    SerialPort port;
    const DownloadSettings settings = settingsFor(target.portPath(), 115200);
    SerialThread worker(host, port, [settings] { return settings; });
    Download d;
    runDownload(host, worker, d);
    removeFolder(folder);
    if (!d.ok || !worker.running()) {
        std::fprintf(stderr, "idle: %s\n", d.ok ? "the worker is not running" : d.failure.c_str());
        return exitBroken;
    }
    // The worker has started and has nothing to do; the target waits on its line.
    const double cpuBefore = processCpuSeconds();
    const double workerBefore = cpuSeconds(host.workerClock());
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
    const double wall = seconds(Clock::now() - wallBefore);
    const double cpu = processCpuSeconds() - cpuBefore;
    const double workerCpu = cpuSeconds(host.workerClock()) - workerBefore;
    const double percent = cpu / wall * 100;
    std::fprintf(stderr,
                 "idle: after a download of %zu lines, worker started and idle for %.2f s: "
                 "process %.4f s of processor time, worker thread %.4f s\n",
                 d.lines.size(), wall, cpu, workerCpu);
    std::fflush(stderr);
    std::printf("idle cost: %.3f %% of one core (%.1f ms of processor time over %.1f s, "
                "getrusage) goal < %.1f %%\n",
                percent, cpu * 1e3, wall, idleGoalPercent);
    return percent < idleGoalPercent ? exitGoalMet : exitGoalMissed;
}

// ---------------------------------------------------------------- memory bound
// ---------------------------------------------------------------- memory bound

// sorbel-cli downloads file into an unpaced sorbel-target; its peak resident memory.
ChildRun cliPeak(const std::string& bin, const std::string& file) {
    Child target = spawn({bin + "sorbel-target"}, true);
    if (target.pid < 0)
        return {};
    const std::string port = readLine(target.out);
    const auto started = Clock::now();
    Child cli = spawn({bin + "sorbel-cli", "--quiet", "--port", port, "--baud", "115200",
                       "--no-mass-erase", "--program", "--verify", "--timeout", "30", file},
                      false);
    ChildRun run;
    if (cli.pid >= 0) {
        run = waitChild(cli.pid);
        run.seconds = seconds(Clock::now() - started);
    }
    stopChild(target);
    return run;
}

int memory(double megabytes) {
    const std::string bin = programFolder();
    const std::string folder = makeScratchFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "cannot make a scratch folder\n");
        return exitBroken;
    }
    // 128-byte records, the most one command carries, each followed by empty data records
    // that every pass reads and skips: the file is read in full five times (sorbel-cli's check,
    // then the job's check, plan, write and verify) while the command count stays at about one
    // per 1.5 KB.
    constexpr std::size_t recordSize = maxCommandData;
    constexpr int emptyRecords = 100;
    const auto small = static_cast<std::uint64_t>(1e6);
    const auto large = static_cast<std::uint64_t>(megabytes * 1e6);
    const std::string smallFile = folder + "/small.hex";
    const std::string largeFile = folder + "/large.hex";
    const std::uint64_t smallRecords =
        writeRepeatedImage(smallFile, small, recordSize, emptyRecords);
    const std::uint64_t largeRecords =
        writeRepeatedImage(largeFile, large, recordSize, emptyRecords);
    if (smallRecords == 0 || largeRecords == 0) {
        removeFolder(folder);
        std::fprintf(stderr, "cannot write the files\n");
        return exitBroken;
    }
    const ChildRun a = cliPeak(bin, smallFile);
    const ChildRun b = cliPeak(bin, largeFile);
    removeFolder(folder);
    if (a.status != 0 || b.status != 0 || a.maxRssKiB <= 0) {
        std::fprintf(stderr, "memory: sorbel-cli ended with %d and %d\n", a.status, b.status);
        return exitBroken;
    }
    const double ratio = static_cast<double>(b.maxRssKiB) / static_cast<double>(a.maxRssKiB);
    std::fprintf(stderr,
                 "memory: sorbel-cli, program + verify, %zu-byte records cycling over "
                 "0x0000-0xF77F, each followed by %d empty data records\n"
                 "  1 MB: %llu records with data, peak %ld KiB, %.1f s\n"
                 "  %.0f MB: %llu records with data, peak %ld KiB, %.1f s\n",
                 recordSize, emptyRecords, static_cast<unsigned long long>(smallRecords),
                 a.maxRssKiB, a.seconds, megabytes, static_cast<unsigned long long>(largeRecords),
                 b.maxRssKiB, b.seconds);
    std::fflush(stderr);
    std::printf("memory bound: peak RSS %.0f MB file / 1 MB file = %.3f (%ld KiB / %ld KiB, "
                "sorbel-cli, ru_maxrss) goal <= %.1f\n",
                megabytes, ratio, b.maxRssKiB, a.maxRssKiB, memoryGoal);
    return ratio <= memoryGoal ? exitGoalMet : exitGoalMissed;
}

// One run of sorbel-cli over `boards` paced boards at once, all served by one sorbel-target
// (115200 baud, the chip's times), with --json and --log on (records): its wall-clock time
// and processor time.
struct GangRun {
    int status = -1;
    double seconds = 0;
    double cpuSeconds = 0;
    std::size_t logLines = 0;
};

GangRun gangRun(const std::string& bin, const std::string& file, const std::string& log, int boards,
                bool records, bool joined) {
    GangRun run;
    std::vector<std::string> words = {bin + "sorbel-cli", "--quiet",   "--baud",
                                      "115200",           "--program", "--verify",
                                      "--no-mass-erase",  "--timeout", "60"};
    if (records) {
        words.insert(words.end(), {"--json", "--log", log});
    }
    words.push_back(joined ? "--join" : "--no-join");
    char pageErase[32];
    char writeByte[32];
    char targets[32];
    std::snprintf(pageErase, sizeof pageErase, "--page-erase-us=%lld",
                  static_cast<long long>(chipPageErase.count()));
    std::snprintf(writeByte, sizeof writeByte, "--write-byte-us=%lld",
                  static_cast<long long>(chipWriteByte.count()));
    std::snprintf(targets, sizeof targets, "--targets=%d", boards);
    const Child target =
        spawn({bin + "sorbel-target", "--baud=115200", pageErase, writeByte, targets}, true);
    if (target.pid < 0)
        return run;
    int ports = 0;
    for (; ports < boards; ++ports) {
        const std::string port = readLine(target.out);
        if (port.empty())
            break;
        words.push_back("--port");
        words.push_back(port);
    }
    words.push_back(file);
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    if (ports == boards) {
        const auto started = Clock::now();
        Child cli = spawn(words, false);
        if (cli.pid >= 0) {
            rusage usage{};
            int status = 0;
            while (::wait4(cli.pid, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            run.seconds = seconds(Clock::now() - started);
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            run.cpuSeconds =
                static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        }
    }
    stopChild(target);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        ++run.logLines;
    return run;
}

// A gang of `boards` against one board: the ratio of their wall-clock times (best of runs).
// records: with --json and --log; joined: with --join.
int gang(int boards, int runs, bool records, bool joined) {
    const std::string bin = programFolder();
    const std::string folder = makeScratchFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "cannot make a scratch folder\n");
        return exitBroken;
    }
    // The full image: about 15 s of line time a board with verify at 115200.
    const std::string file = folder + "/gang.hex";
    if (writeFullImage(file, 1) == 0) {
        removeFolder(folder);
        return exitBroken;
    }
    const std::string log = folder + "/gang.log";
    GangRun one;
    GangRun all;
    for (int i = 0; i < runs; ++i) {
        const GangRun a = gangRun(bin, file, log, 1, records, joined);
        const GangRun b = gangRun(bin, file, log, boards, records, joined);
        std::fprintf(stderr,
                     "gang: run %d: 1 board %.2f s (exit %d, %zu log line); %d boards %.2f s "
                     "(exit %d, %zu log lines), sorbel-cli %.2f s of processor time\n",
                     i + 1, a.seconds, a.status, a.logLines, boards, b.seconds, b.status,
                     b.logLines, b.cpuSeconds);
        if (a.status != 0 || b.status != 0 ||
            (records && (a.logLines != 1 || b.logLines != static_cast<std::size_t>(boards)))) {
            removeFolder(folder);
            std::fprintf(stderr, "gang: a run failed\n");
            return exitBroken;
        }
        if (i == 0 || a.seconds < one.seconds)
            one = a;
        if (i == 0 || b.seconds < all.seconds)
            all = b;
    }
    removeFolder(folder);
    const double ratio = all.seconds / one.seconds;
    std::printf("gang: %d boards / 1 board of one sorbel-target at 115200 baud, %s, %s = %.3f "
                "(%.2f s / %.2f s, best of %d); sorbel-cli used %.0f %% of a core; goal <= %.2f\n",
                boards, joined ? "joined" : "one command per record",
                records ? "--json and --log on" : "plain", ratio, all.seconds, one.seconds, runs,
                100.0 * all.cpuSeconds / all.seconds, gangGoal);
    return ratio <= gangGoal ? exitGoalMet : exitGoalMissed;
}

// ---------------------------------------------------------------- the data floor

constexpr long floorBaud = 115200;
// Joined commands take at most this many times the data floor.
constexpr double joinedFloorGoal = 1.12;

// One sorbel-cli download of the file into its own sorbel-target; wall-clock seconds, or < 0.
double floorRun(const std::string& bin, const std::string& file, bool join,
                std::chrono::milliseconds ackDelay) {
    std::vector<std::string> target = {bin + "sorbel-target",
                                       "--baud=" + std::to_string(floorBaud)};
    if (ackDelay.count() > 0)
        target.push_back("--ack-delay-ms=" + std::to_string(ackDelay.count()));
    Child sim = spawn(target, true);
    if (sim.pid < 0)
        return -1;
    std::vector<std::string> words = {bin + "sorbel-cli",
                                      "--quiet",
                                      "--baud",
                                      std::to_string(floorBaud),
                                      "--verify",
                                      "--no-mass-erase",
                                      join ? "--join" : "--no-join",
                                      "--port",
                                      readLine(sim.out),
                                      file};
    double wall = -1;
    const auto started = Clock::now();
    Child cli = spawn(words, false);
    if (cli.pid >= 0 && waitChild(cli.pid).status == 0)
        wall = seconds(Clock::now() - started);
    stopChild(sim);
    return wall;
}

// A scratch folder with the full image in it (full.hex); bytes is 0 when it was not written.
struct ImageFolder {
    std::string folder;
    std::string file;
    std::uint64_t bytes = 0;
};

ImageFolder fullImageFolder(std::uint32_t seed) {
    ImageFolder image;
    image.folder = makeScratchFolder();
    image.file = image.folder + "/full.hex";
    image.bytes = image.folder.empty() ? 0 : writeFullImage(image.file, seed);
    if (image.bytes == 0)
        std::fprintf(stderr, "cannot write the image\n");
    return image;
}

int dataFloor(int runs, std::chrono::milliseconds ackDelay) {
    const std::string bin = programFolder();
    const auto [folder, file, bytes] = fullImageFolder(3);
    if (bytes == 0)
        return exitBroken;
    // Both passes' data bytes at 10 bits a byte; one command per record adds each record's
    // framing and answer, and each page erase its command and answer.
    const double byteTime = 10.0 / floorBaud;
    const double dataFloor = 2.0 * static_cast<double>(bytes) * byteTime;
    const std::uint64_t records = (bytes + imageRecordBytes - 1) / imageRecordBytes;
    const std::uint64_t pages = (bytes + flashPageSize - 1) / flashPageSize;
    const double ownFloor = dataFloor + static_cast<double>(2 * records * (packetOverhead + 1) +
                                                            pages * (packetOverhead + 2)) *
                                            byteTime;
    std::vector<double> single;
    std::vector<double> joined;
    for (int run = 1; run <= runs; ++run) {
        const double a = floorRun(bin, file, false, ackDelay);
        const double b = floorRun(bin, file, true, ackDelay);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "floor: a download failed\n");
            removeFolder(folder);
            return exitBroken;
        }
        std::fprintf(stderr, "floor: run %d: one command per record %.2f s, joined %.2f s\n", run,
                     a, b);
        single.push_back(a);
        joined.push_back(b);
    }
    removeFolder(folder);
    const double a = percentile(single, 50);
    const double b = percentile(joined, 50);
    std::printf("data floor %.2f s (%llu bytes, verify on, 115200 baud, answers %lld ms late): one "
                "command per record %.2f s = %.3f x the data floor, %.3f x its own floor (%.2f "
                "s); joined %.2f s = %.3f x the data floor, %.2f x faster (median of %d) goal: "
                "joined <= %.2f\n",
                dataFloor, static_cast<unsigned long long>(bytes),
                static_cast<long long>(ackDelay.count()), a, a / dataFloor, a / ownFloor, ownFloor,
                b, b / dataFloor, a / b, runs, joinedFloorGoal);
    return b / dataFloor <= joinedFloorGoal ? exitGoalMet : exitGoalMissed;
}

// ---------------------------------------------------------------- host processor time

constexpr double hostCpuGoal = 1.5;

// The lean host, run as its own process (sorbel-bench lean-host PORT FILE): the page erases and
// one write a record of the file, framed before the first goes out, each written and its
// one-byte answer read with plain blocking calls. Exit 0 when every answer was 0x06.
int leanHost(const std::string& port, const std::string& file) {
    std::vector<CommandPacket> frames;
    std::array<bool, 128> pages{};
    std::vector<CommandPacket> writes;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 11 || line[0] != ':' || line.substr(7, 2) != "00")
            continue;
        const auto byteAt = [&](std::size_t i) {
            return static_cast<std::uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
        };
        const std::size_t count = byteAt(0);
        const std::uint32_t address = (std::uint32_t{byteAt(1)} << 8) | byteAt(2);
        std::uint8_t data[256];
        for (std::size_t i = 0; i < count; ++i)
            data[i] = byteAt(4 + i);
        for (std::uint32_t a = address; a < address + count; ++a)
            pages[a / flashPageSize] = true;
        writes.push_back(writePacket(address, data, count));
    }
    for (std::uint32_t page = 0; page < pages.size(); ++page)
        if (pages[page])
            frames.push_back(pageErasePacket(page * flashPageSize));
    frames.insert(frames.end(), writes.begin(), writes.end());
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return exitBroken;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
    for (const CommandPacket& frame : frames) {
        std::uint8_t answer = 0;
        if (::write(fd, frame.bytes.data(), frame.size()) != static_cast<ssize_t>(frame.size()) ||
            ::read(fd, &answer, 1) != 1 || answer != ackByte) {
            ::close(fd);
            return exitGoalMissed;
        }
    }
    ::close(fd);
    return exitGoalMet;
}

// Processor seconds of one host run (sorbel-cli, or the lean host) into a fresh unpaced
// sorbel-target; < 0 when it failed.
double hostCpuRun(const std::string& bin, const std::string& file, bool lean) {
    Child sim = spawn({bin + "sorbel-target"}, true);
    if (sim.pid < 0)
        return -1;
    const std::string port = readLine(sim.out);
    const std::vector<std::string> words =
        lean ? std::vector<std::string>{bin + "sorbel-bench", "lean-host", port, file}
             : std::vector<std::string>{bin + "sorbel-cli", "--quiet",     "--baud",
                                        "115200",           "--no-verify", "--program",
                                        "--port",           port,          file};
    Child host = spawn(words, false);
    double cpu = -1;
    if (host.pid >= 0) {
        const ChildRun run = waitChild(host.pid);
        if (run.status == 0)
            cpu = run.cpuSeconds;
    }
    stopChild(sim);
    return cpu;
}

int hostCpu(int runs) {
    const std::string bin = programFolder();
    const auto [folder, file, bytes] = fullImageFolder(4);
    if (bytes == 0)
        return exitBroken;
    const std::uint64_t records = (bytes + imageRecordBytes - 1) / imageRecordBytes;
    const double commands =
        static_cast<double>(records + (bytes + flashPageSize - 1) / flashPageSize);
    std::vector<double> cli;
    std::vector<double> lean;
    std::vector<double> ratios;
    for (int run = 1; run <= runs; ++run) {
        const double a = hostCpuRun(bin, file, false);
        const double b = hostCpuRun(bin, file, true);
        if (a < 0 || b <= 0) {
            std::fprintf(stderr, "host cpu: a run failed\n");
            removeFolder(folder);
            return exitBroken;
        }
        std::fprintf(stderr, "host cpu: run %d: sorbel-cli %.1f us, lean host %.1f us a command\n",
                     run, 1e6 * a / commands, 1e6 * b / commands);
        cli.push_back(1e6 * a / commands);
        lean.push_back(1e6 * b / commands);
        ratios.push_back(a / b);
    }
    removeFolder(folder);
    const double ratio = percentile(ratios, 50);
    std::printf("host processor time a command (user + system, process start included; %.0f "
                "commands of the write pass): sorbel-cli %.1f us, lean host %.1f us = %.2f "
                "(median of %d) goal: <= %.1f\n",
                commands, percentile(cli, 50), percentile(lean, 50), ratio, runs, hostCpuGoal);
    return ratio <= hostCpuGoal ? exitGoalMet : exitGoalMissed;
}

// ---------------------------------------------------------------- slow erases

constexpr std::uint32_t slowPages = 32;
constexpr auto slowAdapterDelay = 16ms;
constexpr long slowBaud = 115200;
// The erase pass a page costs at most this many times the chip's own erase time, beyond what
// it costs a chip that erases at once.
constexpr double slowEraseGoal = 1.1;

// Seconds of one download's erase pass ("Erasing ..." to the next status line) into a chip
// that erases a page in pageErase, behind the adapter's delay; < 0 when the download failed.
double erasePass(const std::string& image, std::chrono::microseconds pageErase) {
    sim::TargetOptions options;
    options.baud = slowBaud;
    options.pageEraseTime = pageErase;
    options.ackDelay = slowAdapterDelay;
    sim::SimulatedTarget target(options);
    std::string error;
    if (!target.start(error)) {
        std::fprintf(stderr, "simulated target: %s\n", error.c_str());
        return -1;
    }
    DownloadSettings settings = settingsFor(target.portPath(), slowBaud);
    settings.verify = false;
    settings.hexFile = image;
    SerialPort port;
    Download d;
    runWithBenchHost(port, settings, d);
    target.stop();
    if (!d.ok) {
        std::fprintf(stderr, "slow erase: %s\n", d.failure.c_str());
        return -1;
    }
    for (std::size_t i = 0; i + 1 < d.lines.size(); ++i)
        if (d.lines[i].text.starts_with("Erasing "))
            return seconds(d.lines[i + 1].at - d.lines[i].at);
    std::fprintf(stderr, "slow erase: no erase pass in the status lines\n");
    return -1;
}

int slowErase(std::chrono::milliseconds pageErase, int runs) {
    const std::string folder = makeScratchFolder();
    const std::string image = folder + "/pages.hex";
    {
        std::ofstream out(image);
        std::uint8_t data[16];
        for (std::uint32_t page = 0; page < slowPages; ++page) {
            std::fill(std::begin(data), std::end(data), static_cast<std::uint8_t>(page));
            out << hexRecordLine(0, page * flashPageSize, data, sizeof data) << "\n";
        }
        out << ":00000001FF\n";
    }
    std::vector<double> ratios;
    for (int run = 1; run <= runs; ++run) {
        const double slow = erasePass(image, pageErase);
        const double fast = erasePass(image, 0us);
        if (slow < 0 || fast < 0) {
            removeFolder(folder);
            return exitBroken;
        }
        const double perPage = (slow - fast) / slowPages;
        ratios.push_back(perPage / std::chrono::duration<double>(pageErase).count());
        std::fprintf(stderr,
                     "slow erase: run %d: erase pass %.2f s (%.1f ms a page), %.2f s for a chip "
                     "that erases at once: %.1f ms a page beyond it\n",
                     run, slow, 1e3 * slow / slowPages, fast, 1e3 * perPage);
    }
    removeFolder(folder);
    const double ratio = percentile(ratios, 50);
    std::printf("slow erase: %u page erases of %lld ms behind an adapter %lld ms late, 115200 "
                "baud: cost a page / erase time = %.3f (median of %d) goal: <= %.2f up to "
                "%lld ms\n",
                slowPages, static_cast<long long>(pageErase.count()),
                static_cast<long long>(slowAdapterDelay.count()), ratio, runs, slowEraseGoal,
                static_cast<long long>(eraseAnswerWait.count()));
    // An erase longer than the erase's first answer wait is resent and then waited out: what
    // that costs is shown, not judged.
    return ratio <= slowEraseGoal || pageErase > eraseAnswerWait ? exitGoalMet : exitGoalMissed;
}

int usage() {
    std::fprintf(
        stderr, "usage: sorbel-bench wire BAUD [RUNS] | overhead [RUNS] | "
                "idle [SECONDS] | memory [MEGABYTES] | gang [BOARDS] [RUNS] [plain] [per-record] | "
                "floor [RUNS] [ACK_MS] | host-cpu [RUNS] | slow-erase MS [RUNS]\n");
    return exitBroken;
}

} // namespace

} // namespace sorbel::bench

int main(int argc, char** argv) {
    using namespace sorbel::bench;
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const auto number = [&](std::size_t i, double fallback) {
        return args.size() > i ? std::strtod(args[i].c_str(), nullptr) : fallback;
    };
    if (args[0] == "wire" || args[0] == "overhead") {
        const int cpu = keepToOneProcessor();
        if (cpu >= 0)
            std::fprintf(stderr, "%s: SORBEL and the simulated target on processor %d\n",
                         args[0].c_str(), cpu);
    }
    if (args[0] == "wire" && args.size() >= 2)
        return wire(std::strtol(args[1].c_str(), nullptr, 10),
                    std::max(1, static_cast<int>(number(2, 3))), runWithBenchHost, "wire ratio");
    if (args[0] == "overhead")
        return overhead(std::max(1, static_cast<int>(number(1, 3))));
    if (args[0] == "idle")
        return idle(number(1, 10));
    if (args[0] == "memory")
        return memory(number(1, 100));
    if (args[0] == "gang")
        return gang(std::max(1, static_cast<int>(number(1, 64))),
                    std::max(1, static_cast<int>(number(2, 2))),
                    std::find(args.begin(), args.end(), "plain") == args.end(),
                    std::find(args.begin(), args.end(), "per-record") == args.end());
    if (args[0] == "host-cpu")
        return hostCpu(std::max(1, static_cast<int>(number(1, 5))));
    if (args[0] == "lean-host" && args.size() == 3)
        return leanHost(args[1], args[2]);
    if (args[0] == "floor")
        return dataFloor(std::max(1, static_cast<int>(number(1, 3))),
                         std::chrono::milliseconds(static_cast<long>(number(2, 0))));
    if (args[0] == "slow-erase" && args.size() >= 2)
        return slowErase(std::chrono::milliseconds(std::strtol(args[1].c_str(), nullptr, 10)),
                         std::max(1, static_cast<int>(number(2, 3))));
    return usage();
}
