// CliApp: sorbel-cli from its arguments to its exit status.
//
//  runCli(arguments, out, err): parses the command line and does what it asks; the exit status
//  requestInterrupt(signal): asks the run to stop every worker and return
//  interruptSignal(): the signal that asked for the stop (0: none yet)
//  say(err, text): one message line "sorbel-cli: text" on err
//  usageError(err, text): the message and the --help hint on err; returns 2
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "session/ResultTable.h"

namespace sorbel::cli {

inline constexpr int exitOk = 0;
inline constexpr int exitFlashError = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitConnection = 3;
inline constexpr int exitFile = 4;
inline constexpr int exitInterrupted = session::exitSignalBase + SIGINT;
inline constexpr int exitLog = 5;
inline constexpr int exitEndedEarly = 6;

inline constexpr const char* programName = "sorbel-cli";

// Parses the arguments (CliOptions.h) and dispatches what they ask, each answer printed on out
// and its faults named on err: --help, --version, --list-ports (0; "no serial ports found" on
// err when there is none), --stats (StatsReport.h), --serial-store-create (StoreCreation.h), a
// usage error (2, with the --help hint), or a run in three steps: resolve (RunPlan: options and
// settings into a plan, or the status the program ends with before any port opens), run
// (LineRunner: one PortSession per port at the same time, their events told by the text, JSON
// Lines and log reporters) and report (RunOutcome: the exit status in one order). Exit
// statuses: 0 ok, 1 a job failed, 2 usage, 3 port or connection, 4 file, 5 a record (log line,
// JSON line) lost, 6 the line ended early, 128 + the signal's number. A store location on the
// command line (--serial-store, --stats) that holds a password gets one warning on err before
// anything else: the process list shows every command line.
int runCli(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

// Any thread, or a signal handler (Interrupts.h installs them). Asks the run to stop every
// worker and return; the first signal is the one kept.
void requestInterrupt(int signal);
// The signal that asked for the stop; 0: none yet.
int interruptSignal();

// Writes "sorbel-cli: " + text and a newline on err, control bytes made visible.
void say(std::FILE* err, const std::string& text);
// Writes the text as say() does, then "Try 'sorbel-cli --help' for more information."; returns
// exitUsage.
int usageError(std::FILE* err, const std::string& text);

} // namespace sorbel::cli
