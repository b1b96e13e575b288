// The serial port over a pseudo-terminal pair: the test holds the master and plays the
// target; the port opens the slave.
#include "../ports/FakeMachine.h"
#include "LineSpeedProbe.h"
#include "PtyPair.h"
#include "serial/SerialPort.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace sorbel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous allowance over a time-out for a loaded machine.
constexpr auto lateness = 3000ms;
// How long a test waits for another process or thread before it gives up.
constexpr auto patience = 10s;

// Measures f on the steady clock and truncates to whole milliseconds, so a wait of 232.9 ms counts
// as 232; the time-out checks below compare with ≥ and <, so truncation can only make a wait look
// shorter, never longer.
template <class F> std::chrono::milliseconds timed(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Runs child in a forked process; its exit code, or -1 when it did not end within patience
// (it is then killed).
int runInChild(const std::function<int()>& child) {
    // The child runs the callable and leaves through _exit, which skips atexit handlers and stdio
    // flushing, so the copied GoogleTest state and buffered output are not run or written a second
    // time.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(child());
    }
    // A failed fork gives -1, the same as a hang or a crash; callers only compare the result with
    // 0.
    if (pid < 0) {
        return -1;
    }
    const auto deadline = Clock::now() + patience;
    int status = 0;
    // Polls with WNOHANG every 5 ms instead of waiting outright, so a child stuck in an open or a
    // read cannot hold the test run past patience; after SIGKILL the blocking waitpid reaps it, so
    // no zombie is left.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    // A child that ended by a signal, not by exiting, also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads one byte from fd within patience; false when none came.
bool readWithin(int fd, char& c) {
    // poll gets patience in milliseconds (10000); a hung-up pipe also makes poll return 1, but
    // read then returns 0, so a writer that closed without writing gives false at once instead of
    // after the full wait.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) == 1 &&
           ::read(fd, &c, 1) == 1;
}

// Each test gets a fresh pseudo-terminal pair, a sink that records what the port reports, and a
// port; the sink is attached before any open so that every message lands in it.
class SerialLine : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty slave path means the pair could not be made; every test needs it, so none goes
        // on.
        ASSERT_FALSE(pty.slavePath().empty());
        port.setMessageSink(&sink);
    }
    int openPort(long baud = 115200) { return port.open(pty.slavePath(), baud); }

    test::PtyPair pty;
    test::RecordingSink sink;
    SerialPort port;
};

