// Interrupts on Windows; the contract is in Interrupts.h.
#include "cli/Interrupts.h"

#include "cli/CliApp.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace sorbel::cli {

namespace {

// How long the handler of a closing console keeps the process alive for the ports to stop;
// Windows ends it after about five seconds in any case.
constexpr DWORD closeGraceMs = 4000;

BOOL WINAPI onConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        requestInterrupt(SIGINT);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        requestInterrupt(SIGINT);
        // Returning ends the process at once: give the controlling thread the time to stop
        // every port and exit on its own.
        ::Sleep(closeGraceMs);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void installInterruptHandlers() {
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void ensureStandardStreams() {
    struct Stream {
        int fd;
        std::FILE* file;
        const char* mode;
    };
    for (const Stream& s :
         {Stream{0, stdin, "r"}, Stream{1, stdout, "w"}, Stream{2, stderr, "w"}}) {
        if (::_get_osfhandle(s.fd) != -1 && ::_get_osfhandle(s.fd) != -2) {
            continue;
        }
        if (std::freopen("NUL", s.mode, s.file) == nullptr) {
            std::_Exit(exitUsage);
        }
    }
    // Binary: a line ends with "\n" as on every other platform, never "\r\n" in a pipe.
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
}

} // namespace sorbel::cli
