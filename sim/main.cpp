// sorbel-target: the simulated target loader as a program.
//
// Prints the device SORBEL should open as the first line of its output (with --targets=N,
// one line a board, all served by one event loop), serves the loader protocol on it until
// SIGINT or SIGTERM (or, with --exit-after-run, until a run command has been acknowledged),
// then prints a short report and writes the files asked for.
// Exit codes: 0 done, 1 the line or an output file could not be opened, 2 usage error.
#include "sim/SimulatedTarget.h"
#include "sim/TargetGang.h"
#include "sorbel/Version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using sorbel::sim::SimulatedTarget;
using sorbel::sim::TargetGang;
using sorbel::sim::TargetOptions;

constexpr int exitOk = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
// How long each sigtimedwait waits, so the exit-after-run check runs about ten times a second.
constexpr auto signalPoll = std::chrono::milliseconds(100);
// After the run command, how long the answer may wait for SORBEL to read it.
constexpr auto answerDrainLimit = std::chrono::seconds(2);
// Upper bound for --targets.
constexpr long maxTargets = 256;

// Printed as is by --help. Its ranges and defaults are written out separately from the checks in
// main, so a changed range needs a change here too.
const char* const helpText = R"(Usage: sorbel-target [OPTION]...
Simulated target loader for SORBEL. Opens a pseudo-terminal (or --device), prints the
device SORBEL should open as the first line, and answers as the target loader does: the
identification text after the wake byte 0x08; 0x06 to a good framed command (erase,
write, verify, run) and 0x15 to a bad or refused one. Flash: 64 KiB erased to 0xFF;
0xF800-0xFFFF hold the loader and refuse erase and write. Runs until SIGINT or SIGTERM.

  -d, --device=DEV         serve this serial device instead of a new pseudo-terminal
  -i, --id=TEXT            identification text (default "QZKV5160  V3Y"; empty: silent)
      --id-unprompted      send the identification text once at start, as after a reset
  -b, --baud=RATE          pace every byte in and out at RATE baud, 10 bits a byte
      --page-erase-us=N    time a page erase takes, microseconds
      --mass-erase-us=N    time a mass erase takes, microseconds
      --write-byte-us=N    time each written byte takes, microseconds
      --ack-delay-ms=N     delay before every answer byte, milliseconds
      --answer-delay-us=C:N  delay before the answer to command C (E, W, V or R),
                           microseconds; may be given once per command
      --erase-keeps-input  keep what arrives while an erase runs and read it after
                           (by default it is lost, as a chip whose core stalls loses it)
  -s, --seed=N             seed for the random knobs (default 1)
      --silent-on=LIST     no answer to these packets (numbers from 1, comma separated)
      --nak-on=LIST        wrong answer to these packets
      --silent-rate=P      probability of no answer to a packet
      --nak-rate=P         probability of a wrong answer to a packet
      --wrong-answer=BYTE  the wrong answer byte (default 0x15)
      --noise-rate=P       probability of one random byte before an answer or the id text
      --erase-ack-after=N  refuse each erase N times before doing it (-1: never)
      --max-command-data=N  refuse any command with more than N data bytes (1-247),
                           as a loader with a short packet buffer
      --hang-up-after=N    close the line after answering N packets
      --exit-after-run     end once a run command has been acknowledged
      --away-ms=N          a line of boards: after a run command (or --idle-away-ms without
                           a packet) the board is away N ms, then a fresh one (flash erased)
      --idle-away-ms=N     take a board left in its loader away after N ms without a packet
      --targets=N          serve N boards (1-256) from one process, one pseudo-terminal
                           each, from one event loop; the fault knobs (--silent-*, --nak-*,
                           --noise-rate, --hang-up-after, --away-ms) and --device need a
                           single target without --targets
      --dump-flash=FILE    at exit write the 65536-byte flash image to FILE (with
                           --targets: FILE.1, FILE.2, ... one a board)
      --log=FILE           at exit write one line per packet received to FILE (with
                           --targets: FILE.1, FILE.2, ...)
  -h, --help               show this help and exit
  -V, --version            show the version and exit

