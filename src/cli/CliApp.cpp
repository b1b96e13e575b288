// sorbel-cli's run: options, settings, the file check, the sessions and the closing table.
#include "cli/CliApp.h"

#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "cli/ConsoleIo.h"
#include "cli/DeviceKey.h"
#include "cli/FileCheck.h"
#include "cli/JsonLine.h"
#include "cli/LineGate.h"
#include "cli/PortSession.h"
#include "cli/Sha256.h"
#include "cli/TraceLog.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialPort.h"
#include "settings/DownloadSettings.h"
#include "settings/IniFile.h"
#include "sorbel/Version.h"
#include "system/Files.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace sorbel::cli {

namespace {

// The signal that asked for the stop; 0: none yet.
std::atomic<int> interruptSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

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
    if (quiet || !isTerminal(err)) {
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
    const fs::path given = files::pathOf(path);
    const fs::path folder = fs::canonical(
        given.has_parent_path() ? given.parent_path() : fs::current_path(error), error);
    if (error || !given.has_filename()) {
        const fs::path absolute = fs::absolute(given, error);
        return error ? path : files::textOf(absolute);
    }
    return files::textOf(folder / given.filename());
}

// "file: /abs/path (N data bytes)": the file being programmed, as every run names it.
std::string fileLine(const std::string& path, std::uint64_t dataBytes) {
    return "file: " + path + " (" + std::to_string(dataBytes) + " data bytes)";
}

void printTable(Console& console, const std::vector<std::unique_ptr<PortSession>>& sessions,
                const std::string& file, bool toError) {
    const auto print = [&](const std::string& line) {
        toError ? console.plainErrorLine(line) : console.plainLine(line);
    };
    std::size_t portWidth = 4;
    for (const auto& session : sessions) {
        portWidth = std::max(portWidth, escapeMessageText(session->portName()).size());
    }
    char row[512];
    std::snprintf(row, sizeof row, "%-*s  %-11s  %10s  %7s", static_cast<int>(portWidth), "PORT",
                  "RESULT", "BYTES", "SECONDS");
    print(escapeMessageText(file));
    print(row);
    for (const auto& session : sessions) {
        const std::string port = escapeMessageText(session->portName());
        std::snprintf(row, sizeof row, "%-*s  %-11s  %10llu  %7.1f", static_cast<int>(portWidth),
                      port.c_str(), describeResult(session->result()),
                      static_cast<unsigned long long>(session->bytesWritten()), session->seconds());
        print(row);
    }
}

// The result word of the machine-readable records.
const char* resultWord(PortResult result) {
    switch (result) {
    case PortResult::ok:
        return "ok";
    case PortResult::fileError:
        return "file";
    case PortResult::portError:
    case PortResult::noAnswer:
    case PortResult::lineLost:
    case PortResult::runFailed:
        return "port";
    case PortResult::pending:
    case PortResult::flashError:
    case PortResult::interrupted:
        break;
    }
    return "failed";
}

// The file's digest, read again only when the file changed (another inode, size or time).
class FileDigests {
public:
    explicit FileDigests(std::string path) : path_(std::move(path)) {}
    void get(std::string& hex, std::uint64_t& size) {
        std::lock_guard lock(mutex_);
        files::FileIdentity key;
        if (!files::pathIdentity(path_, key)) {
            hex.clear();
            size = 0;
            return;
        }
        if (!known_ || !(key == key_)) {
            std::string error;
            if (!sha256File(path_, hex_, error)) {
                hex_.clear();
            }
            key_ = key;
            known_ = true;
        }
        hex = hex_;
        size = static_cast<std::uint64_t>(key.size);
    }

private:
    std::mutex mutex_;
    const std::string path_;
    bool known_ = false;
    files::FileIdentity key_{};
    std::string hex_;
};

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// A line of boards: one row per port with the boards that succeeded and failed.
void printLineTable(Console& console, const std::vector<std::unique_ptr<PortSession>>& sessions,
                    const std::string& file, bool toError) {
    std::size_t portWidth = 4;
    for (const auto& session : sessions) {
        portWidth = std::max(portWidth, escapeMessageText(session->portName()).size());
    }
    const auto print = [&](const std::string& line) {
        toError ? console.plainErrorLine(line) : console.plainLine(line);
    };
    char row[512];
    std::snprintf(row, sizeof row, "%-*s  %-11s  %6s  %6s", static_cast<int>(portWidth), "PORT",
                  "RESULT", "OK", "FAILED");
    print(escapeMessageText(file));
    print(row);
    for (const auto& session : sessions) {
        const std::string port = escapeMessageText(session->portName());
        std::snprintf(row, sizeof row, "%-*s  %-11s  %6d  %6d", static_cast<int>(portWidth),
                      port.c_str(), describeResult(session->result()), session->boardsOk(),
                      session->boardsFailed());
        print(row);
    }
}

// Reads and drops what standard input holds now, without waiting, and the partial line kept
// in `typed`; `lines` counts the whole lines dropped. False at the end of the input.
bool discardTypeAhead(std::string& typed, std::size_t& lines) {
    typed.clear();
    lines = 0;
    bool open = true;
    for (;;) {
        char chunk[256];
        const long n = readOperatorInput(chunk, sizeof chunk, std::chrono::milliseconds(0));
        if (n <= 0) {
            open = n == 0;
            break;
        }
        lines += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
    }
    return open;
}

} // namespace

