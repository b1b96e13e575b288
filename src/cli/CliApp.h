// CliApp: sorbel-cli from its arguments to its exit status.
//
// Contract:
//  - runCli(arguments, out, err) parses the arguments, reads the settings (the named file or
//    the default one beside the executable, never written), checks the HEX file, runs one
//    PortSession per port at the same time and waits for all of them, printing through a
//    Console on out (status lines, closing table) and err (messages, bars). It returns the
//    exit status: 0 all ok, 1 a job failed, 2 usage, 3 port or connection, 4 file, 5 log;
//    with several ports the worst of them; 128 + the signal's number when a signal stopped it.
//  - Usage errors (2), each before any port opens: the file comes only from the command line
//    or from a non-empty File= of the settings file named with --settings; a settings file
//    so named must be a readable regular file with a [Sorbel] section; two ports must not
//    be one device (compared by device number, whatever the paths).
//  - At the start it names the file on err: "file: /abs/path (N data bytes)"; the closing
//    table of several ports begins with the same line.
//  - ensureStandardStreams(): the first thing main does. Opens /dev/null on each of the
//    descriptors 0-2 that is closed, so that no port or file takes one and receives what
//    was meant for the operator (without /dev/null the program ends at once with status 2).
//  - installInterruptHandlers() makes SIGINT, SIGTERM and SIGHUP ask runCli to stop every
//    worker and return (a second signal ends the program at once), and ignores SIGPIPE.
//    requestInterrupt(signal) does the same from code (tests). SIGXFSZ is ignored too, so
//    that a log over the file-size limit fails its write (exit 5) instead of ending the
//    program.
//  - Production line (--repeat, --count, --reset, --json, --log): one result line per board
//    ("PORT: board 7: ok, 4544 bytes, 2.9 s"), a table of boards ok and failed per port;
//    exit status 0 only when every board succeeded, else the worst; interrupted between
//    boards, the boards' status; interrupted during a board, 128 + the signal; 5 when a log
//    line could not be written (the line of boards ends before its next board).
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace sorbel::cli {

inline constexpr int exitOk = 0;
inline constexpr int exitFlashError = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitConnection = 3;
inline constexpr int exitFile = 4;
// A run that a signal stopped ends with this plus the signal's number (130 for SIGINT).
inline constexpr int exitSignalBase = 128;
inline constexpr int exitInterrupted = exitSignalBase + SIGINT;
inline constexpr int exitLog = 5;

inline constexpr const char* programName = "sorbel-cli";

int runCli(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

void ensureStandardStreams();
void installInterruptHandlers();
void requestInterrupt(int signal);

} // namespace sorbel::cli