Output: the device path on the first line (with --targets, one a line, a board each); at
exit a report of the bytes programmed, the packets received and whether a run command
started the program (with --targets, a line a board, "target N: ...").
Exit status: 0 done; 1 the line or an output file could not be opened; 2 usage error.
)";

// Base 0 lets strtol accept decimal, 0x-prefixed hex and leading-zero octal, so "0x15" gives 21
// and "010" gives 8. Empty text, trailing characters or ERANGE overflow fail.
bool parseLong(const char* text, long& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text, &end, 0);
    return errno == 0 && end != text && *end == '\0';
}

// The whole text must parse and the value must lie in [0, 1]. NaN fails both comparisons and is
// refused.
bool parseRate(const char* text, double& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= 1;
}

// Comma-separated packet numbers, each from 1 to 1e9; duplicates merge in the set. An empty item
// between commas or any bad item fails the whole list. The set is not cleared, so repeating the
// option adds to it.
bool parseList(const char* text, std::set<int>& numbers) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        long n = 0;
        if (!parseLong(item.c_str(), n) || n < 1 || n > 1'000'000'000) {
            return false;
        }
        numbers.insert(static_cast<int>(n));
    }
    return !numbers.empty();
}

// Returns exitUsage, so callers can return its result from main directly.
int usage(const std::string& message) {
    std::cerr << "sorbel-target: " << message << "\nTry 'sorbel-target --help'.\n";
    return exitUsage;
}

// Long-only codes start at 256, so they never clash with a short option character or with getopt's
// '?' and ':'.
enum Option {
    optIdUnprompted = 256,
    optPageErase,
    optMassErase,
    optWriteByte,
    optAckDelay,
    optAnswerDelay,
    optEraseKeepsInput,
    optSilentOn,
    optNakOn,
    optSilentRate,
    optNakRate,
    optWrongAnswer,
    optNoiseRate,
    optEraseAckAfter,
    optHangUpAfter,
    optExitAfterRun,
    optDumpFlash,
    optLog,
    optAwayMs,
    optIdleAwayMs,
    optMaxCommandData,
    optTargets,
};

// The options a gang of boards does not simulate, by their option letters.
bool faultKnob(int c) {
    // main records the first of these it sees, so it can name it when --targets is also given.
    switch (c) {
    case 'd':
    case optSilentOn:
    case optNakOn:
    case optSilentRate:
    case optNakRate:
    case optNoiseRate:
    case optHangUpAfter:
    case optAwayMs:
    case optIdleAwayMs:
        return true;
    default:
        return false;
    }
}

// The gang's report and files at exit; returns the exit status.
int finishGang(TargetGang& gang, const std::string& dumpPath, const std::string& logPath) {
    int status = exitOk;
    for (int i = 0; i < gang.size(); ++i) {
        std::cout << "target " << i + 1 << ": bytes programmed: " << gang.bytesProgrammed(i)
                  << ", packets received: " << gang.packets(i).size()
                  << ", resynchronisation frames: " << gang.resyncFrames(i)
                  << ", run started: " << (gang.runStarted(i) ? "yes" : "no") << '\n';
        std::string suffix(1, '.'); // "." + to_string() draws a false -Wrestrict from GCC 12
        suffix += std::to_string(i + 1);
        std::string error;
        if ((!dumpPath.empty() && !gang.dumpFlash(i, dumpPath + suffix, error)) ||
            (!logPath.empty() && !gang.writeLog(i, logPath + suffix, error))) {
            std::cerr << "sorbel-target: " << error << '\n';
            status = exitFailure;
        }
    }
    std::cout.flush();
    return status;
}