TEST_F(SerialLine, OpenSetsRawEightNOneAndCloseRestoresTheLine) {
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.master(), &before), 0); // the slave's settings
    // A pseudo-terminal has no serial settings, so the low-latency request is refused: the
    // port goes on without a word.
    serial_struct info{};
    ASSERT_NE(::ioctl(pty.observer(), TIOCGSERIAL, &info), 0);
    // open and isOpen report success as 1 and failure as 0.
    ASSERT_EQ(openPort(9600), 1);
    EXPECT_EQ(port.isOpen(), 1);

    termios line{};
    ASSERT_EQ(::tcgetattr(pty.master(), &line), 0);
    EXPECT_EQ(::cfgetospeed(&line), B9600);
    // Eight data bits.
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity, one stop bit and no hardware flow control.
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // The receiver is on and the modem control lines are ignored.
    EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // No XON/XOFF flow control, CR-to-NL mapping, stripping of bit 7 or parity checking, so bytes
    // such as 0x0D, 0x11 and 0x13 arrive as sent.
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK), 0u);
    // No line editing, echo, signal characters or extended input processing: reads get bytes as
    // they come, not whole lines.
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);

    // Each of the four flag words must equal what was read before the open, and the empty sink
    // shows that the refused serial ioctl produced no message.
    EXPECT_EQ(port.close(), 1);
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.master(), &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(SerialLine, RatesWithAndWithoutATermiosConstantReachTheLine) {
    struct Case {
        const char* text;
        unsigned long baud;
    };
    // 12345 and 250000 have no B-constant in termios; lineSpeed gives the master's rate in baud,
    // so they are checked like the standard rates.
    const Case cases[] = {
        {"9600", 9600}, {"115200", 115200}, {"300", 300}, {"12345", 12345}, {"250000", 250000},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(openPort(static_cast<long>(c.baud)), 1) << c.text;
        EXPECT_EQ(lineSpeed(pty.master()), c.baud) << c.text;
        // baudRate returns the rate exactly as requested.
        EXPECT_EQ(port.baudRate(), static_cast<long>(c.baud)) << c.text;
        EXPECT_EQ(port.close(), 1);
    }
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(SerialLine, RateThatIsNotPositiveIsRefusedBeforeTheLineIsTouched) {
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.master(), &before), 0);
    // Zero, a plausible rate made negative, and -1.
    const long rates[] = {0, -9600, -1};
    for (const long rate : rates) {
        sink.messages.clear();
        EXPECT_EQ(openPort(rate), 0) << rate;
        EXPECT_EQ(port.isOpen(), 0);
        ASSERT_EQ(sink.messages.size(), 1u) << rate;
        // The refusal comes under the time-out heading, and its text names the rate followed by a
        // space, e.g. "baud rate -9600 ".
        EXPECT_EQ(sink.firstLine(), "Unable to set the time-out parameters");
        EXPECT_NE(sink.messages[0].find("baud rate " + std::to_string(rate) + " "),
                  std::string::npos)
            << sink.messages[0];
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.master(), &after), 0);
    // The local and control flags are unchanged, so the refusal came before the line was
    // configured.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST_F(SerialLine, UnusablePortsAreRefusedNamingThePortAndTheCause) {
    // mkstemp replaces the X's with a unique suffix and creates a regular file; only its name is
    // needed, so the descriptor is closed at once.
    char regular[] = "/tmp/sorbel-serial-test-XXXXXX";
    int file = ::mkstemp(regular);
    ASSERT_GE(file, 0);
    ::close(file);

    struct Case {
        std::string name;
        std::string reason; // a part of the second line
    };
    // Names holding control bytes are quoted with each such byte as \xNN (newline as \x0A, escape
    // as \x1B); a name without a slash is tried under /dev and both forms are shown; a trailing
    // space makes the name appear quoted.
    const Case cases[] = {
        {"", "Port setting is empty"},
        {"COM1\n", "\"COM1\\x0A\""},
        {"tty\x1b[2J", "\"tty\\x1B[2J\""},
        {"/dev/sorbel-no-such-port", "/dev/sorbel-no-such-port: No such file or directory"},
        {"sorbel-no-such-port", "sorbel-no-such-port (/dev/sorbel-no-such-port): No such file"},
        {"COM1 ", "\"COM1 \" (/dev/COM1 ): No such file"},
        {regular, std::string(regular) + " is not a serial port"},
        {"/tmp", "/tmp: Is a directory"},
    };
    for (const auto& c : cases) {
        // Cleared per case so that each refusal can be counted as exactly one message.
        sink.messages.clear();
        EXPECT_EQ(port.open(c.name, 9600), 0) << c.name;
        EXPECT_EQ(port.isOpen(), 0);
        ASSERT_EQ(sink.messages.size(), 1u) << c.name;
        EXPECT_EQ(sink.firstLine(), "Communication Port Error.");
        EXPECT_NE(sink.messages[0].find(c.reason), std::string::npos) << sink.messages[0];
    }
    ::unlink(regular);

    // A failed open holds nothing: the port opens as soon as the name is right.
    EXPECT_EQ(openPort(), 1);
}

