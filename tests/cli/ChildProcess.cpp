// A bounded run of a child program with its output captured.
#include "ChildProcess.h"
#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// This is the process's own environment, which runChild copies into the child's with the extra
// entries applied.
extern char** environ;

namespace sorbel::cli::test {

namespace {

// Owns one descriptor and closes it on destruction or reset, so an early return in runChild leaks
// nothing. Copying is deleted so that each descriptor is closed once. The helpers below assign fd
// directly.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

// Both ends are close-on-exec, so the child gets them only through the dup2 actions onto 0, 1 and
// 2. Without this, a child could hold a write end and keep the reader from ever seeing end of
// file.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
    return true;
}

// Returns the pseudo-terminal's master and slave. The slave gets a window of the given columns and
// 40 rows, so the program sees a terminal of that width. A failure partway leaves whatever was
// opened to the Fd destructors.
bool makeTerminal(Fd& master, Fd& slave, unsigned short columns) {
    master.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master.fd < 0 || ::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) {
        return false;
    }
    char name[128];
    if (::ptsname_r(master.fd, name, sizeof name) != 0) {
        return false;
    }
    slave.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave.fd < 0) {
        return false;
    }
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 40;
    ::ioctl(slave.fd, TIOCSWINSZ, &size);
    // No translation of "\n" into "\r\n": the test reads what the program wrote.
    termios mode{};
    if (::tcgetattr(slave.fd, &mode) == 0) {
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(slave.fd, TCSANOW, &mode);
    }
    return true;
}

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    // Reads until the non-blocking descriptor has nothing left, which gives EAGAIN, and retries on
    // EINTR.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return true;
        }
        return false; // 0: end of file; EIO: the terminal's last writer has gone
    }
}

} // namespace