// Serves a gang until a signal (or every board's run command with exitAfterRun).
int serveGang(long boards, const TargetOptions& options, bool exitAfterRun,
              const sigset_t& endSignals, const std::string& dumpPath, const std::string& logPath) {
    TargetGang gang(static_cast<int>(boards), options);
    std::string error;
    if (!gang.start(error)) {
        std::cerr << "sorbel-target: cannot open the lines: " << error << '\n';
        return exitFailure;
    }
    for (int i = 0; i < gang.size(); ++i) {
        std::cout << gang.portPath(i) << '\n';
    }
    std::cout.flush();
    // signalPoll is under a second, so tv_nsec alone carries it.
    const timespec step{0, static_cast<long>(std::chrono::nanoseconds(signalPoll).count())};
    // A board is done once its run has started and every received packet's answer has been
    // written. This ensures the run command's acknowledgement has left before stop().
    const auto allRan = [&] {
        for (int i = 0; i < gang.size(); ++i) {
            if (!gang.runStarted(i) ||
                gang.packetsHandled(i) != static_cast<int>(gang.packets(i).size())) {
                return false;
            }
        }
        return true;
    };
    // sigtimedwait returns the signal number on a signal and -1 on timeout, so the loop ends on a
    // signal or, with exitAfterRun, once every board is done.
    while (sigtimedwait(&endSignals, nullptr, &step) <= 0) {
        if (exitAfterRun && allRan()) {
            break;
        }
    }
    // Stopping before the report makes the counts final and lets the last answers drain.
    gang.stop();
    return finishGang(gang, dumpPath, logPath);
}

} // namespace