TEST_F(SerialLine, AbsentPortListsThePortsThatAreThere) {
    test::FakeMachine machine;
    // The fake machine's roots replace the real system's for port discovery.
    port.setDiscoveryRoots(machine.roots());
    EXPECT_EQ(port.open("/dev/sorbel-no-such-port", 9600), 0);
    machine.addUsbPort("ttyUSB0", "ftdi_sio", "1-1", {"0403", "6001", "FTDI", "FT232R", {}}, true);
    machine.addUsbPort("ttyACM1", "cdc_acm", "1-2", {"2e8a", "000a", {}, {}, {}}, false);
    EXPECT_EQ(port.open("sorbel-no-such-port", 9600), 0);
    ASSERT_EQ(sink.messages.size(), 2u);
    // Before any port is added the list is empty; afterwards ttyACM1 comes first though it was
    // added second, and each entry shows the vendor and product text when given, otherwise the
    // driver name.
    EXPECT_EQ(sink.messages[0], "Communication Port Error.\n/dev/sorbel-no-such-port: No such file "
                                "or directory: the port is absent. No serial ports were found.");
    EXPECT_EQ(sink.messages[1],
              "Communication Port Error.\nsorbel-no-such-port (/dev/sorbel-no-such-port): No "
              "such file or directory: the port is absent. Serial ports found: " +
                  machine.devPath("ttyACM1") + " (cdc_acm), " + machine.devPath("ttyUSB0") +
                  " (FTDI FT232R).");
}

// Root opens every device, so the test drops to an unprivileged user in a child process.
TEST_F(SerialLine, PermissionDeniedNamesAJoinableGroupOrAsksForAnAdministrator) {
    // Only root can drop to another user, so the test is skipped for anyone else.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to become a user the device refuses";
    }
    const std::string path = pty.slavePath();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // With mode 0660 only the owner and the group may open the device.
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0); // group may, others may not
    const group* owner = ::getgrgid(info.st_gid);
    const std::string name = owner != nullptr ? owner->gr_name : std::to_string(info.st_gid);
    const passwd* user = ::getpwuid(info.st_uid);
    const std::string ownerName = user != nullptr ? user->pw_name : std::to_string(info.st_uid);
    // Any id other than the device's group; the child takes it as both user and group, so group
    // access cannot let it in.
    const gid_t nobody = info.st_gid == 65534 ? 65533 : 65534;
    int child = runInChild([&] {
        // Supplementary groups are dropped first, since they would otherwise keep root's
        // memberships; setgroups and setgid come before setuid because they need the privilege
        // that setuid gives up.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            return 3;
        }
        SerialPort theirs;
        test::RecordingSink theirSink;
        theirs.setMessageSink(&theirSink);
        // The open must fail and leave exactly one message; anything else exits with 1.
        if (theirs.open(path, 9600) != 0 || theirSink.messages.size() != 1) {
            return 1;
        }
        // A group a user can join is named; root's group (a container's pseudo-terminals)
        // or one without a name is not: an administrator must help.
        const std::string expected =
            info.st_gid != 0 && owner != nullptr
                ? "Communication Port Error.\n" + path +
                      ": Permission denied: the device belongs to group " + name +
                      ", which the user is not in; join it with: sudo usermod -aG " + name +
                      " $USER, then log out and in again"
                : "Communication Port Error.\n" + path +
                      ": Permission denied: ask an administrator for access to " + path +
                      " (owner " + ownerName + ", mode 0660)";
        // The whole message is compared, so any change in wording shows up as exit code 2.
        return theirSink.messages[0] == expected ? 0 : 2;
    });
    EXPECT_EQ(child, 0) << "1: opened or no single message, 2: other text, 3: setuid failed";
    EXPECT_EQ(openPort(), 1); // root still opens it
}

TEST_F(SerialLine, SecondOpenIsSilentAndKeepsTheFirstSettings) {
    ASSERT_EQ(openPort(9600), 1);
    // A second open on an open port returns 0 without a message, whatever the rate or name.
    EXPECT_EQ(openPort(115200), 0);
    EXPECT_EQ(port.open("/dev/sorbel-no-such-port", 115200), 0);
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(port.isOpen(), 1);
    EXPECT_EQ(port.baudRate(), 9600);
    EXPECT_EQ(lineSpeed(pty.master()), 9600u);

    pty.send("ok");
    // Waits until both bytes are pending on the slave so that the read does not race the send.
    ASSERT_TRUE(pty.waitInput(2));
    // Three zeroed bytes: the two read bytes plus the terminator that read appends.
    std::array<char, 3> buffer{};
    std::uint32_t got = 0;
    EXPECT_EQ(port.read(buffer.data(), 2, got), 1);
    EXPECT_EQ(std::string(buffer.data()), "ok");

    // The new rate takes effect at the next open.
    ASSERT_EQ(port.close(), 1);
    ASSERT_EQ(openPort(115200), 1);
    EXPECT_EQ(lineSpeed(pty.master()), 115200u);
}

