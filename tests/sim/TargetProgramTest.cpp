// The sorbel-target program as a user runs it: first line the port, then the protocol,
// a report and the files at exit, and its exit codes.
#include "Line.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sorbel::testing::frame;
using sorbel::testing::Line;
using Bytes = std::vector<std::uint8_t>;

constexpr auto programLimit = 10s;

// A child process with its standard output on a pipe; killed if still running at the end.
class Program {
public:
    // Starts the program with its standard output and standard error both on one pipe, so messages
    // from either stream arrive in a single text in the order they were written. If the pipe
    // cannot be made, the constructor returns with pid_ and fd_ still -1. The child runs execv and
    // falls to _exit(127) only if the program cannot be started.
    explicit Program(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        // Only the child sees 0 here; the parent goes on with the child's pid.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            // The program path is argv[0], and execv needs a null-terminated array. The pointers
            // point into args, which stays alive in the child until execv replaces it.
            std::vector<char*> argv{const_cast<char*>(SORBEL_TARGET_PROGRAM)};
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent closed its write end above, so once the child exits and nothing else holds
        // the pipe, read returns 0 and readSome stops.
        fd_ = out[0];
    }
    // The child is killed only while finish has not yet reaped it (status_ still -1). It is then
    // waited for, so no zombie is left behind.
    ~Program() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The next line of output (without its newline), read within the limit.
    std::string nextLine() {
        // Reads until a newline is buffered or a read times out or ends. If no newline comes, the
        // whole buffer is returned and cleared. For example, "/dev/pts/5\nrest" gives "/dev/pts/5"
        // and leaves "rest" for later calls and for output().
        while (output_.find('\n') == std::string::npos && readSome(output_)) {
        }
        const auto end = output_.find('\n');
        const std::string line = output_.substr(0, end);
        output_.erase(0, end == std::string::npos ? output_.size() : end + 1);
        return line;
    }
    // Waits for the exit within the limit; returns the exit code, -1 when it did not end.
    int finish() {
        // Drains the output first, until the pipe reaches end of file. Then polls waitpid every 10
        // ms, up to programLimit.
        while (readSome(output_)) {
        }
        const auto deadline = std::chrono::steady_clock::now() + programLimit;
        while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A child ended by a signal reports 128, not the signal's number. This keeps it
                // apart from the codes 0, 1 and 2 that the cases check.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        // Still -1 if the child was not reaped within the limit. The destructor then kills it.
        return status_;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    const std::string& output() const { return output_; }

private:
    bool readSome(std::string& into) const {
        pollfd p{fd_, POLLIN, 0};
        // Each wait for output lasts at most programLimit (10000 ms). A time-out, an error or end
        // of file makes readSome return false, which ends the loops that call it.
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(programLimit).count())) <= 0) {
            return false;
        }
        char buffer[512];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    // Stays -1 until waitpid has reaped the child. It is the destructor's sign that a kill is
    // still needed.
    int status_ = -1;
    std::string output_;
};