int main(int argc, char** argv) {
    TargetOptions options;
    bool exitAfterRun = false;
    std::string dumpPath;
    std::string logPath;
    long targets = 0;        // 0: one target without the gang's loop
    std::string faultOption; // the first fault knob given, for --targets

    // Maps each long name to what getopt_long returns for it: its short letter or an Option code.
    // The all-null entry ends the table.
    const option longOptions[] = {
        {"device", required_argument, nullptr, 'd'},
        {"id", required_argument, nullptr, 'i'},
        {"id-unprompted", no_argument, nullptr, optIdUnprompted},
        {"baud", required_argument, nullptr, 'b'},
        {"page-erase-us", required_argument, nullptr, optPageErase},
        {"mass-erase-us", required_argument, nullptr, optMassErase},
        {"write-byte-us", required_argument, nullptr, optWriteByte},
        {"ack-delay-ms", required_argument, nullptr, optAckDelay},
        {"answer-delay-us", required_argument, nullptr, optAnswerDelay},
        {"erase-keeps-input", no_argument, nullptr, optEraseKeepsInput},
        {"seed", required_argument, nullptr, 's'},
        {"silent-on", required_argument, nullptr, optSilentOn},
        {"nak-on", required_argument, nullptr, optNakOn},
        {"silent-rate", required_argument, nullptr, optSilentRate},
        {"nak-rate", required_argument, nullptr, optNakRate},
        {"wrong-answer", required_argument, nullptr, optWrongAnswer},
        {"noise-rate", required_argument, nullptr, optNoiseRate},
        {"erase-ack-after", required_argument, nullptr, optEraseAckAfter},
        {"max-command-data", required_argument, nullptr, optMaxCommandData},
        {"hang-up-after", required_argument, nullptr, optHangUpAfter},
        {"exit-after-run", no_argument, nullptr, optExitAfterRun},
        {"dump-flash", required_argument, nullptr, optDumpFlash},
        {"log", required_argument, nullptr, optLog},
        {"targets", required_argument, nullptr, optTargets},
        {"away-ms", required_argument, nullptr, optAwayMs},
        {"idle-away-ms", required_argument, nullptr, optIdleAwayMs},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };

    // getopt_long prints nothing; the switch below reports errors with the option's name as
    // written.
    opterr = 0;
    for (;;) {
        int longIndex = -1;
        // The leading ':' makes a missing value return ':' rather than '?', which separates "needs
        // a value" from "unknown option".
        const int c = getopt_long(argc, argv, ":d:i:b:s:hV", longOptions, &longIndex);
        if (c == -1) {
            break;
        }
        std::string name;
        if (longIndex >= 0) {
            name = std::string("--") + longOptions[longIndex].name;
        } else if ((c == '?' || c == ':') && optopt == 0) {
            // For an unknown long option optopt is 0, so the word from argv is shown.
            name = argv[optind - 1]; // an unknown long option as written
        } else if (c == '?' || c == ':') {
            name = std::string("-") + static_cast<char>(optopt);
            // A short option lacking its value is shown under the long name that maps to it, so -b
            // becomes --baud.
            for (const auto& o : longOptions) {
                if (o.name != nullptr && o.val == optopt) {
                    name = std::string("--") + o.name;
                }
            }
        } else {
            name = std::string("-") + static_cast<char>(c);
        }
        // Only cases that take a required value call bad, so optarg is set whenever it runs.
        const auto bad = [&] {
            return usage("invalid value '" + std::string(optarg) + "' for " + name);
        };
        long n = 0;
        // Recorded before the value is checked. The clash with --targets is tested after all
        // options are read, so their order does not matter.
        if (faultKnob(c) && faultOption.empty()) {
            faultOption = name;
        }
        switch (c) {
        case optTargets:
            if (!parseLong(optarg, n) || n < 1 || n > maxTargets) {
                return bad();
            }
            targets = n;
            break;
        case 'd':
            options.device = optarg;
            break;
        case 'i':
            options.idText = optarg;
            break;
        case optIdUnprompted:
            options.idUnprompted = true;
            break;
        case 'b':
            // The upper bound keeps byteTime at 100 ns or more.
            if (!parseLong(optarg, n) || n < 1 || n > 100'000'000) {
                return bad();
            }
            options.baud = n;
            break;
        case optPageErase:
        case optMassErase:
        case optWriteByte:
            // Each time may be up to 60 s.
            if (!parseLong(optarg, n) || n < 0 || n > 60'000'000) {
                return bad();
            }
            (c == optPageErase   ? options.pageEraseTime
             : c == optMassErase ? options.massEraseTime
                                 : options.writeByteTime) = std::chrono::microseconds(n);
            break;
        case optAckDelay:
            if (!parseLong(optarg, n) || n < 0 || n > 600'000) {
                return bad();
            }
            options.ackDelay = std::chrono::milliseconds(n);
            break;
        case optAnswerDelay: {
            const std::string text = optarg;
            const std::string commands = "EWVR";
            // Needs one of E, W, V or R, a colon, then microseconds: "W:1500" sets 1500 µs for W.
            // Repeating a command overwrites its earlier delay.
            if (text.size() < 3 || text[1] != ':' || commands.find(text[0]) == std::string::npos ||
                !parseLong(text.c_str() + 2, n) || n < 0 || n > 600'000'000) {
                return bad();
            }
            options.answerDelay[static_cast<std::uint8_t>(text[0])] = std::chrono::microseconds(n);
            break;
        }
        case optEraseKeepsInput:
            // Clears the default of losing what arrives during an erase.
            options.eraseLosesInput = false;
            break;
        case 's':
            // Any long is accepted; a negative seed wraps when cast to uint64_t.
            if (!parseLong(optarg, n)) {
                return bad();
            }
            options.seed = static_cast<std::uint64_t>(n);
            break;
        case optSilentOn:
            if (!parseList(optarg, options.silentOn)) {
                return bad();
            }
            break;
        case optNakOn:
            if (!parseList(optarg, options.nakOn)) {
                return bad();
            }
            break;
        case optSilentRate:
            if (!parseRate(optarg, options.silentRate)) {
                return bad();
            }
            break;
        case optNakRate:
            if (!parseRate(optarg, options.nakRate)) {
                return bad();
            }
            break;
        case optNoiseRate:
            if (!parseRate(optarg, options.noiseRate)) {
                return bad();
            }
            break;
        case optWrongAnswer:
            // 0x06 is refused because the help text names it as the answer to a good command; a
            // wrong answer must differ from it.
            if (!parseLong(optarg, n) || n < 0 || n > 255 || n == 0x06) {
                return bad();
            }
            options.wrongAnswer = static_cast<std::uint8_t>(n);
            break;
        case optEraseAckAfter:
            // -1 is accepted, meaning never, as the help text states.
            if (!parseLong(optarg, n) || n < -1 || n > 1'000'000) {
                return bad();
            }
            options.eraseAckAfter = static_cast<int>(n);
            break;
        case optMaxCommandData:
            if (!parseLong(optarg, n) || n < 1 || n > 247) {
                return bad();
            }
            options.maxCommandData = static_cast<std::size_t>(n);
            break;
        case optHangUpAfter:
            if (!parseLong(optarg, n) || n < 1 || n > 1'000'000'000) {
                return bad();
            }
            options.hangUpAfter = static_cast<int>(n);
            break;
        case optAwayMs:
        case optIdleAwayMs:
            if (!parseLong(optarg, n) || n < 0 || n > 3'600'000) {
                return bad();
            }
            (c == optAwayMs ? options.awayTime : options.idleAway) = std::chrono::milliseconds(n);
            break;
        case optExitAfterRun:
            exitAfterRun = true;
            break;
        case optDumpFlash:
            dumpPath = optarg;
            break;
        case optLog:
            logPath = optarg;
            break;
        case 'h':
            std::cout << helpText;
            return exitOk;
        case 'V':
            std::cout << "sorbel-target " << sorbel::versionText << '\n';
            return exitOk;
        case ':':
            return usage("option " + name + " needs a value");
        default:
            return usage("unknown option " + name);
        }
    }
    // Positional arguments are refused; getopt_long has moved them after the options.
    if (optind < argc) {
        return usage("unexpected argument '" + std::string(argv[optind]) + "'");
    }
    // SimulatedTarget would accept these settings, but TargetGang::start refuses them; catching
    // them here gives a usage error and status 2.
    if (targets > 0 && !faultOption.empty()) {
        return usage(faultOption + " needs a single target: it does not go with --targets");
    }

    // Signals are taken synchronously by the main thread; the loader thread inherits the
    // blocked mask.
    sigset_t endSignals;
    // SIGHUP is taken as well, in addition to the two signals the help text names.
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGHUP);
    // Without this block, the default action of these signals would end the process before the
    // report and files are written.
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    // With --targets the gang path handles its own report and files and returns its status.
    if (targets > 0) {
        return serveGang(targets, options, exitAfterRun, endSignals, dumpPath, logPath);
    }
    SimulatedTarget target(options);
    std::string error;
    if (!target.start(error)) {
        std::cerr << "sorbel-target: cannot open the line: " << error << '\n';
        return exitFailure;
    }
    // endl flushes, so the device path reaches a reader of the first line at once.
    std::cout << target.portPath() << std::endl;

    const timespec step{0, static_cast<long>(std::chrono::nanoseconds(signalPoll).count())};
    for (;;) {
        // A positive result is a caught signal; -1 is the 100 ms timeout.
        const int sig = sigtimedwait(&endSignals, nullptr, &step);
        if (sig > 0) {
            break;
        }
        if (exitAfterRun && target.runStarted()) {
            // The run command's answer goes out just after runStarted is set.
            target.waitFor(
                [&] {
                    // True once every received packet has had its answer written; waitFor gives up
                    // after answerDrainLimit.
                    return target.packetsHandled() == static_cast<int>(target.packets().size());
                },
                answerDrainLimit);
            break;
        }
        // Stops serving once the target reports it has hung up.
        if (target.hungUp()) {
            break;
        }
    }
    target.stop();

    // Read after stop(), so the counts include everything the target handled.
    const auto packets = target.packets();
    std::cout << "bytes programmed: " << target.bytesProgrammed() << '\n'
              << "packets received: " << packets.size() << '\n'
              << "resynchronisation frames: " << target.resyncFrames() << '\n'
              << "run started: " << (target.runStarted() ? "yes" : "no") << '\n'
              << "boards: " << target.board() << std::endl;

    int status = exitOk;
    // Both files are tried independently; either failure makes the status 1.
    if (!dumpPath.empty() && !target.dumpFlash(dumpPath, error)) {
        std::cerr << "sorbel-target: " << error << '\n';
        status = exitFailure;
    }
    if (!logPath.empty() && !target.writeLog(logPath, error)) {
        std::cerr << "sorbel-target: " << error << '\n';
        status = exitFailure;
    }
    return status;
}
