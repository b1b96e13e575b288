// sorbel-cli's run: options, settings, the file check, the sessions and the closing table.
#include "cli/CliApp.h"

#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "cli/FileCheck.h"
#include "cli/PortSession.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialPort.h"
#include "settings/DownloadSettings.h"
#include "settings/IniFile.h"
#include "sorbel/Version.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorbel::cli {

namespace {

// The signal that asked for the stop; 0: none yet.
std::atomic<int> interruptSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterruptSignal(int signal) {
    int none = 0;
    interruptSignal.compare_exchange_strong(none, signal);
}

// How often the sessions are looked at when nothing wakes the loop earlier.
constexpr auto pollInterval = std::chrono::milliseconds(50);

class Waker {
public:
    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        condition_.notify_one();
    }
    void waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        condition_.wait_for(lock, limit, [this] { return woken_; });
        woken_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool woken_ = false;
};

void say(std::FILE* err, const std::string& text) {
    const std::string line = std::string(programName) + ": " + escapeMessageText(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
}

int usageError(std::FILE* err, const std::string& text) {
    say(err, text);
    const std::string hint =
        std::string("Try '") + programName + " --help' for more information.\n";
    std::fwrite(hint.data(), 1, hint.size(), err);
    std::fflush(err);
    return exitUsage;
}

bool barsWanted(std::FILE* err, bool quiet) {
    if (quiet || ::isatty(::fileno(err)) != 1) {
        return false;
    }
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

// The file's path from the root: its folder resolved as the system resolves it (so that
// "../fw.hex" through a symbolic link names the same file), its own name as given.
std::string absolutePath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path given(path);
    const fs::path folder = fs::canonical(
        given.has_parent_path() ? given.parent_path() : fs::current_path(error), error);
    if (error || !given.has_filename()) {
        const fs::path absolute = fs::absolute(given, error);
        return error ? path : absolute.string();
    }
    return (folder / given.filename()).string();
}

// "file: /abs/path (N data bytes)": the file being programmed, as every run names it.
std::string fileLine(const std::string& path, std::uint64_t dataBytes) {
    return "file: " + path + " (" + std::to_string(dataBytes) + " data bytes)";
}

void printTable(Console& console, const std::vector<std::unique_ptr<PortSession>>& sessions,
                const std::string& file) {
    std::size_t portWidth = 4;
    for (const auto& session : sessions) {
        portWidth = std::max(portWidth, escapeMessageText(session->portName()).size());
    }
    char row[512];
    std::snprintf(row, sizeof row, "%-*s  %-11s  %10s  %7s", static_cast<int>(portWidth), "PORT",
                  "RESULT", "BYTES", "SECONDS");
    console.plainLine(escapeMessageText(file));
    console.plainLine(row);
    for (const auto& session : sessions) {
        const std::string port = escapeMessageText(session->portName());
        std::snprintf(row, sizeof row, "%-*s  %-11s  %10llu  %7.1f", static_cast<int>(portWidth),
                      port.c_str(), describeResult(session->result()),
                      static_cast<unsigned long long>(session->bytesWritten()), session->seconds());
        console.plainLine(row);
    }
}

const char* yesNo(bool on) {
    return on ? optionYes : optionNo;
}

} // namespace

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterruptSignal;
    sigemptyset(&action.sa_mask);
    // A second signal takes the default action: the way out if stopping should ever hang.
    action.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void requestInterrupt(int signal) {
    int none = 0;
    interruptSignal.compare_exchange_strong(none, signal);
}

void ensureStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is this one, as those below it are open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            // Without /dev/null in its place a port or a file would take this descriptor
            // and status lines would go down the serial line: do nothing at all.
            std::_Exit(exitUsage);
        }
    }
}

// A usage error when two ports are one device: by two paths, a symbolic link, or two
// device nodes of the same device. A name that does not stat is left for the port to report.
std::string sameDeviceFault(const std::vector<std::string>& ports) {
    struct Seen {
        std::string name;
        struct stat status;
    };
    std::vector<Seen> seen;
    for (const std::string& port : ports) {
        struct stat status {};
        if (::stat(SerialPort::deviceName(port).c_str(), &status) != 0) {
            continue;
        }
        for (const Seen& earlier : seen) {
            const bool sameFile =
                earlier.status.st_dev == status.st_dev && earlier.status.st_ino == status.st_ino;
            const bool sameDevice = S_ISCHR(earlier.status.st_mode) && S_ISCHR(status.st_mode) &&
                                    earlier.status.st_rdev == status.st_rdev;
            if (sameFile || sameDevice) {
                return "ports '" + earlier.name + "' and '" + port +
                       "' are the same device; give each board's port once";
            }
        }
        seen.push_back({port, status});
    }
    return {};
}