TEST_F(SerialLine, CloseReportsWhetherAnOpenPortWasClosed) {
    // Closing a port that is not open returns 0 and reports nothing.
    EXPECT_EQ(port.close(), 0); // never opened
    ASSERT_EQ(openPort(), 1);
    EXPECT_EQ(port.close(), 1);
    EXPECT_EQ(port.isOpen(), 0);
    EXPECT_EQ(port.close(), 0); // already closed
    EXPECT_TRUE(sink.messages.empty());

    // Closed means released: another port object can have the line now.
    SerialPort other;
    // A new object with no sink attached opens the line, so close released whatever kept others
    // out.
    EXPECT_EQ(other.open(pty.slavePath(), 9600), 1);
}

TEST_F(SerialLine, PortIsExclusiveWithinTheProcessAndAcrossProcesses) {
    ASSERT_EQ(openPort(), 1);

    SerialPort second;
    test::RecordingSink secondSink;
    second.setMessageSink(&secondSink);
    // A second object in the same process is refused with one message saying the port is in use.
    EXPECT_EQ(second.open(pty.slavePath(), 9600), 0);
    ASSERT_EQ(secondSink.messages.size(), 1u);
    EXPECT_EQ(secondSink.firstLine(), "Communication Port Error.");
    EXPECT_NE(secondSink.messages[0].find("is in use by another program"), std::string::npos)
        << secondSink.messages[0];
    EXPECT_EQ(second.isOpen(), 0);

    // Another program gets the same answer.
    const std::string path = pty.slavePath();
    // The forked child makes its own attempt; its verdict comes back as the exit code.
    int child = runInChild([&path] {
        SerialPort theirs;
        test::RecordingSink theirSink;
        theirs.setMessageSink(&theirSink);
        bool refused = theirs.open(path, 9600) == 0 && theirSink.messages.size() == 1 &&
                       theirSink.firstLine() == "Communication Port Error.";
        return refused ? 0 : 1;
    });
    EXPECT_EQ(child, 0);

    // Neither attempt disturbed the port that holds the line, nor its exclusivity.
    EXPECT_EQ(port.isOpen(), 1);
    int exclusive = -1;
    // TIOCGEXCL reads the terminal's exclusive-use flag through the observer descriptor: 1 while
    // the port holds the line.
    ASSERT_EQ(::ioctl(pty.observer(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    const std::uint8_t wake = 0x08;
    // A one-byte write still reaches the master, so the refused attempts left the line working.
    EXPECT_EQ(port.write(&wake, 1), 1u);
    EXPECT_EQ(pty.receive(1), "\x08");

    // Closing gives the line back to everyone.
    EXPECT_EQ(port.close(), 1);
    ASSERT_EQ(::ioctl(pty.observer(), TIOCGEXCL, &exclusive), 0);
    // After close the flag is 0 again.
    EXPECT_EQ(exclusive, 0);
}

TEST_F(SerialLine, LineHeldByAnotherProgramIsRefusedUntilItLetsGo) {
    int locked[2];
    int release[2];
    // The child writes to locked once it holds the lock; release keeps it holding until the parent
    // closes its write end.
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string path = pty.slavePath();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(locked[0]);
        ::close(release[1]);
        // O_NOCTTY keeps the slave from becoming the child's controlling terminal; O_NONBLOCK
        // keeps the open from waiting.
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // A lock the child cannot take ends it with 1 before it writes, which the parent reads as
        // "not locked".
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::_exit(1);
        }
        char c = 'L';
        // The byte is written only after the lock is held, so the parent tests while the lock is
        // certainly in place.
        if (::write(locked[1], &c, 1) != 1) {
            ::_exit(1);
        }
        // Closing release[1] in the parent hangs up this end; poll returns, the child exits, and
        // its descriptor and lock go with it.
        pollfd p{release[0], POLLIN, 0};
        ::poll(&p, 1, 10000); // until the parent closes its end, or 10 s
        ::_exit(0);
    }
    // The parent closes its copies of the unused ends; without closing locked[1], a child that
    // died without writing would leave readWithin waiting the full patience.
    ASSERT_GT(pid, 0);
    ::close(locked[1]);
    ::close(release[0]);

    char c = 0;
    bool childLocked = readWithin(locked[0], c);
    // The checks run only when the child locked, but the cleanup below always runs before the
    // assertion, so the child is never left waiting.
    if (childLocked) {
        EXPECT_EQ(openPort(), 0);
        ASSERT_EQ(sink.messages.size(), 1u);
        EXPECT_EQ(sink.firstLine(), "Communication Port Error.");
        EXPECT_NE(sink.messages[0].find(path + " is in use by another program"), std::string::npos)
            << sink.messages[0];
    }
    ::close(release[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(locked[0]);
    ASSERT_TRUE(childLocked) << "the child could not lock the line";
    EXPECT_EQ(openPort(), 1);
}

TEST_F(SerialLine, BytesPassUnchangedBothWays) {
    // NUL, ^C, ^D, LF, CR, XON, XOFF, ^Z, DEL and high bytes: each is one a cooked terminal would
    // act on.
    const std::string bytes{'\x00', '\x03', '\x04', '\x0A', '\x0D', '\x11',
                            '\x13', '\x1A', '\x7F', '\x80', '\xFF', '\x08'};
    ASSERT_EQ(openPort(), 1);

    EXPECT_EQ(port.write(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         static_cast<std::uint32_t>(bytes.size())),
              bytes.size());
    EXPECT_EQ(pty.receive(bytes.size()), bytes);

    pty.send(bytes);
    ASSERT_TRUE(pty.waitInput(bytes.size()));
    // Thirteen bytes: the twelve read plus the terminator.
    std::array<char, 13> buffer{};
    std::uint32_t got = 0;
    EXPECT_EQ(port.read(buffer.data(), 12, got), 1);
    // Built with the count, since the leading NUL would end a C string at once.
    EXPECT_EQ(std::string(buffer.data(), got), bytes);
}

TEST_F(SerialLine, ReadTerminatesWhatArrivedAndLeavesTheBufferAloneWhenNothingDid) {
    ASSERT_EQ(openPort(), 1);
    std::array<char, 32> buffer{};
    // Starts at 99 to show that read sets it to 0.
    std::uint32_t got = 99;

    buffer.fill('x');
    buffer[0] = 'Q';
    // With nothing on the line, read still succeeds (1) with got 0, and writes nothing into the
    // buffer, not even a terminator.
    EXPECT_EQ(port.read(buffer.data(), 24, got), 1);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buffer[0], 'Q');
    EXPECT_EQ(std::string(buffer.data() + 1, 31), std::string(31, 'x'));

    buffer.fill('x');
    pty.send("hello");
    ASSERT_TRUE(pty.waitInput(5));
    EXPECT_EQ(port.read(buffer.data(), 24, got), 1);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buffer.data()), "hello");
    // Only got + 1 bytes are written: the text and its terminator at [5].
    EXPECT_EQ(buffer[6], 'x');

    buffer.fill('x');
    // 25 bytes are sent; a read of 24 takes 24 and writes its terminator at [24], so the buffer
    // must hold at least 25; the last 'e' stays queued.
    pty.send("QZKV5160  V3Y and 11 more");
    ASSERT_TRUE(pty.waitInput(24));
    EXPECT_EQ(port.read(buffer.data(), 24, got), 1);
    EXPECT_EQ(got, 24u);
    EXPECT_EQ(std::string(buffer.data()), "QZKV5160  V3Y and 11 mor");
    EXPECT_TRUE(sink.messages.empty());
}

