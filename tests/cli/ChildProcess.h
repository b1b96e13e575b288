// ChildProcess: runs a program with its output captured, bounded in time, for the tests of
// sorbel-cli.
//
// run(options) starts the program (posix_spawn, safe in a threaded test process), reads its
// standard output through a pipe and its standard error through a pipe or, when
// stderrIsTerminal, through a pseudo-terminal of the given width. It calls onOutput after
// every chunk read (with everything read so far) and sends `signal` when that returns true
// once. After `limit` the program is killed and timedOut is set; it never waits longer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorbel::cli::test {

struct ChildOptions {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> extraEnvironment; // "NAME=value": added to ours, or replacing
    bool stderrIsTerminal = false;
    // Start the program with descriptors 0, 1 and 2 closed (nothing is captured then).
    bool closeStandardStreams = false;
    unsigned short terminalColumns = 100;
    std::chrono::milliseconds limit{30000};
    // Called with (stdout so far, stderr so far); when it first returns true, `signal` is sent.
    std::function<bool(const std::string&, const std::string&)> signalWhen;
    int signal = 0;
    // Where standard output goes: captured through a pipe (ChildResult::out), a file opened
    // for appending (stdoutFile, such as /dev/full), a pipe whose reader has gone (EPIPE),
    // or a pipe of 4 KiB, full before the program starts and never read.
    enum class Output { captured, file, closedPipe, fullPipe };
    Output stdoutTo = Output::captured;
    std::string stdoutFile;
    // When set, standard input is a pipe: called with (stdout so far, stderr so far) after
    // every chunk read, it returns the bytes to write to the program's input now ("" for
    // none), or nullopt to close the input.
    std::function<std::optional<std::string>(const std::string&, const std::string&)> input;
    // With input: standard input is a pseudo-terminal (line mode, no echo) instead of a pipe.
    bool stdinIsTerminal = false;
};

struct ChildResult {
    int exitStatus = -1; // exit code, or 128 + signal number when killed by a signal
    bool timedOut = false;
    bool signalSent = false;
    // From the signal to the program's end; negative without a signal.
    std::chrono::milliseconds afterSignal{-1};
    std::string out;
    std::string err;
};

ChildResult runChild(const ChildOptions& options);

// Lines of a text, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

} // namespace sorbel::cli::test
