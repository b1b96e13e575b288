// Interrupts: how sorbel-cli learns that it must stop, and its standard streams at start-up,
// where POSIX and Windows differ (InterruptsPosix.cpp, InterruptsWin32.cpp).
//
//  ensureStandardStreams(): closed standard streams opened on the null device
//  installInterruptHandlers(): every request to stop goes to requestInterrupt
//
// Both called once from main, before anything else runs.
#pragma once

namespace sorbel::cli {

// Standard input, output or error closed at the start are opened on the null device first,
// so that no port or file takes their place; the program ends with the usage status when
// that cannot be done.
void ensureStandardStreams();
// Every request to stop goes to requestInterrupt (CliApp.h), which stops every port; the
// program then exits with 128 + the signal's number. POSIX: SIGINT, SIGTERM, SIGHUP (a second
// one takes the default action); SIGPIPE and SIGXFSZ are ignored, so that a closed pipe or a
// log beyond the size limit is a write error. Windows: Ctrl-C, Ctrl-Break and closing the
// console window count as SIGINT (exit 130); on closing the window the handler waits for the
// ports to stop, within the few seconds Windows gives it.
void installInterruptHandlers();

} // namespace sorbel::cli