// readSome takes the first byte with everything that arrived with it, up to its limit, in one
// call: a count below the limit tells that nothing more was there. Nothing arrived: 0.
TEST_F(SerialLine, ReadSomeTakesWhatArrivedWithTheFirstByte) {
    ASSERT_EQ(openPort(), 1);
    std::array<std::uint8_t, 4> buffer{};
    // No input: 0 at once.
    EXPECT_EQ(port.readSome(buffer.data(), 4), 0u);

    pty.send("\x06");
    ASSERT_TRUE(pty.waitInput(1));
    EXPECT_EQ(port.readSome(buffer.data(), 4), 1u);
    EXPECT_EQ(buffer[0], 0x06);

    pty.send("abcdef");
    ASSERT_TRUE(pty.waitInput(6));
    // Six bytes are queued and the limit is 4: four now, the other two on the next call.
    EXPECT_EQ(port.readSome(buffer.data(), 4), 4u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcd");
    EXPECT_EQ(port.readSome(buffer.data(), 4), 2u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "ef");
    EXPECT_TRUE(sink.messages.empty());
}

// A silent line: the call ends no earlier than the time-out and not much later.
TEST_F(SerialLine, SilentLineTimesOutAfterTheRateBasedLimit) {
    struct Case {
        long baud;
        bool single; // readByte instead of read(24)
        long limit;  // ms
    };
    // Limits from readTimeout: 24 bytes at 9600 is 233 ms and at 115200 is 42 ms; 1 byte is 210
    // and 19.
    const Case cases[] = {
        {9600, false, 233},
        {115200, false, 42},
        {9600, true, 210},
        {115200, true, 19},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(openPort(c.baud), 1);
        std::array<char, 25> buffer{};
        std::uint32_t got = 0;
        // Preset so that a timed-out readByte can be seen to leave it alone.
        std::uint8_t byte = 0x5A;
        int result = -1;
        auto elapsed = timed(
            [&] { result = c.single ? port.readByte(byte) : port.read(buffer.data(), 24, got); });
        // A silent read still succeeds (1) with got 0; a silent readByte fails (0).
        EXPECT_EQ(result, c.single ? 0 : 1) << c.baud;
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(byte, 0x5A);
        EXPECT_GE(elapsed.count(), c.limit) << c.baud << (c.single ? " readByte" : " read");
        // The wait must reach the full limit and end within 3000 ms of it.
        EXPECT_LT(elapsed, std::chrono::milliseconds(c.limit) + lateness) << c.baud;
        EXPECT_EQ(port.close(), 1);
    }
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(SerialLine, PurgeDropsQueuedInputOnlyWhenAsked) {
    struct Case {
        unsigned flags;
        const char* expected;
    };
    // Every case with an input flag drops "abc" so that only Z is read; output flags alone, or
    // none, keep it.
    const Case cases[] = {
        {purgeAll, "Z"},     {purgeRxClear, "Z"},
        {purgeRxAbort, "Z"}, {purgeTxAbort | purgeTxClear, "abcZ"},
        {0, "abcZ"},
    };
    ASSERT_EQ(openPort(), 1);
    for (const auto& c : cases) {
        pty.send("abc");
        ASSERT_TRUE(pty.waitInput(3));
        port.purge(c.flags);
        pty.send("Z");
        // Waits for 1 or 4 pending bytes; a kept "abc" is read with Z, so the next case starts
        // with an empty queue.
        ASSERT_TRUE(pty.waitInput(std::strlen(c.expected)));
        std::array<char, 5> buffer{};
        std::uint32_t got = 0;
        EXPECT_EQ(port.read(buffer.data(), 4, got), 1);
        EXPECT_EQ(std::string(buffer.data(), got), c.expected) << "flags " << c.flags;
    }
}

TEST_F(SerialLine, HungUpLineFailsTheReadAtOnce) {
    // At 300 baud the wait would be long, so an early end shows that the hang-up, not the
    // time-out, ended the read.
    ASSERT_EQ(openPort(300), 1); // a 24-byte read would wait 6835 ms
    pty.closeMaster();
    std::array<char, 25> buffer{};
    std::uint32_t got = 0;
    int result = -1;
    auto elapsed = timed([&] { result = port.read(buffer.data(), 24, got); });
    EXPECT_EQ(result, 0);
    EXPECT_LT(elapsed, SerialPort::readTimeout(24, 300));
    EXPECT_TRUE(port.hungUp());
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.firstLine(), "Reading of serial communication has problem.");

    // Every later read says so again, at once; writes fail; the port still closes.
    EXPECT_EQ(port.read(buffer.data(), 24, got), 0);
    // Each failing read adds another message.
    EXPECT_EQ(sink.messages.size(), 2u);
    const std::uint8_t wake = 0x08;
    // A write on a hung-up line reports no bytes.
    EXPECT_EQ(port.write(&wake, 1), 0u);
    EXPECT_EQ(port.close(), 1);
}

TEST_F(SerialLine, HungUpLineIsReportedOnceBySingleByteReads) {
    ASSERT_EQ(openPort(300), 1);
    pty.closeMaster();
    std::uint8_t byte = 0x5A;
    auto elapsed = timed([&] {
        for (int i = 0; i < 3; ++i) {
            // Three failing calls produce one message between them, unlike read, which reports
            // every time.
            EXPECT_EQ(port.readByte(byte), 0);
        }
    });
    EXPECT_LT(elapsed, SerialPort::readTimeout(1, 300));
    EXPECT_EQ(byte, 0x5A);
    EXPECT_TRUE(port.hungUp());
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.firstLine(), "Reading of serial communication has problem.");
}

