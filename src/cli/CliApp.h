// CliApp: sorbel-cli from its arguments to its exit status.
//
// Contract:
//  - runCli(arguments, out, err) is three steps: resolve (RunPlan: options and settings into
//    a plan, or the status the program ends with before any port opens), run (LineRunner:
//    one PortSession per port at the same time, their events told by the text, JSON Lines
//    and log reporters) and report (RunOutcome: the exit status in one order). Exit
//    statuses: 0 ok, 1 a job failed, 2 usage, 3 port or connection, 4 file, 5 a record (log
//    line, JSON line) lost, 6 the line ended early, 128 + the signal's number.
//  - requestInterrupt(signal): any thread, or a signal handler (Interrupts.h installs them).
//    Asks the run to stop every worker and return; the first signal is the one kept.
//    interruptSignal() tells the signal that asked for the stop (0: none yet).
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

int runCli(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

void requestInterrupt(int signal);
int interruptSignal();

} // namespace sorbel::cli