void requestInterrupt(int signal) {
    int none = 0;
    interruptSignal.compare_exchange_strong(none, signal);
}

// A usage error when two ports are one device: by two paths, a symbolic link, or two
// device nodes of the same device. A name that does not stat is left for the port to report.
std::string sameDeviceFault(const std::vector<std::string>& ports) {
    std::vector<std::pair<std::string, std::string>> seen; // name, device key
    for (const std::string& port : ports) {
        const std::string key = deviceKey(port);
        if (key.empty()) {
            continue;
        }
        for (const auto& [name, earlier] : seen) {
            if (earlier == key) {
                return "ports '" + name + "' and '" + port +
                       "' are the same device; give each board's port once";
            }
        }
        seen.emplace_back(port, key);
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
        settings.massErase = *options.massErase;
    }
    if (options.program) {
        settings.program = *options.program;
    }
    if (options.verify) {
        settings.verify = *options.verify;
    }
    if (options.reset) {
        settings.reset.line = *options.reset;
    }
    if (options.resetMs) {
        settings.reset.pulse = *options.resetMs;
    }
    if (options.resetInvert) {
        settings.reset.invert = *options.resetInvert;
    }
    // A value of the settings file that its rule refused, unless an option replaced it.
    for (const SettingsFault& fault : store.faults()) {
        const bool overridden = (fault.key == baudKey && options.baud) ||
                                (fault.key == resetKey && options.reset) ||
                                (fault.key == resetMsKey && options.resetMs) ||
                                (fault.key == resetInvertKey && options.resetInvert);
        if (!overridden) {
            return usageError(err, "settings file '" + settings.settingsFile + "': " + fault.text);
        }
    }
    const ResetPlan& resetPlan = settings.reset;
    if (options.next == NextBoard::silence && resetPlan.line != ResetLine::none) {
        return usageError(err, "option '--next=silence' cannot be used with a reset line (" +
                                   std::string(resetLineName(resetPlan.line)) +
                                   " in the settings file '" + settings.settingsFile +
                                   "'): silence cannot tell a new board from a reset old one; "
                                   "give --next=enter");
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
    const std::string givenFile = settings.hexFile;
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
    TraceLog traceLog;
    if (options.logFile) {
        if (std::string error; !traceLog.open(*options.logFile, error)) {
            return usageError(err, "option '--log': " + error);
        }
    }

    Console console(out, err, barsWanted(err, options.quiet));
    console.messageText("", named);
    Waker waker;
    SessionOptions sessionOptions;
    sessionOptions.run = options.run;
    sessionOptions.quiet = options.quiet;
    sessionOptions.timeoutSeconds = options.timeoutSeconds;
    sessionOptions.prefixLines = ports.size() > 1;
    sessionOptions.repeat = options.repeat;
    sessionOptions.count = options.count;
    sessionOptions.next = options.next.value_or(
        resetPlan.line != ResetLine::none ? NextBoard::enter : NextBoard::silence);
    sessionOptions.json = options.json;
    // Whether any port may begin another board: not after a lost record, nor once the file
    // pinned for a line has changed.
    LineGate lineGate([&console](const std::string& text) {
        console.plainErrorLine(std::string(programName) + ": " + escapeMessageText(text));
    });
    if (options.repeat) {
        std::string digest;
        std::string error;
        if (!sha256File(settings.hexFile, digest, error)) {
            say(err, error);
            return exitFile;
        }
        lineGate.pinFile(settings.hexFile, givenFile, digest);
    }
    sessionOptions.gate = &lineGate;

    // Each board's end: its result line, its result event and its log line.
    const std::string& absoluteFile = settings.hexFile;
    FileDigests digests(absoluteFile);
    const std::string host = hostName();
    std::atomic<bool> logFailed{false};
    std::string optionsJson;
    {
        JsonLine o;
        o.add("baud", std::to_string(settings.baud))
            .add("mass_erase", settings.massErase)
            .add("program", settings.program)
            .add("verify", settings.verify)
            .add("run", options.run)
            .add("repeat", options.repeat)
            .add("count", options.count)
            .add("reset", std::string(resetPlan.line == ResetLine::none  ? "none"
                                      : resetPlan.line == ResetLine::dtr ? "dtr"
                                                                         : "rts"))
            .add("reset_ms", static_cast<int>(resetPlan.pulse.count()))
            .add("reset_invert", resetPlan.invert)
            .addSeconds("timeout", options.timeoutSeconds);
        optionsJson = o.text();
    }
    const auto recordBoard = [&](const std::string& port, const BoardRecord& r) -> bool {
        const int signal = interruptSignal.load();
        const int exit = r.result == PortResult::interrupted
                             ? exitSignalBase + (signal > 0 ? signal : SIGINT)
                             : exitStatusOf(r.result);
        const std::uint64_t bytes = r.summary.bytesWritten;
        if (options.repeat) {
            const std::string line = escapeMessageText(port) + ": board " +
                                     std::to_string(r.board) + ": " + describeResult(r.result) +
                                     ", " + std::to_string(bytes) + " bytes, " +
                                     secondsText(r.seconds) + " s";
            options.json ? console.plainErrorLine(line) : console.plainLine(line);
        }
        if (!options.json && !traceLog.isOpen()) {
            return true;
        }
        std::string sha;
        std::uint64_t size = 0;
        digests.get(sha, size);
        if (options.json) {
            JsonLine event;
            event.add("port", port)
                .add("event", "result")
                .add("board", r.board)
                .add("result", resultWord(r.result))
                .add("exit", exit)
                .add("bytes", bytes)
                .addSeconds("seconds", r.seconds)
                .add("retries", r.summary.retries)
                .add("file", absoluteFile)
                .add("file_sha256", sha);
            console.jsonLine(event.text());
        }
        if (!traceLog.isOpen() || logFailed.load()) {
            return !logFailed.load();
        }
        JsonLine entry;
        entry.add("time", utcTimestamp())
            .add("host", host)
            .add("port", port)
            .add("board", r.board)
            .add("file", absoluteFile)
            .add("file_sha256", sha)
            .add("file_size", size)
            .addJson("options", optionsJson)
            .add("result", resultWord(r.result))
            .add("exit", exit)
            .add("bytes", bytes)
            .addSeconds("seconds", r.seconds)
            .add("retries", r.summary.retries);
        if (std::string error; !traceLog.append(entry.text(), error)) {
            lineGate.markRecordLost();
            if (!logFailed.exchange(true)) {
                console.plainErrorLine(std::string(programName) + ": " +
                                       escapeMessageText("cannot write the log: " + error) +
                                       (options.repeat ? "; no further board" : ""));
            }
            return false;
        }
        return true;
    };
    sessionOptions.onBoard = recordBoard;
    std::vector<std::unique_ptr<PortSession>> sessions;
    for (const std::string& port : ports) {
        sessions.push_back(std::make_unique<PortSession>(port, settings, sessionOptions, console,
                                                         [&waker] { waker.wake(); }));
    }
    for (auto& session : sessions) {
        session->start();
    }

    bool interrupted = false;
    bool cutShort = false; // interrupted in the middle of a board
    bool inputOpen = true; // standard input, where the operator's Enter comes from
    std::vector<bool> prompted(sessions.size(), false);
    std::string typed;
    for (;;) {
        if (interruptSignal.load() != 0) {
            interrupted = true;
            for (auto& session : sessions) {
                cutShort = cutShort || session->inBoard();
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
        // A line with a reset: the next board starts when the operator presses Enter.
        bool waitingForGo = false;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const bool wants = sessions[i]->wantsGo();
            if (wants && !inputOpen) {
                sessions[i]->endLine();
                continue;
            }
            if (wants && !prompted[i] && inputOpen) {
                // A line counts only when typed while a prompt shows: what came before it
                // (a second quick Enter) must not start the next board.
                std::size_t dropped = 0;
                inputOpen = discardTypeAhead(typed, dropped);
                if (dropped > 0 && isTerminal(stdin)) {
                    console.plainErrorLine(
                        std::string(programName) + ": ignored " + std::to_string(dropped) +
                        (dropped == 1 ? " line" : " lines") + " typed before the prompt");
                }
            }
            if (wants && !prompted[i] && inputOpen) {
                console.plainErrorLine(std::string(programName) + ": " +
                                       escapeMessageText(sessions[i]->portName()) + ": board " +
                                       std::to_string(sessions[i]->board()) +
                                       ": connect it and press Enter (Ctrl-D: no more boards)");
            }
            prompted[i] = wants;
            waitingForGo = waitingForGo || wants;
        }
        if (!waitingForGo) {
            waker.waitFor(pollInterval);
            continue;
        }
        char chunk[256];
        const long n = readOperatorInput(chunk, sizeof chunk, pollInterval);
        if (n <= 0) {
            inputOpen = n == 0;
            continue;
        }
        typed.append(chunk, static_cast<std::size_t>(n));
        if (typed.find('\n') != std::string::npos) {
            typed.clear();
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                if (sessions[i]->wantsGo()) {
                    sessions[i]->go();
                    prompted[i] = false;
                }
            }
        }
    }
    console.finishBars();

    if (interrupted) {
        say(err, "interrupted; every port was stopped");
    }
    // As the shell reports a program that a signal ended: 128 + its number.
    const int interruptedStatus = exitSignalBase + interruptSignal.load();
    int status = exitOk;
    for (const auto& session : sessions) {
        // A session on its own has one board, recorded now; a line records each as it ends,
        // and the one an interruption cut short here.
        if (!options.repeat ||
            (session->result() == PortResult::interrupted && session->inBoard())) {
            BoardRecord record;
            record.board = session->board();
            record.result = session->result();
            record.summary = session->summary();
            record.seconds = session->seconds();
            recordBoard(session->portName(), record);
        }
        const PortResult result = session->result();
        status = std::max(status, result == PortResult::interrupted ? interruptedStatus
                                                                    : exitStatusOf(result));
    }
    if (options.repeat) {
        printLineTable(console, sessions, named, options.json);
    } else if (sessions.size() > 1) {
        printTable(console, sessions, named, options.json);
    }
    // The workers end here, before the console and the waker they report to.
    sessions.clear();
    if (logFailed.load()) {
        status = std::max(status, exitLog);
    }
    // The file pinned for the line changed: 4, as a file refused at the start.
    status = std::max(status, lineGate.exitStatus());
    if (interrupted && (cutShort || !options.repeat)) {
        return interruptedStatus;
    }
    return status;
}

} // namespace sorbel::cli
