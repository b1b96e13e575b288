// sorbel-cli on a production line, end to end against the simulated target: boards one after
// another (the target goes away after Run, or when left idle in its loader, and comes back
// as a fresh board), the result line per board and the table, the exit statuses, the JSON
// Lines output parsed whole, the traceability log written by two processes at once and a
// log that fills up, and the operator's Enter before each board with a reset line.
#include "ChildProcess.h"
#include "JsonLines.h"

#include "cli/CliOptions.h"
#include "cli/RunOutcome.h"
#include "sim/SimulatedTarget.h"

#include <gtest/gtest.h>

#include <ostream>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorbel::cli::test {
namespace {

namespace fs = std::filesystem;
using sim::SimulatedTarget;
using sim::TargetOptions;
using namespace std::chrono_literals;

const std::string cliProgram = SORBEL_CLI_PROGRAM;
// Two 16-byte records at 0x0000: one page erase, two writes (32 bytes), then Run.
const std::string twoRecords = ":100000000102030405060708090A0B0C0D0E0F1068\n"
                               ":100010001112131415161718191A1B1C1D1E1F2058\n"
                               ":00000001FF\n";
constexpr int packetsPerBoard = 4; // erase, two writes, run
// Longer than the silence sorbel-cli waits for between boards.
constexpr auto awayTime = 1300ms;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The commands each board received, as letters ("EWWR").
std::map<int, std::string> commandsByBoard(const SimulatedTarget& target) {
    std::map<int, std::string> out;
    for (const auto& p : target.packets())
        out[p.board] += static_cast<char>(p.command);
    return out;
}

class CliLine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sorbel-line-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        hexPath_ = (dir_ / "board.hex").string();
        std::ofstream(hexPath_) << twoRecords;
        settingsBase_ = (dir_ / "line").string();
        std::ofstream(settingsBase_ + ".ini")
            << "[Sorbel]\nBaud=115200\nMassErase=No\nProgram=Yes\nVerify=No\n";
    }
    void TearDown() override {
        targets_.clear();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    SimulatedTarget& startTarget(TargetOptions options = {}) {
        if (options.awayTime == 0ms)
            options.awayTime = awayTime;
        targets_.push_back(std::make_unique<SimulatedTarget>(std::move(options)));
        std::string error;
        EXPECT_TRUE(targets_.back()->start(error)) << error;
        return *targets_.back();
    }

    ChildResult run(std::vector<std::string> arguments, ChildOptions options = {}) {
        arguments.insert(arguments.begin(), {"--settings", settingsBase_});
        arguments.push_back(hexPath_);
        options.program = cliProgram;
        options.arguments = std::move(arguments);
        options.limit = 40s;
        ChildResult result = runChild(options);
        EXPECT_FALSE(result.timedOut) << "stdout:\n" << result.out << "\nstderr:\n" << result.err;
        return result;
    }

    // A run on target with the settings file's keys before the usual ones (a key given twice:
    // its first value is read) and arguments after "-p PORT".
    ChildResult runWithKeys(const std::string& keys, SimulatedTarget& target,
                            const std::vector<std::string>& arguments) {
        std::ofstream(settingsBase_ + ".ini")
            << "[Sorbel]\n"
            << keys << "Baud=115200\nMassErase=No\nProgram=Yes\nVerify=No\n";
        std::vector<std::string> all = {"-p", target.portPath()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return run(all);
    }

    fs::path dir_;
    std::string hexPath_;
    std::string settingsBase_;
    std::vector<std::unique_ptr<SimulatedTarget>> targets_;
};

TEST_F(CliLine, ThreeBoardsInARowEachProgrammedOnce) {
    SimulatedTarget& target = startTarget();
    const auto result = run({"-p", target.portPath(), "--run", "--count", "3"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::regex resultLine(".*: board ([0-9]+): ok, 32 bytes, [0-9]+\\.[0-9] s");
    std::vector<int> boards;
    for (const auto& line : splitLines(result.out)) {
        std::smatch m;
        if (std::regex_match(line, m, resultLine)) {
            EXPECT_TRUE(line.starts_with(target.portPath() + ": board ")) << line;
            boards.push_back(std::stoi(m[1]));
        }
    }
    EXPECT_EQ(boards, (std::vector<int>{1, 2, 3})) << result.out;
    EXPECT_NE(result.out.find("PORT "), std::string::npos) << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(target.portPath() + " +ok +3 +0\n")))
        << result.out;
    EXPECT_EQ(commandsByBoard(target),
              (std::map<int, std::string>{{1, "EWWR"}, {2, "EWWR"}, {3, "EWWR"}}));
}

// Board 2 refuses its first write ten times: "flash error", no Run; it stays in its loader
// until it is taken away, and only then does board 3 begin.
TEST_F(CliLine, FailedBoardInTheMiddleThenRemoved) {
    TargetOptions options;
    for (int n = packetsPerBoard + 2; n < packetsPerBoard + 12; ++n)
        options.nakOn.insert(n);
    options.idleAway = 800ms;
    SimulatedTarget& target = startTarget(options);
    const auto result = run({"-p", target.portPath(), "--run", "--count", "3"});
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    const std::string port = target.portPath();
    EXPECT_NE(result.out.find(port + ": board 1: ok, 32 bytes"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(port + ": board 2: flash error, 0 bytes"), std::string::npos);
    EXPECT_NE(result.out.find(port + ": board 3: ok, 32 bytes"), std::string::npos);
    EXPECT_TRUE(std::regex_search(result.out, std::regex(port + " +flash error +2 +1\n")))
        << result.out;
    EXPECT_EQ(commandsByBoard(target),
              (std::map<int, std::string>{{1, "EWWR"}, {2, "EWWWWWWWWWW"}, {3, "EWWR"}}));
}

// Standard output carries JSON Lines and nothing else, also when the target's text is not
// UTF-8; the result lines and the table go to standard error.
TEST_F(CliLine, JsonLinesOfAFullRunParse) {
    TargetOptions options;
    options.idText = "QZKV51\xE9\xFF";
    SimulatedTarget& target = startTarget(options);
    const auto result =
        run({"-p", target.portPath(), "--run", "--verify", "--count", "2", "--json"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string port = target.portPath();
    std::map<std::string, int> events;
    std::vector<JsonValue> results;
    std::map<std::string, JsonValue> lastProgress;
    bool sawId = false;
    for (const auto& line : splitLines(result.out)) {
        const JsonValue v = parsed(line);
        ASSERT_EQ(v.kind, JsonValue::Kind::object) << line;
        ASSERT_GE(v.order.size(), 2u) << line;
        EXPECT_EQ(v.order[0], "port");
        EXPECT_EQ(v.order[1], "event");
        EXPECT_EQ(v["port"].text, port);
        const std::string event = v["event"].text;
        ++events[event];
        if (event == "status" && v["text"].text == "QZKV51\xC3\xA9\xC3\xBF received.")
            sawId = true;
        if (event == "progress") {
            EXPECT_LE(v["done"].number, v["total"].number);
            lastProgress[v["pass"].text] = v;
        }
        if (event == "result")
            results.push_back(v);
    }
    EXPECT_TRUE(sawId) << result.out;
    EXPECT_GT(events["status"], 10);
    EXPECT_EQ(events.count("message"), 0u);
    for (const char* pass : {"write", "verify"}) {
        ASSERT_TRUE(lastProgress.count(pass)) << pass;
        EXPECT_EQ(lastProgress[pass]["done"].number, 32);
        EXPECT_EQ(lastProgress[pass]["total"].number, 32);
    }
    ASSERT_EQ(results.size(), 2u);
    for (int board = 1; board <= 2; ++board) {
        const JsonValue& r = results[static_cast<std::size_t>(board - 1)];
        EXPECT_EQ(r["board"].number, board);
        EXPECT_EQ(r["result"].text, "ok");
        EXPECT_EQ(r["exit"].number, 0);
        EXPECT_EQ(r["bytes"].number, 32);
        EXPECT_EQ(r["retries"].number, 0);
        EXPECT_EQ(r["seconds"].kind, JsonValue::Kind::number);
        EXPECT_EQ(r["file"].text, fs::canonical(hexPath_).string());
        EXPECT_EQ(r["file_sha256"].text.size(), 64u);
    }
    EXPECT_NE(result.err.find(port + ": board 2: ok"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("PORT "), std::string::npos) << result.err;
}

// Two sorbel-cli processes on one bench share a log: every line is whole and parses.
TEST_F(CliLine, LogLinesFromTwoProcessesAtOnce) {
    SimulatedTarget& first = startTarget();
    SimulatedTarget& second = startTarget();
    const std::string log = (dir_ / "bench.log").string();
    std::ofstream(log) << "{\"earlier\":true}\n";
    ChildResult results[2];
    std::thread other([&] {
        results[1] = run({"-p", second.portPath(), "--run", "--count", "3", "--log", log});
    });
    results[0] = run({"-p", first.portPath(), "--run", "--count", "3", "--log", log});
    other.join();
    EXPECT_EQ(results[0].exitStatus, 0) << results[0].err;
    EXPECT_EQ(results[1].exitStatus, 0) << results[1].err;

    const auto lines = splitLines(readText(log));
    ASSERT_EQ(lines.size(), 7u) << readText(log);
    EXPECT_EQ(lines[0], "{\"earlier\":true}");
    std::map<std::string, std::vector<int>> boards;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const JsonValue v = parsed(lines[i]);
        for (const char* key : {"time", "host", "port", "board", "file", "file_sha256", "file_size",
                                "options", "result", "exit", "bytes", "seconds", "retries"})
            EXPECT_TRUE(v.has(key)) << key << " missing in " << lines[i];
        EXPECT_TRUE(std::regex_match(
            v["time"].text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z")))
            << v["time"].text;
        EXPECT_EQ(v["result"].text, "ok");
        EXPECT_EQ(v["file_size"].number, static_cast<double>(twoRecords.size()));
        EXPECT_TRUE(v["options"]["run"].boolean);
        EXPECT_EQ(v["options"]["count"].number, 3);
        boards[v["port"].text].push_back(static_cast<int>(v["board"].number));
    }
    EXPECT_EQ(boards[first.portPath()], (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(boards[second.portPath()], (std::vector<int>{1, 2, 3}));
}

TEST_F(CliLine, LogThatCannotBeOpenedIsAUsageError) {
    SimulatedTarget& target = startTarget();
    const auto result =
        run({"-p", target.portPath(), "--repeat", "--log", (dir_ / "no/such/folder.log").string()});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err.find("cannot open it for appending"), std::string::npos) << result.err;
    EXPECT_TRUE(target.packets().empty());
}

// A log that cannot take the next line (a file-size limit stands for a full disk): the
// failure is told, the line of boards ends before its next board, and the exit status is 5.
TEST_F(CliLine, LogLineThatCannotBeWrittenEndsTheLine) {
    SimulatedTarget& target = startTarget();
    const std::string log = (dir_ / "full.log").string();
    std::ofstream(log) << std::string(1000, '#') << '\n';
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    limit.rlim_cur = 1001 + 700; // room for one line of about 500 bytes, not two
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto result = run({"-p", target.portPath(), "--run", "--count", "3", "--log", log});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(result.exitStatus, 5) << result.err;
    EXPECT_NE(result.err.find("cannot write the log: " + log), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("no further board"), std::string::npos);
    // Board 1's line is whole; the part of board 2's that the limit let in was cut off again.
    const std::string text = readText(log);
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(parsed(lines[1])["board"].number, 1);
    EXPECT_EQ(text.back(), '\n');
    // Board 2 was programmed (its line is the one lost); board 3 never began.
    EXPECT_EQ(commandsByBoard(target), (std::map<int, std::string>{{1, "EWWR"}, {2, "EWWR"}}));
}

// With a reset line the next board starts when the operator presses Enter; the end of the
// input means no more boards. (A pseudo-terminal has no modem lines: each pulse is refused
// with a message and the board answers the wake byte all the same.)
TEST_F(CliLine, ResetLineWaitsForEnterBeforeEachBoard) {
    SimulatedTarget& target = startTarget();
    int presses = 0;
    ChildOptions options;
    options.input = [&](const std::string&, const std::string& err) -> std::optional<std::string> {
        const std::string prompt = ": connect it and press Enter";
        std::size_t prompts = 0;
        for (std::size_t at = err.find(prompt); at != std::string::npos;
             at = err.find(prompt, at + 1))
            ++prompts;
        if (prompts == 2)
            return std::nullopt; // before board 3: no more boards
        if (static_cast<int>(prompts) > presses) {
            ++presses;
            return "\n";
        }
        return "";
    };
    const auto result = run(
        {"-p", target.portPath(), "--run", "--repeat", "--reset=dtr", "--reset-ms", "20"}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.err.find(target.portPath() + ": board 2: connect it and press Enter"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("    Resetting the board through DTR."), std::string::npos);
    EXPECT_NE(result.err.find("refused to set DTR"), std::string::npos) << result.err;
    EXPECT_EQ(commandsByBoard(target), (std::map<int, std::string>{{1, "EWWR"}, {2, "EWWR"}}));
}

// Lines typed before a prompt shows are dropped: two quick Enters never start a board twice.
// The two typed at the start are gone when board 2's prompt shows; board 2 begins only at the
// Enter pressed after it. On a terminal a note says so; from a pipe nothing is said.
TEST_F(CliLine, EnterTypedBeforeThePromptIsDiscarded) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "standard input is a terminal" : "standard input is a pipe");
        SimulatedTarget& target = startTarget();
        bool typedAhead = false;
        std::optional<std::chrono::steady_clock::time_point> prompted;
        bool pressed = false;
        bool boardTwoBeforeEnter = false;
        ChildOptions options;
        options.stdinIsTerminal = terminal;
        options.input = [&](const std::string&,
                            const std::string& err) -> std::optional<std::string> {
            if (!typedAhead) {
                typedAhead = true;
                return "\n\n";
            }
            if (pressed)
                return "";
            if (!prompted && err.find(": board 2: connect it and press Enter") != std::string::npos)
                prompted = std::chrono::steady_clock::now();
            // Board 2 is back 1.3 s after board 1's Run: give a typed-ahead Enter time to act.
            if (!prompted || std::chrono::steady_clock::now() - *prompted < 2s)
                return "";
            boardTwoBeforeEnter = commandsByBoard(target).contains(2);
            pressed = true;
            return "\n";
        };
        const auto result =
            run({"-p", target.portPath(), "--run", "--count", "2", "--next=enter"}, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_TRUE(pressed) << result.err;
        EXPECT_FALSE(boardTwoBeforeEnter);
        EXPECT_EQ(commandsByBoard(target), (std::map<int, std::string>{{1, "EWWR"}, {2, "EWWR"}}));
        const bool noted =
            result.err.find("ignored 2 lines typed before the prompt") != std::string::npos;
        EXPECT_EQ(noted, terminal) << result.err;
    }
}

// A board left in its loader keeps answering the wake byte: the operator is told once, and
// the line goes on when it is taken away.
TEST_F(CliLine, BoardThatStillAnswersIsToldOnce) {
    TargetOptions options;
    options.idleAway = 11500ms;
    SimulatedTarget& target = startTarget(options);
    const auto result = run({"-p", target.portPath(), "--count", "2", "--json"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::string text = "the board still answers; take it away, or use --next=enter";
    std::size_t told = 0;
    for (std::size_t at = result.err.find(text); at != std::string::npos;
         at = result.err.find(text, at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << result.err;
    EXPECT_NE(result.out.find("\"event\":\"message\""), std::string::npos) << result.out;
    EXPECT_EQ(commandsByBoard(target), (std::map<int, std::string>{{1, "EWW"}, {2, "EWW"}}));
}

// The file is pinned for a line: changed after board 1, the line ends before board 2 is
// touched, with exit status 4.
TEST_F(CliLine, FileChangedDuringTheLineEndsItBeforeTheNextBoard) {
    SimulatedTarget& target = startTarget();
    bool changed = false;
    ChildOptions options;
    options.input = [&](const std::string& out, const std::string&) -> std::optional<std::string> {
        if (!changed && out.find(": board 1: ok") != std::string::npos) {
            changed = true;
            std::ofstream(hexPath_) << ":0100000055AA\n:00000001FF\n";
        }
        return "";
    };
    const auto result = run({"-p", target.portPath(), "--run", "--count", "3"}, options);
    EXPECT_TRUE(changed);
    EXPECT_EQ(result.exitStatus, 4) << result.err;
    EXPECT_NE(result.err.find(hexPath_ +
                              " changed since the line started; restart to program the new file"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(commandsByBoard(target), (std::map<int, std::string>{{1, "EWWR"}}));
    EXPECT_EQ(result.out.find(": board 2:"), std::string::npos) << result.out;
}

// A record lost on one port of a gang: no port begins another board.
TEST_F(CliLine, LostRecordStopsEveryPortOfAGang) {
    SimulatedTarget& first = startTarget();
    SimulatedTarget& second = startTarget();
    const std::string log = (dir_ / "full.log").string();
    std::ofstream(log) << std::string(1000, '#') << '\n';
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    limit.rlim_cur = 1001 + 700; // room for one line, not two
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto result = run(
        {"-p", first.portPath(), "-p", second.portPath(), "--run", "--count", "3", "--log", log});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(result.exitStatus, 5) << result.err;
    EXPECT_NE(result.err.find("cannot write the log: " + log), std::string::npos) << result.err;
    for (const SimulatedTarget* target : {&first, &second}) {
        const auto boards = commandsByBoard(*target);
        EXPECT_EQ(boards.size(), 1u) << target->portPath(); // board 1 each, nothing after
    }
}

// A value of the settings file that its rule refuses is named with its key and the file
// (exit 2) unless an option replaces it; --next=silence with a reset line is refused.
TEST_F(CliLine, SettingsValuesAreCheckedUnlessAnOptionReplacesThem) {
    struct Case {
        const char* keys;
        std::vector<std::string> arguments;
        int status;
        const char* error; // empty: none
    };
    const Case cases[] = {
        {"Baud=fast\n", {}, 2, ".ini': Baud=fast: must be a positive number of baud"},
        {"Baud=fast\n", {"-b", "115200"}, 0, ""},
        {"ResetMs=0\n", {}, 2, ".ini': ResetMs=0: must be a whole number"},
        {"ResetMs=0\n", {"--reset-ms", "20"}, 0, ""},
        {"Reset=\nResetMs=\nResetInvert=\n", {}, 0, ""},
        {"Reset=dtr\n",
         {"--repeat", "--next=silence"},
         2,
         "'--next=silence' cannot be used with a reset line (DTR in the settings file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // A key given twice: its first value is read.
        SimulatedTarget& target = startTarget();
        const auto result = runWithKeys(c.keys, target, c.arguments);
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
        if (*c.error != '\0') {
            EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
            EXPECT_TRUE(target.packets().empty());
        }
    }
}

struct InterruptCase {
    const char* name;
    const char* when; // on standard output
    int signal;
    bool slowTarget; // paced at 9600 baud, so the job is still running at the signal
    int status;
    const char* count = nullptr; // --count, else --repeat
};

// The case's name where a test names its parameter.
void PrintTo(const InterruptCase& c, std::ostream* out) {
    *out << c.name;
}

class CliLineInterrupt : public CliLine, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(CliLineInterrupt, ExitStatus) {
    const InterruptCase& c = GetParam();
    TargetOptions options;
    options.awayTime = 1h; // the next board never comes
    if (c.slowTarget) {
        options.baud = 9600;
        options.writeByteTime = 2ms;
    }
    SimulatedTarget& target = startTarget(options);
    ChildOptions child;
    child.signal = c.signal;
    child.signalWhen = [&](const std::string& out, const std::string&) {
        return out.find(c.when) != std::string::npos;
    };
    std::vector<std::string> arguments = {"-p", target.portPath(), "--run", "--baud",
                                          c.slowTarget ? "9600" : "115200"};
    if (c.count != nullptr)
        arguments.insert(arguments.end(), {"--count", c.count});
    else
        arguments.push_back("--repeat");
    const auto result = run(arguments, child);
    EXPECT_TRUE(result.signalSent);
    EXPECT_EQ(result.exitStatus, c.status) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliLineInterrupt,
    ::testing::Values(
        InterruptCase{"WaitingAfterAGoodBoard", ": board 1: ok", SIGINT, false, 0},
        InterruptCase{"InTheMiddleOfAJob", "Downloading", SIGTERM, true, 128 + SIGTERM},
        InterruptCase{"InTheMiddleOfAJobCtrlC", "Downloading", SIGINT, true, 130},
        // A line with a count stopped before its count, between two boards.
        InterruptCase{"WaitingInACountedLine", ": board 1: ok", SIGHUP, false, 128 + SIGHUP, "3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliLineOptions, ValuesAreChecked) {
    struct Case {
        std::vector<std::string> words;
        const char* error; // empty: accepted
    };
    for (const auto& c : std::vector<Case>{
             {{"--count", "0"}, "option '--count': '0' is not a number of boards from 1 to"},
             {{"--count", "-3"}, "option '--count' requires an argument (got the option '-3')"},
             {{"--count=2x"}, "'2x' is not a number of boards"},
             {{"--reset=dsr"},
              "option '--reset': 'dsr' is not a reset line; give dtr, rts or none"},
             {{"--reset-ms", "0"}, "'0' is not a number of milliseconds from 1 to 10000"},
             {{"--reset-ms", "10001"}, "'10001' is not a number of milliseconds"},
             {{"--log="}, "option '--log': the log file name is empty"},
             {{"--next=later"},
              "option '--next': 'later' is not a way to wait for the next board; give silence "
              "or enter"},
             {{"--next=silence", "--reset=dtr"},
              "option '--next=silence' cannot be used with a reset line"},
             {{"--reset=rts", "--next", "silence"}, "cannot be used with a reset line"},
             {{"--count", "5", "--reset=RTS", "--reset-ms=80", "--reset-invert", "--json", "--log",
               "x.log"},
              ""},
         }) {
        const ParseResult r = parseCommandLine(c.words);
        if (std::string(c.error).empty()) {
            ASSERT_EQ(r.action, CliAction::download) << r.error;
            EXPECT_TRUE(r.options.repeat); // --count implies it
            EXPECT_EQ(r.options.count, 5);
            EXPECT_EQ(r.options.reset, ResetLine::rts);
            EXPECT_EQ(r.options.resetMs, std::chrono::milliseconds(80));
            EXPECT_EQ(r.options.resetInvert, true);
            EXPECT_TRUE(r.options.json);
            EXPECT_EQ(r.options.logFile, "x.log");
        } else {
            EXPECT_EQ(r.action, CliAction::usageError) << c.words[0];
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
    }
}

// --reset-sequence takes the written steps; a text the parser refuses is named with where
// and why, and the option never goes with --reset or --next=silence.
TEST(CliLineOptions, ResetSequenceIsCheckedAndNeverWithReset) {
    struct Case {
        std::vector<std::string> words;
        const char* error; // empty: accepted
    };
    for (const auto& c : std::vector<Case>{
             {{"--reset-sequence", "dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1"}, ""},
             {{"--reset-sequence=RTS=1, wait=20"}, ""},
             {{"--reset-sequence", "dtr=0,rts=1,wait=x"},
              "option '--reset-sequence': 'dtr=0,rts=1,wait=x' at character 13 (step 3, "
              "'wait=x'): a wait is a whole number of milliseconds from 1 to 10000"},
             {{"--reset-sequence=wait=6000,wait=5000"},
              "(step 2, 'wait=5000'): the waits come to more than 10000 ms in all"},
             {{"--reset-sequence="}, "option '--reset-sequence': '' is empty: give steps such as"},
             {{"--reset-sequence", "dtr=0,wait=50,dtr=1", "--reset=dtr"},
              "options '--reset-sequence' and '--reset' cannot be used together"},
             {{"--reset=none", "--reset-sequence", "rts=1"},
              "options '--reset-sequence' and '--reset' cannot be used together"},
             {{"--next=silence", "--reset-sequence", "rts=1"},
              "option '--next=silence' cannot be used with a reset sequence"},
         }) {
        SCOPED_TRACE(c.words[0]);
        const ParseResult r = parseCommandLine(c.words);
        if (std::string(c.error).empty()) {
            ASSERT_EQ(r.action, CliAction::download) << r.error;
            ASSERT_TRUE(r.options.resetSequence);
            EXPECT_FALSE(r.options.resetSequence->empty());
        } else {
            EXPECT_EQ(r.action, CliAction::usageError);
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
    }
}

TEST(CliLineOptions, HelpNamesThemAndTheLogStatus) {
    const std::string text = usageText("sorbel-cli");
    for (const char* part : {"--repeat",
                             "--count",
                             "--reset",
                             "--reset-ms",
                             "--reset-invert",
                             "--reset-sequence STEPS",
                             "dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1",
                             "--json",
                             "--log",
                             "  5 ",
                             "128+N",
                             "--count 20 --log",
                             "  6 ",
                             "\"interrupted\"",
                             "--next=silence|enter",
                             "take it away",
                             "changed",
                             "a regular file",
                             "the first that matches",
                             "--serial-store-create STORE"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

// A real run with a written sequence: the prompt names the steps, the pseudo-terminal's
// missing modem lines are one note for the whole sequence, and the board is programmed.
// ResetSequence= in the settings file wins over Reset= there with one note; an option
// replaces both without it; a sequence the parser refuses is a usage error (2).
TEST_F(CliLine, ResetSequenceRunsOnARealBoard) {
    struct Case {
        const char* keys;
        std::vector<std::string> arguments;
        int status;
        const char* prompt; // on standard output; empty: none expected
        bool note;          // the note that ResetSequence= wins
        const char* error;  // on standard error; empty: none
    };
    const Case cases[] = {
        {"",
         {"--reset-sequence", "dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1"},
         0,
         "    Resetting the board with dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1.",
         false,
         ""},
        {"Reset=rts\nResetSequence=dtr=0,wait=20,dtr=1\n",
         {},
         0,
         "    Resetting the board with dtr=0,wait=20,dtr=1.",
         true,
         ""},
        {"ResetSequence=dtr=0,wait=20,dtr=1\n",
         {"--reset=rts"},
         0,
         "    Resetting the board through RTS.",
         false,
         ""},
        {"Reset=dtr\nResetSequence=dtr=0,wait=20,dtr=1\n",
         {"--reset-sequence", "rts=1,wait=10,rts=0"},
         0,
         "    Resetting the board with rts=1,wait=10,rts=0.",
         false,
         ""},
        {"ResetSequence=dtr=0,wait=x\n",
         {},
         2,
         "",
         false,
         ".ini': ResetSequence=dtr=0,wait=x: at character 7 (step 2, 'wait=x'): a wait is a "
         "whole number of milliseconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys + (c.arguments.empty() ? std::string() : " " + c.arguments[0]));
        SimulatedTarget& target = startTarget();
        const auto result = runWithKeys(c.keys, target, c.arguments);
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
        const std::string note = "ResetSequence= is used; Reset=";
        EXPECT_EQ(result.err.find(note) != std::string::npos, c.note) << result.err;
        EXPECT_EQ(result.err.find(note), result.err.rfind(note)) << "one note";
        if (c.status != 0) {
            EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
            EXPECT_TRUE(target.packets().empty());
            continue;
        }
        EXPECT_NE(result.out.find(c.prompt), std::string::npos) << result.out;
        // A pseudo-terminal has no modem lines: one note for the sequence, not one a step.
        const std::string refused = "Reset error";
        EXPECT_NE(result.err.find(refused), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(refused), result.err.rfind(refused)) << result.err;
        EXPECT_EQ(commandsByBoard(target), (std::map<int, std::string>{{1, "EWW"}}));
    }
}

TEST_F(CliLine, ResetSettingThatCannotBeReadIsAUsageError) {
    std::ofstream(settingsBase_ + ".ini", std::ios::app) << "Reset=dsr\n";
    SimulatedTarget& target = startTarget();
    const auto result = run({"-p", target.portPath()});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err.find(settingsBase_ + ".ini': Reset=dsr: must be dtr, rts or none"),
              std::string::npos)
        << result.err;
}

// A board that a signal cuts short in its job is recorded, with or without --repeat: its
// result line, its JSON result event and its log line say "interrupted", with the exit
// status 128 + the signal's number, and the message of the stop is a JSON event too.
TEST_F(CliLine, BoardCutShortBySignalIsRecorded) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int signal;
        bool json;
    };
    for (const Case& c : std::vector<Case>{
             {"single download", {}, SIGINT, false},
             {"repeat", {"--repeat"}, SIGTERM, false},
             {"count, json", {"--count", "3", "--json"}, SIGHUP, true},
         }) {
        SCOPED_TRACE(c.name);
        TargetOptions options;
        options.awayTime = 1h;
        options.baud = 9600;
        options.writeByteTime = 2ms;
        SimulatedTarget& target = startTarget(options);
        const std::string log = (dir_ / (std::string(c.name) + ".log")).string();
        ChildOptions child;
        child.signal = c.signal;
        child.signalWhen = [](const std::string& out, const std::string&) {
            return out.find("Downloading") != std::string::npos;
        };
        std::vector<std::string> arguments = {"-p",   target.portPath(), "--run", "--baud",
                                              "9600", "--log",           log};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = run(arguments, child);
        const int status = 128 + c.signal;
        EXPECT_EQ(result.exitStatus, status) << result.err;
        const auto lines = splitLines(readText(log));
        ASSERT_EQ(lines.size(), 1u) << readText(log);
        EXPECT_EQ(parsed(lines[0])["result"].text, "interrupted");
        EXPECT_EQ(parsed(lines[0])["exit"].number, status);
        EXPECT_EQ(parsed(lines[0])["board"].number, 1);
        if (c.json) {
            const auto results = eventsOf(result.out, "result");
            ASSERT_EQ(results.size(), 1u) << result.out;
            EXPECT_EQ(results[0]["result"].text, "interrupted");
            EXPECT_EQ(results[0]["exit"].number, status);
            bool told = false;
            for (const auto& m : eventsOf(result.out, "message"))
                told = told || m["text"].text == "interrupted; every port was stopped";
            EXPECT_TRUE(told) << result.out;
            EXPECT_NE(result.err.find(": board 1: interrupted"), std::string::npos);
        } else if (!c.arguments.empty()) {
            EXPECT_NE(result.out.find(target.portPath() + ": board 1: interrupted, "),
                      std::string::npos)
                << result.out;
        }
    }
}

// Every writer locks the log for its line, waiting at most 5 s; a fragment at the end of the
// log (a writer that died mid-line) is closed with a newline, never removed. The log names
// the baud rate as a number and an unlimited count as null.
TEST_F(CliLine, LogLinesAreLockedAndFragmentsClosed) {
    struct Case {
        const char* name;
        std::string before;
        std::chrono::milliseconds lockedFor; // 0: not locked; 1h: for the whole run
        int status;
        std::vector<std::string> keptLines; // the lines before the new one, as they stay
    };
    const std::string earlier = "{\"earlier\":true}";
    for (const Case& c : std::vector<Case>{
             {"ends whole", earlier + "\n", 0ms, 0, {earlier}},
             {"ends in a fragment", earlier + "\n{", 0ms, 0, {earlier, "{"}},
             {"locked for a moment", earlier + "\n", 1500ms, 0, {earlier}},
             {"locked beyond the limit", earlier + "\n", 1h, 5, {earlier}},
         }) {
        SCOPED_TRACE(c.name);
        SimulatedTarget& target = startTarget();
        const std::string log = (dir_ / "bench.log").string();
        std::ofstream(log, std::ios::trunc) << c.before;
        const int holder = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (c.lockedFor > 0ms) {
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        }
        std::thread release;
        if (c.lockedFor > 0ms && c.lockedFor < 1h)
            release = std::thread([&] {
                std::this_thread::sleep_for(c.lockedFor);
                ::flock(holder, LOCK_UN);
            });
        const auto result = run({"-p", target.portPath(), "--log", log});
        if (release.joinable())
            release.join();
        ::close(holder);
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
        auto lines = splitLines(readText(log));
        EXPECT_EQ(readText(log).back(), c.status == 0 ? '\n' : c.before.back());
        if (c.status != 0) {
            EXPECT_EQ(lines, c.keptLines);
            EXPECT_NE(result.err.find("cannot write the log: " + log +
                                      ": another program held its lock for more than 5 s"),
                      std::string::npos)
                << result.err;
            continue;
        }
        ASSERT_EQ(lines.size(), c.keptLines.size() + 1) << readText(log);
        const JsonValue entry = parsed(lines.back());
        lines.pop_back();
        EXPECT_EQ(lines, c.keptLines);
        EXPECT_EQ(entry["result"].text, "ok");
        EXPECT_EQ(entry["options"]["baud"].kind, JsonValue::Kind::number);
        EXPECT_EQ(entry["options"]["baud"].number, 115200);
        EXPECT_TRUE(entry["options"].has("count"));
        EXPECT_EQ(entry["options"]["count"].kind, JsonValue::Kind::null);
    }
}

// --log naming a file the run reads or writes otherwise, by any path, or something that is
// not a regular file, is a usage error before any port opens; nothing is appended to it.
TEST_F(CliLine, LogThatIsAnotherFileOfTheRunIsAUsageError) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (dir_ / "link.hex").string();
    fs::create_symlink(hexPath_, link);
    const std::string outFile = (dir_ / "out.txt").string();
    std::ofstream(outFile) << "";
    struct Case {
        std::string log;
        const char* fault;
        bool stdoutToFile;
    };
    for (const Case& c : std::vector<Case>{
             {hexPath_, "it is the HEX file being programmed", false},
             {(dir_ / "." / "board.hex").string(), "it is the HEX file", false},
             {link, "it is the HEX file", false},
             {settingsBase_ + ".ini", "it is the settings file", false},
             {outFile, "it is the file standard output writes to", true},
             {fifo, "not a regular file", false},
             {"/dev/null", "not a regular file", false},
         }) {
        SCOPED_TRACE(c.log);
        SimulatedTarget& target = startTarget();
        const std::string hexBefore = readText(hexPath_);
        const std::string settingsBefore = readText(settingsBase_ + ".ini");
        ChildOptions child;
        if (c.stdoutToFile) {
            child.stdoutTo = ChildOptions::Output::file;
            child.stdoutFile = outFile;
        }
        const auto started = std::chrono::steady_clock::now();
        const auto result = run({"-p", target.portPath(), "--json", "--log", c.log}, child);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "blocked in open";
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_NE(result.err.find("option '--log': "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.fault), std::string::npos) << result.err;
        EXPECT_TRUE(target.packets().empty());
        EXPECT_EQ(readText(hexPath_), hexBefore);
        EXPECT_EQ(readText(settingsBase_ + ".ini"), settingsBefore);
        if (c.stdoutToFile) {
            EXPECT_EQ(readText(outFile), "");
        }
    }
}

// With --json standard output is a record: a write it refuses (a full device, a reader that
// went away) is told on standard error and ends the line like a log failure, exit 5.
TEST_F(CliLine, StandardOutputThatRefusesJsonLinesEndsTheLine) {
    struct Case {
        const char* name;
        ChildOptions::Output to;
        const char* reason;
    };
    for (const Case& c : std::vector<Case>{
             {"full device", ChildOptions::Output::file, "No space left on device"},
             {"reader gone", ChildOptions::Output::closedPipe, "its reader closed it"},
         }) {
        SCOPED_TRACE(c.name);
        SimulatedTarget& target = startTarget();
        ChildOptions child;
        child.stdoutTo = c.to;
        child.stdoutFile = "/dev/full";
        const auto result =
            run({"-p", target.portPath(), "--run", "--count", "3", "--json"}, child);
        EXPECT_EQ(result.exitStatus, 5) << result.err;
        EXPECT_NE(
            result.err.find(std::string("sorbel-cli: cannot write standard output: ") + c.reason),
            std::string::npos)
            << result.err;
        EXPECT_EQ(commandsByBoard(target).count(2), 0u) << "a board after the record was lost";
    }
}

// True when no process holds the device under its lock: sorbel-cli has closed it.
bool released(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

// Standard output that nobody reads (a 4 KiB pipe, full) never holds up the worker: the
// download completes, every command acknowledged, and Ctrl-C then ends the program within
// its usual stop.
TEST_F(CliLine, UnreadStandardOutputNeverStallsTheBoard) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"text", {}, 0}, {"json", {"--json"}, 5}, // its last records are lost
         }) {
        SCOPED_TRACE(c.name);
        SimulatedTarget& target = startTarget();
        ChildOptions child;
        child.stdoutTo = ChildOptions::Output::fullPipe;
        child.signal = SIGINT;
        // Ctrl-C once the board is over: the run command was answered and sorbel-cli has let
        // the port go (the poll after the one that saw it free, so that the worker's last
        // report is in too). Earlier, a loaded machine may still have the board running, and
        // 130 for a board cut short would be right.
        bool seenFree = false;
        child.signalWhen = [&](const std::string&, const std::string&) {
            if (seenFree)
                return true;
            seenFree = target.runStarted() && released(target.portPath());
            return false;
        };
        std::vector<std::string> arguments = {"-p", target.portPath(), "--verify", "--run"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = run(arguments, child);
        ASSERT_TRUE(result.signalSent) << result.err;
        EXPECT_EQ(commandsByBoard(target), (std::map<int, std::string>{{1, "EWWVVR"}}));
        for (const auto& p : target.packets())
            EXPECT_EQ(p.answer, 0x06) << "command " << p.number;
        EXPECT_LT(result.afterSignal, 3s);
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
    }
}

// With --json every message that goes to standard error is a message event too.
TEST_F(CliLine, MessagesAreJsonEventsToo) {
    TargetOptions options;
    options.idText = "NOT A LOADER";
    SimulatedTarget& target = startTarget(options);
    const auto result = run({"-p", target.portPath(), "--timeout", "1", "--json"});
    EXPECT_EQ(result.exitStatus, 3) << result.err;
    const auto messages = eventsOf(result.out, "message");
    ASSERT_EQ(messages.size(), 1u) << result.out;
    EXPECT_EQ(messages[0]["port"].text, target.portPath());
    EXPECT_TRUE(messages[0]["text"].text.starts_with("No answer from the target on " +
                                                     target.portPath() + " within 1 s"))
        << messages[0]["text"].text;
    EXPECT_NE(result.err.find(messages[0]["text"].text), std::string::npos) << result.err;
}

// The end of the input at the Enter prompt before --count boards ends the line early: 6.
TEST_F(CliLine, EndOfInputBeforeTheCountExitsSix) {
    SimulatedTarget& target = startTarget();
    ChildOptions options;
    options.input = [&](const std::string&, const std::string& err) -> std::optional<std::string> {
        if (err.find(": board 2: connect it and press Enter") != std::string::npos)
            return std::nullopt;
        return err.find(": board 1: connect it") != std::string::npos ? "\n" : "";
    };
    const auto result =
        run({"-p", target.portPath(), "--run", "--count", "3", "--reset=dtr"}, options);
    EXPECT_EQ(result.exitStatus, 6) << result.err;
    EXPECT_EQ(commandsByBoard(target), (std::map<int, std::string>{{1, "EWWR"}}));
}

// A file name with a line break stays one "file:" line, escaped as in the table.
TEST_F(CliLine, FileNameWithALineBreakIsOneLine) {
    const std::string odd = (dir_ / "fw\nnew.hex").string();
    fs::copy_file(hexPath_, odd);
    SimulatedTarget& target = startTarget();
    ChildOptions options;
    options.program = cliProgram;
    options.arguments = {"--settings", settingsBase_, "-p", target.portPath(), odd};
    const auto result = runChild(options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto lines = splitLines(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "file: " + (fs::canonical(dir_) / "fw\\x0anew.hex").string() + " (32 data bytes)");
}

// The exit status, one order, first match wins: a signal that cut a board or a counted line
// short; the worst board (4, 3, 1); a record lost (5); a line ended early (6); else 0.
TEST(ExitStatus, OneOrderFirstMatchWins) {
    struct Case {
        RunOutcome outcome;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {{SIGTERM, true, 4, true, true}, 128 + SIGTERM},
             {{SIGINT, false, 1, true, true}, 1}, // a signal between boards: the boards' status
             {{SIGINT, false, 0, false, false}, 0},
             {{0, false, 4, true, true}, 4},
             {{0, false, 3, true, true}, 3},
             {{0, false, 1, true, true}, 1},
             {{0, false, 0, true, true}, 5},
             {{0, false, 0, false, true}, 6},
             {{0, false, 0, false, false}, 0},
         }) {
        EXPECT_EQ(exitStatusFor(c.outcome), c.status)
            << c.outcome.signal << " " << c.outcome.signalCutShort << " " << c.outcome.worstStatus
            << " " << c.outcome.recordLost << " " << c.outcome.endedEarly;
    }
}

} // namespace
} // namespace sorbel::cli::test