TEST_F(SerialLine, AbortWakesABlockedReadAndSilencesThePortUntilTheNextOpen) {
    ASSERT_EQ(openPort(300), 1);
    int result = -1;
    std::chrono::milliseconds elapsed{};
    std::thread reader([&] {
        std::array<char, 25> buffer{};
        std::uint32_t got = 0;
        elapsed = timed([&] { result = port.read(buffer.data(), 24, got); });
    });
    std::this_thread::sleep_for(100ms); // let the read block; it works either way
    // Called from the test's thread while the reader may be blocked in another.
    port.abort();
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(elapsed, SerialPort::readTimeout(24, 300));
    EXPECT_TRUE(port.aborted());

    std::uint8_t byte = 0;
    const std::uint8_t wake = 0x08;
    std::array<char, 25> buffer{};
    std::uint32_t got = 0;
    pty.send("x");
    // A byte is waiting, yet reads and writes fail and add no message until the port is reopened.
    EXPECT_EQ(port.readByte(byte), 0);
    EXPECT_EQ(port.read(buffer.data(), 24, got), 0);
    EXPECT_EQ(port.write(&wake, 1), 0u);
    EXPECT_TRUE(sink.messages.empty());

    EXPECT_EQ(port.close(), 1);
    // Closing and reopening clears the aborted state.
    ASSERT_EQ(openPort(), 1);
    EXPECT_FALSE(port.aborted());
    pty.send("y");
    ASSERT_TRUE(pty.waitInput(1));
    EXPECT_EQ(port.readByte(byte), 1);
    EXPECT_EQ(byte, 'y');
}

TEST_F(SerialLine, AbortWakesAWriteThatTheLineCannotTake) {
    ASSERT_EQ(openPort(9600), 1);
    // Nobody reads the master: the line takes a few kilobytes, then the write waits.
    const std::vector<std::uint8_t> data(1 << 20, 0x55);
    std::uint32_t written = 0;
    std::chrono::milliseconds elapsed{};
    std::thread writer([&] {
        elapsed = timed(
            [&] { written = port.write(data.data(), static_cast<std::uint32_t>(data.size())); });
    });
    std::this_thread::sleep_for(100ms);
    port.abort();
    writer.join();
    // The count is partial: the bytes the line took before the abort.
    EXPECT_LT(written, data.size());
    EXPECT_LT(elapsed, patience);
    EXPECT_TRUE(sink.messages.empty());
}

} // namespace
} // namespace sorbel