ChildResult runChild(const ChildOptions& options) {
    ChildResult result;
    Fd outRead, outWrite, errRead, errWrite;
    if (!makePipe(outRead, outWrite)) {
        return result;
    }
    // For a terminal standard error, the parent reads the master and the child writes the slave,
    // so errRead holds the master.
    const bool madeErr = options.stderrIsTerminal
                             ? makeTerminal(errRead, errWrite, options.terminalColumns)
                             : makePipe(errRead, errWrite);
    if (!madeErr) {
        return result;
    }
    Fd inRead, inWrite;
    if (options.input) {
        // For standard input the roles swap: the parent writes the master (inWrite) and the child
        // reads the slave (inRead).
        const bool madeIn = options.stdinIsTerminal
                                ? makeTerminal(inWrite, inRead, options.terminalColumns)
                                : makePipe(inRead, inWrite);
        if (!madeIn) {
            return result;
        }
        termios mode{};
        // Echo is turned off so that the bytes written to standard input are not echoed back by
        // the terminal.
        if (options.stdinIsTerminal && ::tcgetattr(inRead.fd, &mode) == 0) {
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(inRead.fd, TCSANOW, &mode);
        }
    }
    using Output = ChildOptions::Output;
    // The pipe is shrunk to one page and filled with non-blocking writes until it refuses, so the
    // child's writes to standard output find it full. It is never read, because outOpen is false
    // for every stdoutTo except captured.
    if (options.stdoutTo == Output::fullPipe) {
        ::fcntl(outWrite.fd, F_SETPIPE_SZ, 4096);
        ::fcntl(outWrite.fd, F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        while (::write(outWrite.fd, filler.data(), filler.size()) > 0) {
        }
        // The program's standard output is blocking, as a shell gives it.
        ::fcntl(outWrite.fd, F_SETFL, 0);
    }
    if (options.stdoutTo == Output::closedPipe) {
        // With the read end closed before the spawn, the child's writes meet a pipe that has no
        // reader, and SIGPIPE is at its default below.
        outRead.reset();
    }
    ::fcntl(outRead.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(errRead.fd, F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With closeStandardStreams, the child starts with 0, 1 and 2 closed. Otherwise standard input
    // is the input end or /dev/null, standard output appends to the file or goes to the pipe, and
    // standard error goes to its pipe or terminal.
    if (options.closeStandardStreams) {
        for (const int fd : {0, 1, 2}) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
    } else {
        if (options.input) {
            posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (options.stdoutTo == Output::file) {
            posix_spawn_file_actions_addopen(&actions, 1, options.stdoutFile.c_str(),
                                             O_WRONLY | O_APPEND | O_CREAT, 0644);
        } else {
            posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
        }
        posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
    }
    // The child's signals start at their defaults, whatever the test process changed.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, s);
    }
    sigset_t none;
    sigemptyset(&none);
    // SETSIGDEF resets the four listed signals to their default action, and SETSIGMASK leaves no
    // signal blocked in the child.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // argv[0] is the program path itself.
    std::vector<std::string> argumentTexts{options.program};
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argumentTexts) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Ours, but for the names that the extra entries set: those the extra entries replace.
    std::vector<std::string> environmentTexts;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // The name keeps its "=", so PATH= does not match an extra such as PATHEXT=. An entry with
        // no "=" gets an empty name, because npos + 1 wraps to 0; every extra starts with an empty
        // name, so such an entry is dropped whenever there are extras.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(options.extraEnvironment.begin(), options.extraEnvironment.end(),
                         [&](const std::string& extra) { return extra.starts_with(name); })) {
            environmentTexts.push_back(entry);
        }
    }
    environmentTexts.insert(environmentTexts.end(), options.extraEnvironment.begin(),
                            options.extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& e : environmentTexts) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, options.program.c_str(), &actions, &attributes,
                                      argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        result.err = std::string("spawn failed: ") + std::strerror(spawned);
        return result;
    }
    // The parent's copies of the child's ends are closed, so end of file on a pipe comes once the
    // child and its descendants close theirs.
    outWrite.reset();
    errWrite.reset();
    inRead.reset();

    // The loop runs until the child has exited and every watched stream has ended, waiting at most
    // 20 ms per pass. At the deadline, a child still running is killed and reaped, and whatever
    // output was read is kept.
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    bool outOpen = options.stdoutTo == Output::captured;
    std::chrono::steady_clock::time_point signalled{};
    bool errOpen = true;
    bool exited = false;
    int status = 0;
    while (!exited || outOpen || errOpen) {
        pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}};
        if (!outOpen) {
            fds[0].fd = -1;
        }
        if (!errOpen) {
            fds[1].fd = -1;
        }
        ::poll(fds, 2, 20);
        if (outOpen) {
            outOpen = drain(outRead.fd, result.out);
        }
        if (errOpen) {
            errOpen = drain(errRead.fd, result.err);
        }
        if (options.input && inWrite.fd >= 0 && !exited) {
            // input is consulted after each pass with the output so far. nullopt closes standard
            // input; an empty string writes nothing this pass.
            const std::optional<std::string> bytes = options.input(result.out, result.err);
            if (!bytes) {
                inWrite.reset();
            } else if (!bytes->empty()) {
                [[maybe_unused]] const ssize_t n =
                    ::write(inWrite.fd, bytes->data(), bytes->size());
            }
        }
        // The signal is sent at most once, the first time signalWhen returns true; afterSignal
        // later measures from then until the exit is seen.
        if (options.signalWhen && !result.signalSent && !exited &&
            options.signalWhen(result.out, result.err)) {
            ::kill(pid, options.signal);
            result.signalSent = true;
            signalled = std::chrono::steady_clock::now();
        }
        // The child is reaped without blocking, and status is kept for the end.
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            if (result.signalSent) {
                result.afterSignal = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - signalled);
            }
            // A terminal stays readable until drained; one more pass takes the rest.
            if (options.stderrIsTerminal) {
                drain(errRead.fd, result.err);
                errOpen = false;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            if (!exited) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                exited = true;
            }
            break;
        }
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child ended by a signal reports 128 plus the signal number, as shells do; the SIGKILL
        // at the deadline, signal 9, gives 137.
        result.exitStatus = 128 + WTERMSIG(status);
    }
    return result;
}

// Splits on "\n" and drops it. A trailing newline adds no empty line, but empty lines inside the
// text are kept: "a\n\nb\n" gives "a", "", "b". Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace sorbel::cli::test
