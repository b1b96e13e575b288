// The download figures that the command-line bench and the window's bench share: the chip
// the simulated target plays, one download's record, the wire ratio of a full image against
// the paced target (whatever host runs the worker), and child processes.
//
// Contract:
//  - DownloadRunner: runs one download as a host presses Start, into the port and with the
//    settings given (the HEX file is settings.hexFile), and fills the Download: ok or a
//    failure, the time of Start, the status lines with their times and the time of
//    "Download Complete.". It must have stopped its worker when it returns.
//  - wire(baud, runs, runner, what): runs the full image `runs` times into a simulated target
//    paced at baud, prints each run's details on standard error and one summary line on
//    standard output, starting with `what`; returns exitGoalMet when the median ratio meets
//    wireGoal, exitGoalMissed when not, exitBroken when a download failed.
//  - spawn(words, captureOutput): starts a program (words[0] a path) with standard output on
//    a pipe (captureOutput) or /dev/null; readLine reads one line from that pipe;
//    waitChild waits and gives the status (128 + signal when killed), peak memory and
//    processor time; stopChild ends a child with SIGTERM, waits for it and closes its pipe.
//  - keepToOneProcessor(): keeps the calling process (and what it starts) on the processor it
//    runs on, unless SORBEL_BENCH_ANY_CPU is set; returns it, or -1.
#pragma once

#include "BenchSupport.h"

#include "serial/SerialPort.h"
#include "settings/DownloadSettings.h"
#include "sim/SimulatedTarget.h"

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sorbel::bench {

using namespace std::chrono_literals;

inline constexpr int exitGoalMet = 0;
inline constexpr int exitGoalMissed = 1;
inline constexpr int exitBroken = 2;

// A small chip with 512-byte flash pages that erases a page in 5.2-5.5 ms and writes a byte in
// 19-21 us. Typical values; both fit well inside the answer wait of the fastest rate measured
// (10 ms at 230400 baud, 19 ms at 115200).
inline constexpr auto chipPageErase = 5350us;
inline constexpr auto chipWriteByte = 20us;
inline constexpr const char* chipName =
    "simulated chip of 512-byte pages: page erase 5.35 ms, byte write 20 us";

inline constexpr double wireGoal = 1.02;

inline constexpr auto downloadLimit = std::chrono::milliseconds(10min);
// Time stamps kept per download: a full image takes about 8,100 commands.
inline constexpr std::size_t probeCapacity = 1 << 15;

struct Download {
    bool ok = false;
    std::string failure;
    Clock::time_point started{};
    Clock::time_point ended{};
    std::vector<TimedLine> lines;
    std::vector<sim::ReceivedPacket> packets;
    int wakes = 0;
    int resyncs = 0;
};

DownloadSettings settingsFor(const std::string& port, long baud);
Clock::time_point lineTime(const Download& d, const std::string& head);

using DownloadRunner =
    std::function<void(SerialPort& port, const DownloadSettings& settings, Download& result)>;
int wire(long baud, int runs, const DownloadRunner& runner, const char* what);

struct Child {
    pid_t pid = -1;
    int out = -1;
};
struct ChildRun {
    int status = -1;
    long maxRssKiB = 0;
    double seconds = 0;
    double cpuSeconds = 0; // user + system, from wait4
};
Child spawn(const std::vector<std::string>& words, bool captureOutput);
std::string readLine(int fd);
ChildRun waitChild(pid_t pid);
// Ends a child started with captureOutput (SIGTERM), waits for it and closes its pipe.
void stopChild(const Child& child);

int keepToOneProcessor();

} // namespace sorbel::bench