int runCli(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
    const ParseResult parsed = parseCommandLine(arguments);
    switch (parsed.action) {
    case CliAction::usageError:
        return usageError(err, parsed.error);
    case CliAction::help: {
        const std::string text = usageText(programName);
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
        return exitOk;
    }
    case CliAction::version:
        std::fprintf(out, "%s %s\n", programName, versionText);
        std::fflush(out);
        return exitOk;
    case CliAction::listPorts: {
        const std::vector<PortInfo> found = discoverPorts();
        for (const PortInfo& port : found) {
            const std::string line = escapeMessageText(port.describe()) + "\n";
            std::fwrite(line.data(), 1, line.size(), out);
        }
        std::fflush(out);
        if (found.empty()) {
            say(err, "no serial ports found");
        }
        return exitOk;
    }
    case CliAction::download:
        break;
    }
    const CliOptions& options = parsed.options;

    // Settings: the named file, which must be there with its section, or the GUI's default
    // file beside the executable; read only.
    SettingsStore store;
    if (options.settingsName) {
        store.locateSettingsFile(std::vector<std::string>{*options.settingsName});
        const std::string path = store.snapshot().settingsFile;
        if (const std::string fault = profileFileFault(path, settingsSection); !fault.empty()) {
            return usageError(err, "settings file '" + path + "': " + fault);
        }
    } else {
        store.locateSettingsFile(std::vector<std::string>{});
    }
    store.loadSettings();
    DownloadSettings settings = store.snapshot();
    if (options.baud) {
        settings.baud = *options.baud;
    }
    if (options.massErase) {
        settings.massErase = yesNo(*options.massErase);
    }
    if (options.program) {
        settings.program = yesNo(*options.program);
    }
    if (options.verify) {
        settings.verify = yesNo(*options.verify);
    }
    // The file: from the command line, or from File= of a settings file named with
    // --settings; never a default, so that an empty shell variable programs nothing.
    if (options.file) {
        settings.hexFile = *options.file;
    } else if (options.settingsName) {
        settings.hexFile = readProfileString(settings.settingsFile, settingsSection, "File", "");
        if (settings.hexFile.empty()) {
            return usageError(err, "no HEX file: give one as an argument or with --file (the "
                                   "settings file '" +
                                       settings.settingsFile + "' has no File= value)");
        }
    } else {
        return usageError(err, "no HEX file: give one as an argument, with --file, or with "
                               "--settings NAME whose file names one in File=");
    }
    settings.hexFile = absolutePath(settings.hexFile);
    std::vector<std::string> ports = options.ports;
    if (ports.empty()) {
        if (settings.port.empty()) {
            return usageError(err, "no port: give one with --port (the settings file '" +
                                       settings.settingsFile + "' names none)");
        }
        ports.push_back(settings.port);
    }
    if (const std::string fault = sameDeviceFault(ports); !fault.empty()) {
        return usageError(err, fault);
    }

    const FileCheckResult file = checkHexFile(settings);
    if (!file.ok) {
        say(err, file.message);
        return exitFile;
    }
    const std::string named = fileLine(settings.hexFile, file.dataBytes);

    Console console(out, err, barsWanted(err, options.quiet));
    console.messageText("", named);
    Waker waker;
    SessionOptions sessionOptions;
    sessionOptions.run = options.run;
    sessionOptions.quiet = options.quiet;
    sessionOptions.timeoutSeconds = options.timeoutSeconds;
    sessionOptions.prefixLines = ports.size() > 1;
    std::vector<std::unique_ptr<PortSession>> sessions;
    for (const std::string& port : ports) {
        sessions.push_back(std::make_unique<PortSession>(port, settings, sessionOptions, console,
                                                         [&waker] { waker.wake(); }));
    }
    for (auto& session : sessions) {
        session->start();
    }

    bool interrupted = false;
    for (;;) {
        if (interruptSignal.load() != 0) {
            interrupted = true;
            for (auto& session : sessions) {
                session->interrupt();
            }
            break;
        }
        bool allFinished = true;
        const auto now = Clock::now();
        for (auto& session : sessions) {
            allFinished = session->poll(now) && allFinished;
        }
        if (allFinished) {
            break;
        }
        console.tick();
        waker.waitFor(pollInterval);
    }
    console.finishBars();

    if (interrupted) {
        say(err, "interrupted; every port was stopped");
    }
    int status = exitOk;
    for (const auto& session : sessions) {
        status = std::max(status, exitStatusOf(session->result()));
    }
    if (sessions.size() > 1) {
        printTable(console, sessions, named);
    }
    // The workers end here, before the console and the waker they report to.
    sessions.clear();
    // As the shell reports a program that a signal ended: 128 + its number.
    return interrupted ? exitSignalBase + interruptSignal.load() : status;
}

} // namespace sorbel::cli