// The first line of output is the port. An erase, a two-byte write at 0x100 and a run follow, and
// --exit-after-run lets the program end by itself after the run.
TEST(TargetProgram, ServesADownloadAndReportsAtExit) {
    const std::string dir = ::testing::TempDir();
    Program program({"--exit-after-run", "--dump-flash", dir + "/prog-flash.bin", "--log",
                     dir + "/prog-log.txt"});
    const std::string port = program.nextLine();
    ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
    Line line;
    ASSERT_TRUE(line.open(port));
    line.write({0x08});
    // The wake byte 0x08 is answered with the 13 bytes of identification text before any frame is
    // sent.
    EXPECT_EQ(line.read(13, programLimit).size(), 13u);
    line.write(frame('E', 0, {0x00}));
    EXPECT_EQ(line.answer(), 0x06);
    line.write(frame('W', 0x100, {0x12, 0x34}));
    EXPECT_EQ(line.answer(), 0x06);
    line.write(frame('R', 0, {}));
    EXPECT_EQ(line.answer(), 0x06);

    EXPECT_EQ(program.finish(), 0) << program.output();
    EXPECT_NE(program.output().find("bytes programmed: 2"), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("run started: yes"), std::string::npos);
    std::ifstream image(dir + "/prog-flash.bin", std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    // The dumped image is the whole 0x10000-byte (65536) flash, so address 0x100 indexes it
    // directly.
    ASSERT_EQ(bytes.size(), 0x10000u);
    EXPECT_EQ(bytes[0x100], 0x12);
    EXPECT_EQ(bytes[0x101], 0x34);
    std::ifstream log(dir + "/prog-log.txt");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Three frames were sent and the log holds three lines, one for each packet. The gang test
    // below checks two lines for two packets.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// Without --exit-after-run the program runs until SIGTERM. It still ends with code 0 and prints
// its report, here with no run.
TEST(TargetProgram, EndsOnSigtermWithReport) {
    Program program({});
    ASSERT_EQ(program.nextLine().rfind("/dev/", 0), 0u);
    program.signal(SIGTERM);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_NE(program.output().find("run started: no"), std::string::npos) << program.output();
}

// A gang from one process: a path a board, each board served, a report line and files a
// board.
TEST(TargetProgram, ServesAGangAndReportsEachBoard) {
    const std::string dir = ::testing::TempDir();
    Program program({"--targets=2", "--exit-after-run", "--dump-flash", dir + "/gang-flash",
                     "--log", dir + "/gang-log"});
    // One port line is printed for each board, in order, before any other output is read.
    const std::string first = program.nextLine();
    ASSERT_EQ(first.rfind("/dev/", 0), 0u) << first;
    const std::string second = program.nextLine();
    ASSERT_EQ(second.rfind("/dev/", 0), 0u) << second;
    ASSERT_NE(first, second);
    std::array<Line, 2> lines;
    ASSERT_TRUE(lines[0].open(first));
    ASSERT_TRUE(lines[1].open(second));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Line i writes 0x21 + i. The report and the file suffixes count boards from 1, so board b
        // holds 0x20 + b at 0x100.
        lines[i].write(frame('W', 0x100, {static_cast<std::uint8_t>(0x21 + i)}));
        EXPECT_EQ(lines[i].answer(), 0x06);
        lines[i].write(frame('R', 0, {}));
        EXPECT_EQ(lines[i].answer(), 0x06);
    }
    EXPECT_EQ(program.finish(), 0) << program.output();
    for (int board = 1; board <= 2; ++board) {
        SCOPED_TRACE(board);
        const std::string report = "target " + std::to_string(board) +
                                   ": bytes programmed: 1, packets received: 2, "
                                   "resynchronisation frames: 0, run started: yes";
        EXPECT_NE(program.output().find(report), std::string::npos) << program.output();
        std::ifstream image(dir + "/gang-flash." + std::to_string(board), std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(image)),
                          std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), 0x10000u);
        EXPECT_EQ(bytes[0x100], 0x20 + board);
        std::ifstream log(dir + "/gang-log." + std::to_string(board));
        const std::string text((std::istreambuf_iterator<char>(log)),
                               std::istreambuf_iterator<char>());
        // Each board's log has two lines, for its write and its run packet.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    }
}

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* text; // expected in the output
};

// Makes gtest print only the case's name, not its raw bytes, when a case fails.
void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class TargetProgramExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(TargetProgramExit, CodeAndMessage) {
    Program program(GetParam().args);
    EXPECT_EQ(program.finish(), GetParam().code);
    EXPECT_NE(program.output().find(GetParam().text), std::string::npos) << program.output();
}

// Code 0 for help and version, 2 for rejected arguments, 1 for a device that cannot be opened. The
// last argument names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Arguments, TargetProgramExit,
    ::testing::Values(
        ExitCase{"Help", {"--help"}, 0, "--erase-ack-after"},
        ExitCase{"Version", {"--version"}, 0, "sorbel-target "},
        ExitCase{"UnknownOption", {"--bogus"}, 2, "unknown option --bogus"},
        ExitCase{"MissingValue", {"--baud"}, 2, "needs a value"},
        ExitCase{"BadNumber", {"--baud", "fast"}, 2, "invalid value 'fast' for --baud"},
        ExitCase{"RateOutOfRange", {"--nak-rate=1.5"}, 2, "invalid value '1.5'"},
        ExitCase{"AnswerDelayOfNoCommand",
                 {"--answer-delay-us=X:100"},
                 2,
                 "invalid value 'X:100' for --answer-delay-us"},
        ExitCase{"StrayArgument", {"extra"}, 2, "unexpected argument 'extra'"},
        ExitCase{"MissingDevice", {"--device", "/dev/no-such-line"}, 1, "/dev/no-such-line"},
        ExitCase{"NoTargets", {"--targets=0"}, 2, "invalid value '0' for --targets"},
        ExitCase{"FaultKnobInAGang",
                 {"--targets=4", "--silent-on=3"},
                 2,
                 "--silent-on needs a single target: it does not go with --targets"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
