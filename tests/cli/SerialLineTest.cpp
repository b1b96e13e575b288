// Serial numbers on a line of boards, end to end: sorbel-cli processes on sorbel-target
// programs (each on a pseudo-terminal, boards one after another), sharing one store, an SQLite
// file or a database on a throw-away PostgreSQL cluster. Each board's number is checked in
// the store, in sorbel-cli's records and in the flash the target's packet log shows it got;
// a failed verify, a refused write, numbers running out, a board stopped by SIGTERM, and a
// process killed outright in the middle of a board; --stats over a store and a log whose
// contents the test wrote.
#include "ChildProcess.h"
#include "JsonLines.h"
#include "TargetProcess.h"

#include "../store/FreezingProxy.h"
#include "../store/StoreFixture.h"
#include "store/NumberStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sorbel::cli::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::test::PostgresCluster;
using store::test::StoreFixture;
using store::test::StoreKind;

const std::string cliProgram = SORBEL_CLI_PROGRAM;
// Two 16-byte records at 0x0000 (bytes 0x01 to 0x20): one page erase, two writes, then Run.
const std::string twoRecords = ":100000000102030405060708090A0B0C0D0E0F1068\n"
                               ":100010001112131415161718191A1B1C1D1E1F2058\n"
                               ":00000001FF\n";
constexpr std::uint32_t fileBytes = 32;
// After Run the board is away this long, then a fresh one is there: longer than the second
// of silence sorbel-cli waits for between boards, with a second to spare, so that a loaded
// machine that looks late still finds the gap (else the fresh board answers first and seems
// the board just done, still there).
const std::string awayMs = "2000";
constexpr auto cliLimit = 60s;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where a process writes the numbers: the option's text and what it means, worked out here
// independently of the program.
struct Field {
    std::string text; // --serial's value
    std::uint32_t address = 0;
    std::string format; // le32, be32, le16, be16, ascii:N

    std::vector<std::uint8_t> bytes(std::uint64_t number) const {
        std::vector<std::uint8_t> out;
        if (format.rfind("ascii:", 0) == 0) {
            std::string digits = std::to_string(number);
            const std::size_t width = std::stoul(format.substr(6));
            digits.insert(0, width - std::min(width, digits.size()), '0');
            return std::vector<std::uint8_t>(digits.begin(), digits.end());
        }
        const int width = format.substr(2) == "32" ? 4 : 2;
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
        if (format.rfind("be", 0) == 0)
            std::reverse(out.begin(), out.end());
        return out;
    }
};

// One "PORT: board N: RESULT, B bytes, S s[, serial K[ void]]" line of a --repeat line.
struct BoardLine {
    std::string port;
    int board = 0;
    std::string result;
    std::optional<std::uint64_t> serial;
    bool voided = false;
};

std::vector<BoardLine> boardLines(const std::string& out) {
    static const std::regex pattern(
        "(.+): board ([0-9]+): ([a-z ]+), [0-9]+ bytes, [0-9.]+ s(, serial ([0-9]+)( void)?)?");
    std::vector<BoardLine> lines;
    for (const auto& line : splitLines(out)) {
        std::smatch m;
        if (!std::regex_match(line, m, pattern))
            continue;
        BoardLine b;
        b.port = m[1];
        b.board = std::stoi(m[2]);
        b.result = m[3];
        if (m[5].matched)
            b.serial = std::stoull(m[5]);
        b.voided = m[6].matched;
        lines.push_back(b);
    }
    return lines;
}

// The numbers each "PORT: Serial number N." status line gave, port by port, in order.
std::map<std::string, std::vector<std::uint64_t>> numbersAnnounced(const std::string& out) {
    static const std::regex pattern("(.+): Serial number ([0-9]+)\\.");
    std::map<std::string, std::vector<std::uint64_t>> numbers;
    for (const auto& line : splitLines(out)) {
        std::smatch m;
        if (std::regex_match(line, m, pattern))
            numbers[m[1]].push_back(std::stoull(m[2]));
    }
    return numbers;
}

std::unique_ptr<store::NumberStore> openStore(const std::string& location) {
    std::string error;
    auto opened = store::openSerialStore(location, {}, error);
    EXPECT_TRUE(opened) << error;
    return opened;
}

std::optional<store::SerialState> stateOf(store::NumberStore& s, std::uint64_t number) {
    std::string error;
    const auto state = s.state(number, error);
    EXPECT_EQ(error, "") << "number " << number;
    return state;
}

std::vector<store::BoardRecord> rowsOf(store::NumberStore& s) {
    std::vector<store::BoardRecord> rows;
    std::string error;
    EXPECT_TRUE(s.boards(rows, error)) << error;
    return rows;
}

std::uint64_t voidCountOf(store::NumberStore& s) {
    std::uint64_t count = 0;
    std::string error;
    EXPECT_TRUE(s.voidCount(count, error)) << error;
    return count;
}

// The bench: a HEX file, a settings file, the targets and the runs of sorbel-cli.
class LineBench {
public:
    LineBench() {
        std::string pattern = (fs::temp_directory_path() / "sorbel-serial-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a folder";
            return;
        }
        dir_ = pattern;
        hexPath_ = (dir_ / "board.hex").string();
        std::ofstream(hexPath_) << twoRecords;
        setVerify(false);
    }
    ~LineBench() {
        targets_.clear();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void setVerify(bool verify) {
        std::ofstream(settingsBase() + ".ini", std::ios::trunc)
            << "[Sorbel]\nBaud=115200\nMassErase=No\nProgram=Yes\nVerify="
            << (verify ? "Yes" : "No") << "\n";
    }
    std::string settingsBase() const { return (dir_ / "line").string(); }
    const fs::path& dir() const { return dir_; }

    // A line of boards on a new port; its packet log is written when it stops.
    TargetProcess& startTarget(std::vector<std::string> extra = {},
                               const std::string& baud = "115200") {
        std::vector<std::string> arguments = {"--baud", baud, "--away-ms", awayMs};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const std::string log = (dir_ / ("target" + std::to_string(targets_.size()) + ".log"));
        targets_.push_back(std::make_unique<TargetProcess>(arguments, log));
        EXPECT_NE(targets_.back()->port(), "") << "sorbel-target did not start";
        return *targets_.back();
    }
    // Ends every target so that their logs are there.
    void stopTargets() {
        for (auto& t : targets_) {
            const ChildResult r = t->stop();
            EXPECT_EQ(r.exitStatus, 0) << "ended " << r.afterSignal.count() << " ms after SIGTERM\n"
                                       << r.out << r.err;
        }
    }

    ChildResult run(std::vector<std::string> arguments, ChildOptions options = {}) const {
        arguments.insert(arguments.begin(), {"--settings", settingsBase()});
        arguments.push_back(hexPath_);
        options.program = cliProgram;
        options.arguments = std::move(arguments);
        options.limit = cliLimit;
        ChildResult result = runChild(options);
        EXPECT_FALSE(result.timedOut) << "stdout:\n" << result.out << "\nstderr:\n" << result.err;
        return result;
    }
    // sorbel-cli --serial-store-create STORE --serial-first N [--serial-last M]: the one act
    // that makes a store (a line never does); made, or the test fails.
    ChildResult createStore(const std::string& location, const std::string& first = "1",
                            const std::string& last = "") const {
        ChildOptions options;
        options.program = cliProgram;
        options.arguments = {"--serial-store-create", location, "--serial-first", first};
        if (!last.empty())
            options.arguments.insert(options.arguments.end(), {"--serial-last", last});
        options.limit = 30s;
        const ChildResult result = runChild(options);
        EXPECT_FALSE(result.timedOut) << result.err;
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        return result;
    }
    // --stats SOURCE [--json]: no settings, no file. asOther: as a user who owns no file here
    // (nobody, when the test runs as root, whom file modes do not bind).
    ChildResult stats(const std::string& source, bool json, bool asOther = false) const {
        ChildOptions options;
        options.program = cliProgram;
        options.arguments = {"--stats", source};
        if (asOther && ::geteuid() == 0) {
            options.program = "/usr/sbin/runuser";
            options.arguments = {"-u", "nobody", "--", cliProgram, "--stats", source};
        }
        if (json)
            options.arguments.push_back("--json");
        options.limit = 30s;
        ChildResult result = runChild(options);
        EXPECT_FALSE(result.timedOut) << result.err;
        return result;
    }

private:
    fs::path dir_;
    std::string hexPath_;
    std::vector<std::unique_ptr<TargetProcess>> targets_;
};

// Each board of a port as its target's log shows it: the number at the field in its flash,
// and the file's own bytes (the number in their place where the field covers them).
void expectFlashHolds(const TargetProcess& target, const Field& field,
                      const std::vector<std::optional<std::uint64_t>>& numbers) {
    const auto boards = packetsByBoard(readPacketLog(target.logPath()));
    ASSERT_EQ(boards.size(), numbers.size()) << target.logPath();
    for (std::size_t b = 0; b < boards.size(); ++b) {
        SCOPED_TRACE("board " + std::to_string(b + 1) + " of " + target.logPath() + ", " +
                     commandLetters(boards[b]));
        const auto flash = flashOf(boards[b]);
        std::map<std::uint32_t, std::uint8_t> expected;
        for (std::uint32_t a = 0; a < fileBytes; ++a)
            expected[a] = static_cast<std::uint8_t>(a + 1);
        if (numbers[b]) {
            const auto bytes = field.bytes(*numbers[b]);
            for (std::size_t i = 0; i < bytes.size(); ++i)
                expected[field.address + static_cast<std::uint32_t>(i)] = bytes[i];
        }
        std::vector<std::uint8_t> got, want;
        for (const auto& [address, byte] : expected) {
            got.push_back(flash[address]);
            want.push_back(byte);
        }
        EXPECT_EQ(got, want);
    }
}

class SerialLine : public ::testing::Test {
protected:
    LineBench bench_;
};

// Four processes at once, two ports each, ten boards a port, one SQLite file made before
// they start: the numbers 1 to 80, each once, each used, each in its board's
// flash in its process's format (beside the file in its page, as text, in a page of its own,
// over the file's own bytes), each board recorded with its station in the store and the log.
TEST_F(SerialLine, FourProcessesShareOneSqliteFile) {
    const std::string storePath = (bench_.dir() / "line.db").string();
    const std::string log = (bench_.dir() / "line.log").string();
    struct Station {
        std::string name;
        Field field;
    };
    const std::vector<Station> stations = {
        {"st-1", {"0x0100", 0x0100, "le32"}},
        {"st-2", {"0x0180:ascii:6", 0x0180, "ascii:6"}},
        {"st-3", {"4096:be16", 0x1000, "be16"}},
        {"st-4", {"0x0010:be32", 0x0010, "be32"}},
    };
    constexpr int boardsPerPort = 10;
    bench_.createStore(storePath);
    std::vector<std::pair<TargetProcess*, TargetProcess*>> targets;
    for (std::size_t s = 0; s < stations.size(); ++s)
        targets.emplace_back(&bench_.startTarget(), &bench_.startTarget());
    std::vector<ChildResult> results(stations.size());
    std::vector<std::thread> processes;
    for (std::size_t s = 0; s < stations.size(); ++s)
        processes.emplace_back([&, s] {
            results[s] = bench_.run(
                {"-p", targets[s].first->port(), "-p", targets[s].second->port(), "--run",
                 "--count", std::to_string(boardsPerPort), "--serial", stations[s].field.text,
                 "--serial-store", storePath, "--station", stations[s].name, "--log", log});
        });
    for (auto& p : processes)
        p.join();
    bench_.stopTargets();

    std::map<std::uint64_t, std::string> owner;   // number -> "port board N"
    std::map<std::string, std::string> stationOf; // port -> station
    for (std::size_t s = 0; s < stations.size(); ++s) {
        SCOPED_TRACE(stations[s].name);
        const ChildResult& r = results[s];
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        const auto announced = numbersAnnounced(r.out);
        for (TargetProcess* t : {targets[s].first, targets[s].second}) {
            const std::string port = t->port();
            stationOf[port] = stations[s].name;
            std::vector<std::optional<std::uint64_t>> numbers;
            for (const BoardLine& b : boardLines(r.out)) {
                if (b.port != port)
                    continue;
                EXPECT_EQ(b.board, static_cast<int>(numbers.size()) + 1);
                EXPECT_EQ(b.result, "ok");
                EXPECT_FALSE(b.voided);
                ASSERT_TRUE(b.serial) << "no number on board " << b.board << " of " << port;
                const auto [at, fresh] =
                    owner.emplace(*b.serial, port + " board " + std::to_string(b.board));
                EXPECT_TRUE(fresh) << "number " << *b.serial << " given twice: " << at->second
                                   << " and " << port << " board " << b.board;
                numbers.push_back(b.serial);
            }
            ASSERT_EQ(numbers.size(), static_cast<std::size_t>(boardsPerPort)) << r.out;
            std::vector<std::uint64_t> plain;
            for (const auto& n : numbers)
                plain.push_back(*n);
            EXPECT_EQ(announced.count(port) ? announced.at(port) : std::vector<std::uint64_t>{},
                      plain)
                << "status lines against result lines";
            expectFlashHolds(*t, stations[s].field, numbers);
        }
    }
    ASSERT_EQ(owner.size(), 80u);
    EXPECT_EQ(owner.begin()->first, 1u);
    EXPECT_EQ(owner.rbegin()->first, 80u);

    auto store = openStore(storePath);
    ASSERT_TRUE(store);
    for (std::uint64_t n = 1; n <= 80; ++n)
        EXPECT_EQ(stateOf(*store, n), store::SerialState::used) << n;
    EXPECT_EQ(stateOf(*store, 81), std::nullopt);
    EXPECT_EQ(voidCountOf(*store), 0u);
    const auto rows = rowsOf(*store);
    ASSERT_EQ(rows.size(), 80u);
    for (const auto& row : rows) {
        ASSERT_TRUE(row.serial) << row.port << " board " << row.board;
        EXPECT_EQ(row.serialState, "used");
        EXPECT_EQ(row.result, "ok");
        EXPECT_EQ(row.station, stationOf[row.port]) << row.port;
        EXPECT_EQ(owner[*row.serial], row.port + " board " + std::to_string(row.board));
    }

    const auto logLines = splitLines(readText(log));
    ASSERT_EQ(logLines.size(), 80u);
    for (const auto& line : logLines) {
        const JsonValue v = parsed(line);
        const std::string port = v["port"].text;
        EXPECT_EQ(v["station"].text, stationOf[port]) << line;
        EXPECT_EQ(v["serial_state"].text, "used") << line;
        EXPECT_EQ(owner[static_cast<std::uint64_t>(v["serial"].number)],
                  port + " board " + std::to_string(static_cast<int>(v["board"].number)))
            << line;
    }

    const ChildResult stats = bench_.stats(storePath, true);
    ASSERT_EQ(stats.exitStatus, 0) << stats.err;
    const JsonValue figures = parsed(stats.out);
    EXPECT_EQ(figures["boards"].number, 80);
    EXPECT_EQ(figures["ok"].number, 80);
    EXPECT_EQ(figures["failed"].number, 0);
    EXPECT_EQ(figures["yield"].number, 1);
    EXPECT_EQ(figures["void_numbers"].number, 0);
    ASSERT_EQ(figures["per_station"].fields.size(), stations.size()) << stats.out;
    for (const auto& s : stations)
        EXPECT_EQ(figures["per_station"][s.name]["boards"].number, 20) << s.name;
    ASSERT_EQ(figures["per_port"].fields.size(), 8u) << stats.out;
    for (const auto& [port, group] : figures["per_port"].fields)
        EXPECT_EQ(group["ok"].number, boardsPerPort) << port;
}

// Board 2 fails. Refused at its verify, after its number went out: the number is void and
// board 3 gets the next one. Refused at its first write, before any byte of the number was
// sent: the number goes back and board 3 gets it.
TEST_F(SerialLine, FailedBoardVoidsItsNumberOnlyOnceItWasSent) {
    // With verify, each board gets: E, W W (the file), W (the number), V V V, R.
    constexpr int packetsPerBoard = 8;
    constexpr int board2 = packetsPerBoard; // the packet before board 2's first
    struct Case {
        const char* name;
        int firstRefused; // ten in a row from here: every attempt of that command
        std::optional<std::uint64_t> board2Number;
        bool board2Void;
        std::uint64_t board3Number;
        std::map<std::uint64_t, std::optional<store::SerialState>> states;
    };
    using store::SerialState;
    for (const Case& c : std::vector<Case>{
             {"verify refused",
              board2 + 5,
              2,
              true,
              3,
              {{1, SerialState::used},
               {2, SerialState::voided},
               {3, SerialState::used},
               {4, std::nullopt}}},
             {"first write refused",
              board2 + 2,
              std::nullopt,
              false,
              2,
              {{1, SerialState::used}, {2, SerialState::used}, {3, std::nullopt}}},
         }) {
        SCOPED_TRACE(c.name);
        LineBench bench;
        bench.setVerify(true);
        const Field field{"0x0100:le32", 0x0100, "le32"};
        std::string refused;
        for (int n = c.firstRefused; n < c.firstRefused + 10; ++n)
            refused += (refused.empty() ? "" : ",") + std::to_string(n);
        // The failed board stays in its loader until it has been idle a while.
        TargetProcess& target = bench.startTarget({"--nak-on", refused, "--idle-away-ms", "800"});
        const std::string storePath = (bench.dir() / "line.db").string();
        bench.createStore(storePath);
        const std::string log = (bench.dir() / "line.log").string();
        const ChildResult r = bench.run({"-p", target.port(), "--run", "--count", "3", "--serial",
                                         field.text, "--serial-store", storePath, "--log", log});
        bench.stopTargets();
        EXPECT_EQ(r.exitStatus, 1) << r.err;

        const auto lines = boardLines(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0].result, "ok");
        EXPECT_EQ(lines[0].serial, 1u);
        EXPECT_EQ(lines[1].result, "flash error");
        EXPECT_EQ(lines[1].serial, c.board2Number) << r.out;
        EXPECT_EQ(lines[1].voided, c.board2Void) << r.out;
        EXPECT_EQ(lines[2].result, "ok");
        EXPECT_EQ(lines[2].serial, c.board3Number) << r.out;
        EXPECT_FALSE(lines[2].voided);

        const auto logLines = splitLines(readText(log));
        ASSERT_EQ(logLines.size(), 3u) << readText(log);
        for (std::size_t b = 0; b < lines.size(); ++b) {
            const JsonValue v = parsed(logLines[b]);
            EXPECT_EQ(v["board"].number, static_cast<double>(b + 1));
            if (lines[b].serial) {
                EXPECT_EQ(v["serial"].number, static_cast<double>(*lines[b].serial)) << logLines[b];
                EXPECT_EQ(v["serial_state"].text, lines[b].voided ? "void" : "used") << logLines[b];
            } else {
                EXPECT_EQ(v["serial"].kind, JsonValue::Kind::null) << logLines[b];
            }
        }

        auto store = openStore(storePath);
        ASSERT_TRUE(store);
        for (const auto& [number, state] : c.states)
            EXPECT_EQ(stateOf(*store, number), state) << number;
        const auto rows = rowsOf(*store);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[1].result, "failed");
        EXPECT_EQ(rows[1].serial, c.board2Number);
        EXPECT_EQ(rows[1].serialState, c.board2Number ? "void" : "");

        // What board 2 holds: its number when the refusal came after it, else nothing of it
        // (nor of the file: its first write never went through).
        const auto boards = packetsByBoard(readPacketLog(target.logPath()));
        ASSERT_EQ(boards.size(), 3u);
        const auto flash2 = flashOf(boards[1]);
        const std::vector<std::uint8_t> atField(flash2.begin() + field.address,
                                                flash2.begin() + field.address + 4);
        EXPECT_EQ(atField, c.board2Number ? field.bytes(*c.board2Number)
                                          : std::vector<std::uint8_t>(4, 0xFF))
            << commandLetters(boards[1]);
        EXPECT_EQ(flashOf(boards[2])[field.address], field.bytes(c.board3Number)[0]);
    }
}

// A line never makes a store: one that finds none refuses to start (2), naming the command
// that makes one, and leaves no file. That command makes it once (0) and refuses a second
// time (2); after it, a line's --serial-first must be the store's.
TEST_F(SerialLine, OnlyItsOwnCommandMakesAStore) {
    const std::string storePath = (bench_.dir() / "line.db").string();
    TargetProcess& target = bench_.startTarget();
    const std::vector<std::string> line = {"-p",     target.port(), "--run",  "--count",
                                           "1",      "--serial",    "0x0100", "--serial-store",
                                           storePath};
    const ChildResult refused = bench_.run(line);
    EXPECT_EQ(refused.exitStatus, 2) << refused.err;
    EXPECT_NE(
        refused.err.find("sorbel-cli --serial-store-create " + storePath + " --serial-first N"),
        std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("Serial number"), std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(storePath));
    for (const char* beside : {"-wal", "-shm", "-stations"})
        EXPECT_FALSE(fs::exists(storePath + beside)) << beside;

    const ChildResult made = bench_.createStore(storePath, "100", "199");
    EXPECT_NE(made.out.find("serial store " + storePath + " made: numbers from 100 to 199"),
              std::string::npos)
        << made.out;
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {{"--serial-store-create", storePath, "--serial-first", "1"}, "already holds"},
             {{"--serial-store-create", storePath}, "give --serial-first N"},
             {{"--serial-store-create", storePath + "2", "--serial-first", "9", "--serial-last",
               "3"},
              "--serial-last 3: below the first number 9"},
         }) {
        SCOPED_TRACE(c.words[c.words.size() - 1]);
        ChildOptions options;
        options.program = cliProgram;
        options.arguments = c.words;
        options.limit = 30s;
        const ChildResult r = runChild(options);
        EXPECT_EQ(r.exitStatus, 2) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(storePath + "2"));

    std::vector<std::string> otherFirst = line;
    otherFirst.insert(otherFirst.end(), {"--serial-first", "1"});
    const ChildResult mismatch = bench_.run(otherFirst);
    EXPECT_EQ(mismatch.exitStatus, 2) << mismatch.err;
    EXPECT_NE(mismatch.err.find("the first number 1 differs from the store's 100"),
              std::string::npos)
        << mismatch.err;
    const ChildResult ran = bench_.run(line);
    bench_.stopTargets();
    EXPECT_EQ(ran.exitStatus, 0) << ran.err;
    EXPECT_NE(ran.out.find("Serial number 100."), std::string::npos) << ran.out;
}

// The store deleted under a running --repeat line (the file and its journal, or the -wal
// alone) while its first board is programmed: the line ends before the next board with
// status 5, naming the store, and gives no number after the one it had.
TEST_F(SerialLine, StoreRemovedUnderARunningLineEndsItBeforeTheNextBoard) {
    for (const std::vector<std::string>& removed :
         {std::vector<std::string>{"", "-wal", "-shm"}, std::vector<std::string>{"-wal"}}) {
        SCOPED_TRACE(removed.size());
        LineBench bench;
        const std::string storePath = (bench.dir() / "s.db").string();
        bench.createStore(storePath);
        TargetProcess& target = bench.startTarget({"--answer-delay-us", "W:300000"});
        bool done = false;
        ChildOptions child;
        child.signalWhen = [&](const std::string& out, const std::string&) {
            if (!done && out.find("Serial number 1.") != std::string::npos) {
                done = true;
                for (const std::string& suffix : removed)
                    fs::remove(storePath + suffix);
            }
            return false;
        };
        const ChildResult r = bench.run({"-p", target.port(), "--run", "--count", "3", "--serial",
                                         "0x0100", "--serial-store", storePath},
                                        child);
        bench.stopTargets();
        ASSERT_TRUE(done) << r.out;
        EXPECT_EQ(r.exitStatus, 5) << r.err;
        EXPECT_NE(r.err.find("sorbel-cli: serial store " + storePath + " was removed or replaced"),
                  std::string::npos)
            << r.err;
        // One port: its status lines carry no port name.
        const std::size_t first = r.out.find("Serial number ");
        ASSERT_NE(first, std::string::npos) << r.out;
        EXPECT_EQ(r.out.compare(first, 16, "Serial number 1."), 0) << r.out;
        EXPECT_EQ(r.out.find("Serial number ", first + 1), std::string::npos) << r.out;
    }
}

// A sequence of three numbers (5 to 7) on a line of five boards: the three boards get them,
// the fourth is never programmed, and the line ends early (6) saying so.
TEST_F(SerialLine, NumbersRunningOutEndTheLineEarly) {
    const Field field{"0x0100:be32", 0x0100, "be32"};
    TargetProcess& target = bench_.startTarget();
    const std::string storePath = (bench_.dir() / "line.db").string();
    bench_.createStore(storePath, "5", "7");
    const ChildResult r =
        bench_.run({"-p", target.port(), "--run", "--count", "5", "--serial", field.text,
                    "--serial-store", storePath, "--serial-first", "5", "--serial-last", "7"});
    bench_.stopTargets();
    EXPECT_EQ(r.exitStatus, 6) << r.err;
    EXPECT_NE(
        r.err.find("sorbel-cli: no serial number left in " + storePath + "; the line ended early"),
        std::string::npos)
        << r.err;
    std::vector<std::optional<std::uint64_t>> numbers;
    for (const BoardLine& b : boardLines(r.out)) {
        EXPECT_EQ(b.result, "ok");
        numbers.push_back(b.serial);
    }
    EXPECT_EQ(numbers, (std::vector<std::optional<std::uint64_t>>{5, 6, 7})) << r.out;
    expectFlashHolds(target, field, numbers);
    auto store = openStore(storePath);
    ASSERT_TRUE(store);
    EXPECT_EQ(rowsOf(*store).size(), 3u);
    EXPECT_EQ(store->sequence().first, 5u);
    EXPECT_EQ(store->sequence().last, 7u);
}

// A JSON progress event of the write pass with bytes done, after `after` in the output.
bool writeUnderWay(const std::string& out, std::size_t after) {
    std::size_t start = out.find('\n', after);
    while (start != std::string::npos) {
        const std::size_t end = out.find('\n', start + 1);
        if (end == std::string::npos)
            return false;
        std::string error;
        const auto v = JsonReader::parse(out.substr(start + 1, end - start - 1), error);
        if (v && (*v)["event"].text == "progress" && (*v)["pass"].text == "write" &&
            (*v)["done"].number > 0)
            return true;
        start = end;
    }
    return false;
}

// A process killed outright in the middle of board 2's write pass, its number on the board:
// the number stays reserved by a process that is gone (a reading sees it so) until the next
// process opens the store, which voids it and goes on from the number after it; it is never
// given again.
TEST_F(SerialLine, ProcessKilledInTheMiddleOfABoardLeavesItsNumberVoid) {
    const std::string storePath = (bench_.dir() / "line.db").string();
    bench_.createStore(storePath);
    // In the file's first record: the first write carries it. Each write is answered after
    // 0.3 s, so the kill finds the pass under way.
    const Field field{"0x0004", 0x0004, "le32"};
    TargetProcess& slow = bench_.startTarget({"--answer-delay-us", "W:300000"});
    ChildOptions killer;
    killer.signal = SIGKILL;
    killer.signalWhen = [](const std::string& out, const std::string&) {
        const std::size_t at = out.find("\"Serial number 2.\"");
        return at != std::string::npos && writeUnderWay(out, at);
    };
    const ChildResult killed = bench_.run({"-p", slow.port(), "--run", "--count", "3", "--json",
                                           "--serial", field.text, "--serial-store", storePath},
                                          killer);
    ASSERT_TRUE(killed.signalSent) << killed.out << killed.err;
    EXPECT_EQ(killed.exitStatus, 128 + SIGKILL);
    {
        std::string error;
        store::SequenceRequest readOnly;
        readOnly.readOnly = true;
        auto store = store::openSerialStore(storePath, readOnly, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(stateOf(*store, 1), store::SerialState::used);
        EXPECT_EQ(stateOf(*store, 2), store::SerialState::reserved);
        std::uint64_t gone = 0;
        EXPECT_TRUE(store->goneCount(gone, error)) << error;
        EXPECT_EQ(gone, 1u);
    }

    TargetProcess& next = bench_.startTarget();
    const ChildResult after = bench_.run({"-p", next.port(), "--run", "--count", "2", "--serial",
                                          field.text, "--serial-store", storePath});
    bench_.stopTargets();
    EXPECT_EQ(after.exitStatus, 0) << after.err;
    std::vector<std::optional<std::uint64_t>> numbers;
    for (const BoardLine& b : boardLines(after.out))
        numbers.push_back(b.serial);
    EXPECT_EQ(numbers, (std::vector<std::optional<std::uint64_t>>{3, 4})) << after.out;

    auto store = openStore(storePath);
    ASSERT_TRUE(store);
    EXPECT_EQ(stateOf(*store, 2), store::SerialState::voided);
    EXPECT_EQ(voidCountOf(*store), 1u);
    const auto rows = rowsOf(*store);
    ASSERT_EQ(rows.size(), 3u); // board 1 of the killed process, then the next process's two
    EXPECT_EQ(rows[0].serial, 1u);
    EXPECT_EQ(rows[1].serial, 3u);
    EXPECT_EQ(rows[2].serial, 4u);

    // The killed board had its number in its flash (its first write went through), and no
    // Run; the file's first record is all it got.
    const auto boards = packetsByBoard(readPacketLog(slow.logPath()));
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[1].back().command, 'W') << commandLetters(boards[1]);
    const auto flash = flashOf(boards[1]);
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin() + 4, flash.begin() + 8), field.bytes(2));
    expectFlashHolds(next, field, numbers);
}

class SerialLineStore : public StoreFixture {
protected:
    LineBench bench_;
};

// SIGTERM in the middle of board 2 stops the line gracefully and records the board as
// interrupted. Before any byte of its number went out (the number beside the file, sent after
// its two writes) the number goes back; once its write pass carried it (the number inside
// the file's first record) it is void. Either way the row is in the store and the records
// say the same.
TEST_P(SerialLineStore, SignalledBoardKeepsOrVoidsItsNumber) {
    struct Case {
        const char* name;
        Field field;
        bool afterFirstWrite; // the signal comes once the write pass has bytes done
        std::optional<std::uint64_t> board2Number;
        std::optional<store::SerialState> state2;
    };
    for (const Case& c : std::vector<Case>{
             {"before the number went out",
              {"0x0100", 0x0100, "le32"},
              false,
              std::nullopt,
              std::nullopt},
             {"after the number went out",
              {"0x0004", 0x0004, "le32"},
              true,
              2,
              store::SerialState::voided},
         }) {
        SCOPED_TRACE(c.name);
        LineBench bench;
        const std::string storePath = GetParam() == StoreKind::sqlite
                                          ? (bench.dir() / "line.db").string()
                                          : PostgresCluster::instance().newDatabase();
        bench.createStore(storePath);
        const std::string log = (bench.dir() / "line.log").string();
        // Each write answered after 0.3 s: the signal finds the pass under way.
        TargetProcess& target = bench.startTarget({"--answer-delay-us", "W:300000"});
        ChildOptions child;
        child.signal = SIGTERM;
        child.signalWhen = [&c](const std::string& out, const std::string&) {
            const std::size_t at = out.find("\"Serial number 2.\"");
            return at != std::string::npos && (!c.afterFirstWrite || writeUnderWay(out, at));
        };
        const ChildResult r =
            bench.run({"-p", target.port(), "--run", "--count", "3", "--json", "--serial",
                       c.field.text, "--serial-store", storePath, "--log", log},
                      child);
        bench.stopTargets();
        ASSERT_TRUE(r.signalSent) << r.out;
        EXPECT_EQ(r.exitStatus, 128 + SIGTERM) << r.err;

        const auto results = eventsOf(r.out, "result");
        const auto logLines = splitLines(readText(log));
        ASSERT_EQ(results.size(), 2u) << r.out;
        ASSERT_EQ(logLines.size(), 2u) << readText(log);
        for (const JsonValue& v : {results[1], parsed(logLines[1])}) {
            EXPECT_EQ(v["board"].number, 2);
            EXPECT_EQ(v["result"].text, "interrupted");
            EXPECT_FALSE(v.has("store")) << "row not written";
            if (c.board2Number) {
                EXPECT_EQ(v["serial"].number, static_cast<double>(*c.board2Number));
                EXPECT_EQ(v["serial_state"].text, "void");
            } else {
                EXPECT_FALSE(v.has("serial"));
            }
        }

        auto store = openStore(storePath);
        ASSERT_TRUE(store);
        EXPECT_EQ(stateOf(*store, 1), store::SerialState::used);
        EXPECT_EQ(stateOf(*store, 2), c.state2);
        EXPECT_EQ(stateOf(*store, 3), std::nullopt);
        const auto rows = rowsOf(*store);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].result, "interrupted");
        EXPECT_EQ(rows[1].exitStatus, 128 + SIGTERM);
        EXPECT_EQ(rows[1].serial, c.board2Number);

        const auto boards = packetsByBoard(readPacketLog(target.logPath()));
        ASSERT_EQ(boards.size(), 2u);
        const auto flash = flashOf(boards[1]);
        const std::vector<std::uint8_t> atField(flash.begin() + c.field.address,
                                                flash.begin() + c.field.address + 4);
        EXPECT_EQ(atField, c.board2Number ? c.field.bytes(*c.board2Number)
                                          : std::vector<std::uint8_t>(4, 0xFF))
            << commandLetters(boards[1]);
    }
}

// Three stations on one store at once, two ports and five boards each; one station is
// killed outright in the middle of a board. The others' boards go on: every number is given
// once, and what the dead station had reserved ends void (voided by the others as they
// reserve), never given again.
TEST_P(SerialLineStore, StationKilledWhileOthersGoOn) {
    struct Station {
        std::string name;
        Field field;
        bool killed;
    };
    const std::vector<Station> stations = {
        {"line-a", {"0x0100", 0x0100, "le32"}, false},
        {"line-b", {"0x0180:ascii:6", 0x0180, "ascii:6"}, false},
        {"line-c", {"0x0100:le16", 0x0100, "le16"}, true},
    };
    constexpr int boardsPerPort = 5;
    std::vector<std::pair<TargetProcess*, TargetProcess*>> targets;
    // The station to be killed writes slowly, so that the kill finds a write pass: each write
    // is answered 400 ms late, at 4800 baud, where an attempt listens 836 ms. The answer
    // comes within the first attempt with time to spare, and a loaded machine that delays it
    // further costs a resend, not the board (at 115200 an attempt listens 38 ms, such a write
    // lived on its resends, and a target held up 200 ms more failed it after ten).
    const std::string slowBaud = "4800";
    for (const auto& s : stations) {
        std::vector<std::string> extra;
        std::string baud = "115200";
        if (s.killed) {
            extra = {"--answer-delay-us", "W:400000"};
            baud = slowBaud;
        }
        targets.emplace_back(&bench_.startTarget(extra, baud), &bench_.startTarget(extra, baud));
    }
    // The store is made before the stations start.
    ASSERT_TRUE(open());
    std::vector<ChildResult> results(stations.size());
    std::vector<std::thread> processes;
    for (std::size_t s = 0; s < stations.size(); ++s)
        processes.emplace_back([&, s] {
            ChildOptions options;
            if (stations[s].killed) {
                // On its third board, once its write pass is under way.
                options.signal = SIGKILL;
                options.signalWhen = [](const std::string& out, const std::string&) {
                    std::size_t at = std::string::npos;
                    for (int i = 0; i < 3; ++i) {
                        at = out.find(": Serial number ", at + 1);
                        if (at == std::string::npos)
                            return false;
                    }
                    return out.find(": Downloading", at) != std::string::npos;
                };
            }
            std::vector<std::string> arguments = {"-p", targets[s].first->port(), "-p",
                                                  targets[s].second->port()};
            if (stations[s].killed)
                arguments.insert(arguments.end(), {"-b", slowBaud});
            arguments.insert(arguments.end(), {"--run", "--count", std::to_string(boardsPerPort),
                                               "--serial", stations[s].field.text, "--serial-store",
                                               location_, "--station", stations[s].name});
            results[s] = bench_.run(arguments, options);
        });
    for (auto& p : processes)
        p.join();
    bench_.stopTargets();

    std::map<std::uint64_t, std::string> used; // number -> station
    std::set<std::uint64_t> announced;         // by the killed station, its board unfinished
    for (std::size_t s = 0; s < stations.size(); ++s) {
        SCOPED_TRACE(stations[s].name);
        const ChildResult& r = results[s];
        if (stations[s].killed) {
            ASSERT_TRUE(r.signalSent) << r.out;
            EXPECT_EQ(r.exitStatus, 128 + SIGKILL);
        } else {
            EXPECT_EQ(r.exitStatus, 0) << r.err;
        }
        std::set<std::uint64_t> finished;
        for (TargetProcess* t : {targets[s].first, targets[s].second}) {
            std::vector<std::optional<std::uint64_t>> numbers;
            for (const BoardLine& b : boardLines(r.out)) {
                if (b.port != t->port())
                    continue;
                EXPECT_EQ(b.result, "ok");
                ASSERT_TRUE(b.serial) << r.out;
                EXPECT_TRUE(used.emplace(*b.serial, stations[s].name).second)
                    << "number " << *b.serial << " given twice";
                finished.insert(*b.serial);
                numbers.push_back(b.serial);
            }
            if (!stations[s].killed) {
                EXPECT_EQ(numbers.size(), static_cast<std::size_t>(boardsPerPort));
                expectFlashHolds(*t, stations[s].field, numbers);
            }
        }
        if (stations[s].killed)
            for (const auto& [port, numbers] : numbersAnnounced(r.out))
                for (const std::uint64_t n : numbers)
                    if (!finished.count(n))
                        announced.insert(n);
    }
    // The killed station had a board in its job: its number was announced.
    ASSERT_FALSE(announced.empty()) << results[2].out;

    auto store = open();
    ASSERT_TRUE(store);
    // Every number up to the last given is used or void: void, the killed station's numbers
    // (announced, or reserved by a board on its other port that had not yet said so).
    const std::uint64_t last = used.rbegin()->first;
    std::set<std::uint64_t> voided;
    for (std::uint64_t n = 1; n <= last + 2; ++n) {
        const auto state = stateOf(*store, n);
        if (state == store::SerialState::voided) {
            voided.insert(n);
            EXPECT_FALSE(used.count(n)) << n << " is void and was given to a board";
        } else if (n <= last) {
            EXPECT_EQ(state, store::SerialState::used) << n;
        } else {
            EXPECT_EQ(state, std::nullopt) << n;
        }
    }
    for (const std::uint64_t n : announced)
        EXPECT_TRUE(voided.count(n)) << n << " was left by the killed station and is not void";
    EXPECT_LE(voided.size(), 2u); // a board in its job on each of its ports at most
    EXPECT_EQ(voidCountOf(*store), voided.size());
    const auto rows = rowsOf(*store);
    EXPECT_EQ(rows.size(), used.size());
    for (const auto& row : rows) {
        ASSERT_TRUE(row.serial);
        EXPECT_EQ(row.station, used[*row.serial]) << *row.serial;
        EXPECT_EQ(row.serialState, "used");
    }

    const ChildResult stats = bench_.stats(location_, true);
    ASSERT_EQ(stats.exitStatus, 0) << stats.err;
    const JsonValue figures = parsed(stats.out);
    EXPECT_EQ(figures["boards"].number, static_cast<double>(used.size()));
    EXPECT_EQ(figures["void_numbers"].number, static_cast<double>(voided.size()));
    EXPECT_EQ(figures["per_station"]["line-a"]["ok"].number, 2 * boardsPerPort);
    EXPECT_EQ(figures["per_station"]["line-b"]["ok"].number, 2 * boardsPerPort);
}

// The figures of one group, as the test works them out from what it wrote.
struct Figures {
    double boards, ok, failed, yield, median, p95, voids;
};

void expectFigures(const JsonValue& got, const Figures& want, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(got.kind, JsonValue::Kind::object);
    EXPECT_EQ(got["boards"].number, want.boards);
    EXPECT_EQ(got["ok"].number, want.ok);
    EXPECT_EQ(got["failed"].number, want.failed);
    EXPECT_NEAR(got["yield"].number, want.yield, 1e-6);
    EXPECT_DOUBLE_EQ(got["median_seconds"].number, want.median);
    EXPECT_DOUBLE_EQ(got["p95_seconds"].number, want.p95);
    EXPECT_EQ(got["void_numbers"].number, want.voids);
}

using Groups = std::map<std::string, std::map<std::string, Figures>>;

// gone: the numbers a store still holds for stations that are gone (a log has no such figure).
void expectStatisticsJson(const std::string& out, const Figures& total, const Groups& groups,
                          std::optional<double> gone = std::nullopt) {
    const auto lines = splitLines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    const JsonValue v = parsed(lines[0]);
    expectFigures(v, total, "total");
    EXPECT_EQ(v.has("reserved_by_gone_station"), gone.has_value()) << out;
    if (gone) {
        EXPECT_EQ(v["reserved_by_gone_station"].number, *gone) << out;
    }
    for (const auto& [group, members] : groups) {
        std::set<std::string> names;
        for (const auto& [name, figures] : v[group].fields)
            names.insert(name);
        std::set<std::string> wanted;
        for (const auto& [name, figures] : members) {
            wanted.insert(name);
            expectFigures(v[group][name], figures, group + " " + name);
        }
        EXPECT_EQ(names, wanted) << group;
    }
}

// The text form: the whole line's figures on the first line, from a store then
// "reserved by a station that is gone: N", then under "per station:", "per port:",
// "per file:" and "per day:" a line "  NAME: FIGURES" per group; the yield in percent to a
// tenth, the seconds to a hundredth.
void expectStatisticsText(const std::string& out, const Figures& total, const Groups& groups,
                          std::optional<double> gone = std::nullopt) {
    static const std::regex figuresPattern(
        "boards ([0-9]+), ok ([0-9]+), failed ([0-9]+), yield ([0-9.]+)%, median ([0-9.]+) s, "
        "p95 ([0-9.]+) s, void numbers ([0-9]+)");
    static const std::regex groupPattern("  (.+): (boards .*)");
    const auto read = [](const std::string& text, Figures& f) {
        std::smatch m;
        if (!std::regex_match(text, m, figuresPattern))
            return false;
        f = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]) / 100,
             std::stod(m[5]), std::stod(m[6]), std::stod(m[7])};
        return true;
    };
    const auto expectClose = [](const Figures& got, const Figures& want, const std::string& where) {
        SCOPED_TRACE(where);
        EXPECT_EQ(got.boards, want.boards);
        EXPECT_EQ(got.ok, want.ok);
        EXPECT_EQ(got.failed, want.failed);
        EXPECT_NEAR(got.yield, want.yield, 0.0005 + 1e-9);
        EXPECT_NEAR(got.median, want.median, 0.005 + 1e-9);
        EXPECT_NEAR(got.p95, want.p95, 0.005 + 1e-9);
        EXPECT_EQ(got.voids, want.voids);
    };
    const auto lines = splitLines(out);
    ASSERT_FALSE(lines.empty());
    Figures whole{};
    ASSERT_TRUE(read(lines[0], whole)) << lines[0];
    expectClose(whole, total, "total");
    std::size_t next = 1;
    if (gone) {
        ASSERT_GT(lines.size(), 1u);
        EXPECT_EQ(lines[1], "reserved by a station that is gone: " +
                                std::to_string(static_cast<long long>(*gone)));
        next = 2;
    }
    std::map<std::string, std::map<std::string, Figures>> got;
    std::vector<std::string> titles;
    for (std::size_t i = next; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::smatch m;
        if (!line.starts_with(" ") && line.ends_with(":")) {
            std::string title = line.substr(0, line.size() - 1);
            std::replace(title.begin(), title.end(), ' ', '_');
            titles.push_back(title);
        } else if (!titles.empty() && std::regex_match(line, m, groupPattern)) {
            Figures f{};
            EXPECT_TRUE(read(m[2], f)) << line;
            got[titles.back()][m[1]] = f;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"per_station", "per_port", "per_file", "per_day"}));
    for (const auto& [group, members] : groups) {
        std::set<std::string> names, wanted;
        for (const auto& [name, figures] : got[group])
            names.insert(name);
        for (const auto& [name, figures] : members) {
            wanted.insert(name);
            if (got[group].count(name))
                expectClose(got[group][name], figures, group + " " + name);
        }
        EXPECT_EQ(names, wanted) << group;
    }
}

const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

// --stats over a store whose rows the test wrote (and a number a reserver that died left),
// and over a log it wrote: every figure, in total and per group, in JSON and as text.
TEST_P(SerialLineStore, StatisticsOfAKnownStore) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        struct Row {
            const char* time;
            const char* station;
            const char* port;
            int board;
            std::optional<std::uint64_t> serial;
            const char* state;
            const std::string& digest;
            const char* result;
            int exit;
            double seconds;
        };
        for (const Row& r : std::vector<Row>{
                 {"2026-03-01T08:00:00.000Z", "st-a", "/dev/ttyA", 1, 1, "used", digestA, "ok", 0,
                  2.0},
                 {"2026-03-01T08:00:05.000Z", "st-a", "/dev/ttyA", 2, 2, "void", digestA, "failed",
                  1, 4.0},
                 {"2026-03-01T23:59:59.500Z", "st-b", "/dev/ttyB", 1, 3, "used", digestB, "ok", 0,
                  1.0},
                 {"2026-03-02T00:00:01.000Z", "st-b", "/dev/ttyB", 2, std::nullopt, "", digestB,
                  "interrupted", 130, 0.5},
                 {"2026-03-02T09:00:00.000Z", "st-a", "/dev/ttyB", 3, 4, "used", digestB, "ok", 0,
                  3.0},
             }) {
            store::BoardRecord row;
            row.time = r.time;
            row.station = r.station;
            row.port = r.port;
            row.board = r.board;
            row.serial = r.serial;
            row.serialState = r.state;
            row.file = "/srv/fw.hex";
            row.fileSha256 = r.digest;
            row.result = r.result;
            row.exitStatus = r.exit;
            row.bytes = 36;
            row.seconds = r.seconds;
            std::string error;
            if (!r.serial) {
                ASSERT_TRUE(store->record(row, error)) << error;
                continue;
            }
            const store::Reservation reserved = store->reserve(0xFFFFFFFF, error);
            ASSERT_EQ(reserved.outcome, store::Reserve::ok) << error;
            ASSERT_EQ(reserved.number, *r.serial);
            ASSERT_TRUE(store->finish(*r.serial,
                                      r.state == std::string("used") ? store::SerialState::used
                                                                     : store::SerialState::voided,
                                      row, error))
                << error;
        }
    }
    // Number 5: reserved by a process that then died without a word.
    const pid_t reserver = ::fork();
    if (reserver == 0) {
        std::string error;
        auto store = store::openSerialStore(location_, {}, error);
        ::_exit(store && store->reserve(0xFFFFFFFF, error).outcome == store::Reserve::ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(reserver, &status, 0), reserver);
    ASSERT_EQ(status, 0);
    {
        // The server may take a moment to see the session go: bounded, well inside a minute.
        std::string error;
        store::SequenceRequest readOnly;
        readOnly.readOnly = true;
        auto reader = store::openSerialStore(location_, readOnly, error);
        ASSERT_TRUE(reader) << error;
        std::uint64_t gone = 0;
        for (int attempt = 0; attempt < 100 && gone == 0; ++attempt) {
            ASSERT_TRUE(reader->goneCount(gone, error)) << error;
            if (gone == 0)
                ::usleep(100000);
        }
        ASSERT_EQ(gone, 1u);
    }

    const Figures stA{3, 2, 1, 2.0 / 3, 3.0, 4.0, 1};
    const Figures stB{2, 1, 1, 0.5, 0.5, 1.0, 0};
    const Figures ttyA{2, 1, 1, 0.5, 2.0, 4.0, 1};
    const Figures ttyB{3, 2, 1, 2.0 / 3, 1.0, 3.0, 0};
    const Groups groups = {
        {"per_station", {{"st-a", stA}, {"st-b", stB}}},
        {"per_port", {{"/dev/ttyA", ttyA}, {"/dev/ttyB", ttyB}}},
        {"per_file", {{digestA, ttyA}, {digestB, ttyB}}},
        {"per_day",
         {{"2026-03-01", {3, 2, 1, 2.0 / 3, 2.0, 4.0, 1}},
          {"2026-03-02", {2, 1, 1, 0.5, 0.5, 3.0, 0}}}},
    };
    // --stats changes nothing: the dead reserver's number shows on its own line, still
    // reserved, however often the figures are read.
    const Figures total{5, 3, 2, 0.6, 2.0, 4.0, 1};
    for (int reading = 0; reading < 2; ++reading) {
        const ChildResult json = bench_.stats(location_, true);
        ASSERT_EQ(json.exitStatus, 0) << json.err;
        expectStatisticsJson(json.out, total, groups, 1);
        const ChildResult text = bench_.stats(location_, false);
        ASSERT_EQ(text.exitStatus, 0) << text.err;
        expectStatisticsText(text.out, total, groups, 1);
    }
    {
        // The next line that opens the store voids it: then the whole line counts it as void.
        auto store = openStore(location_);
        ASSERT_TRUE(store);
        EXPECT_EQ(stateOf(*store, 5), store::SerialState::voided);
    }
    const Figures voided{5, 3, 2, 0.6, 2.0, 4.0, 2};
    const ChildResult json = bench_.stats(location_, true);
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    expectStatisticsJson(json.out, voided, groups, 0);
    const ChildResult text = bench_.stats(location_, false);
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    expectStatisticsText(text.out, voided, groups, 0);
}

// --stats over a --log file written here: a line without a station counts under its host;
// an empty line is skipped.
TEST_F(SerialLine, StatisticsOfAKnownLog) {
    const std::string log = (bench_.dir() / "bench.log").string();
    const auto line = [](const std::string& time, const std::string& station,
                         const std::string& port, int board, const std::string& digest,
                         const std::string& result, int exit, double seconds,
                         const std::string& serial) {
        std::ostringstream out;
        out << "{\"time\":\"" << time << "\",\"host\":\"bench-host\"";
        if (!station.empty())
            out << ",\"station\":\"" << station << "\"";
        out << ",\"port\":\"" << port << "\",\"board\":" << board
            << ",\"file\":\"/srv/fw.hex\",\"file_sha256\":\"" << digest << "\",\"file_size\":120"
            << ",\"result\":\"" << result << "\",\"exit\":" << exit
            << ",\"bytes\":36,\"seconds\":" << seconds << ",\"retries\":0" << serial << "}\n";
        return out.str();
    };
    std::ofstream(log) << line("2026-04-10T10:00:00.000Z", "st-x", "/dev/ttyUSB0", 1, digestA, "ok",
                               0, 1.5, ",\"serial\":7,\"serial_state\":\"used\"")
                       << line("2026-04-10T10:00:04.000Z", "st-x", "/dev/ttyUSB0", 2, digestA,
                               "failed", 1, 2.5, ",\"serial\":8,\"serial_state\":\"void\"")
                       << line("2026-04-10T11:00:00.000Z", "", "/dev/ttyUSB1", 1, digestA, "ok", 0,
                               0.5, "")
                       << "\n"
                       << line("2026-04-11T07:30:00.000Z", "st-x", "/dev/ttyUSB1", 2, digestB,
                               "interrupted", 143, 6.0, ",\"serial\":9,\"serial_state\":\"void\"");
    const Figures early{3, 2, 1, 2.0 / 3, 1.5, 2.5, 1};
    const Figures late{1, 0, 1, 0, 6.0, 6.0, 1};
    const Groups groups = {
        {"per_station",
         {{"st-x", {3, 1, 2, 1.0 / 3, 2.5, 6.0, 2}}, {"bench-host", {1, 1, 0, 1, 0.5, 0.5, 0}}}},
        {"per_port",
         {{"/dev/ttyUSB0", {2, 1, 1, 0.5, 1.5, 2.5, 1}},
          {"/dev/ttyUSB1", {2, 1, 1, 0.5, 0.5, 6.0, 1}}}},
        {"per_file", {{digestA, early}, {digestB, late}}},
        {"per_day", {{"2026-04-10", early}, {"2026-04-11", late}}},
    };
    const Figures total{4, 2, 2, 0.5, 1.5, 6.0, 2};
    const ChildResult json = bench_.stats(log, true);
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    expectStatisticsJson(json.out, total, groups);
    const ChildResult text = bench_.stats(log, false);
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    expectStatisticsText(text.out, total, groups);
}

// A source that cannot be read: exit 2, naming it.
TEST_F(SerialLine, StatisticsOfASourceThatCannotBeRead) {
    const std::string broken = (bench_.dir() / "broken.log").string();
    std::ofstream(broken) << "{\"result\":\"ok\",\"seconds\":1}\nnot json\n";
    for (const std::string& source : {(bench_.dir() / "missing.log").string(), broken}) {
        SCOPED_TRACE(source);
        for (const bool json : {false, true}) {
            const ChildResult r = bench_.stats(source, json);
            EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
            EXPECT_NE(r.err.find(source), std::string::npos) << r.err;
        }
    }
}

// The file's bytes, or empty when it is not there.
std::string bytesOf(const fs::path& path) {
    return fs::exists(path) ? readText(path) : std::string();
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A station that reserves a number and ends without a word; the store it used.
void reserveAndDie(const std::string& location) {
    const pid_t reserver = ::fork();
    if (reserver == 0) {
        std::string error;
        auto store = store::openSerialStore(location, {}, error);
        ::_exit(store && store->reserve(0xFFFFFFFF, error).outcome == store::Reserve::ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(reserver, &status, 0), reserver);
    ASSERT_EQ(status, 0);
}

// Waits (bounded, well inside a minute: a server may take a moment to see a session go) until
// the store shows `count` numbers reserved by stations that are gone; that count.
std::uint64_t goneOnceSeen(const std::string& location, std::uint64_t count) {
    std::string error;
    store::SequenceRequest readOnly;
    readOnly.readOnly = true;
    auto reader = store::openSerialStore(location, readOnly, error);
    EXPECT_TRUE(reader) << error;
    std::uint64_t gone = 0;
    for (int attempt = 0; reader && attempt < 100; ++attempt) {
        EXPECT_TRUE(reader->goneCount(gone, error)) << error;
        if (gone == count)
            break;
        ::usleep(100000);
    }
    return gone;
}

// --stats only reads: a store in a file or a folder its user may not write, or in a database
// whose user may only SELECT, gives its figures (the number of a station that is gone shown
// apart), and nothing in the store or beside it changes: no file made or written, no number
// voided.
TEST_P(SerialLineStore, StatisticsOfAStoreWithoutWriteAccess) {
    const auto fill = [&](const std::string& location) {
        bench_.createStore(location);
        auto store = openStore(location);
        ASSERT_TRUE(store);
        std::string error;
        const store::Reservation r = store->reserve(0xFFFFFFFF, error);
        ASSERT_EQ(r.outcome, store::Reserve::ok) << error;
        store::BoardRecord row;
        row.time = "2026-06-01T08:00:00.000Z";
        row.station = "st-r";
        row.port = "/dev/ttyR";
        row.serial = r.number;
        row.serialState = "used";
        row.result = "ok";
        row.seconds = 1.5;
        ASSERT_TRUE(store->finish(r.number, store::SerialState::used, row, error)) << error;
    };
    const auto expectRead = [](const ChildResult& json, const ChildResult& text) {
        ASSERT_EQ(json.exitStatus, 0) << json.err;
        const JsonValue figures = parsed(json.out);
        EXPECT_EQ(figures["boards"].number, 1);
        EXPECT_EQ(figures["void_numbers"].number, 0);
        EXPECT_EQ(figures["reserved_by_gone_station"].number, 1) << json.out;
        ASSERT_EQ(text.exitStatus, 0) << text.err;
        EXPECT_NE(text.out.find("\nreserved by a station that is gone: 1\n"), std::string::npos)
            << text.out;
    };
    if (GetParam() == StoreKind::postgres) {
        fill(location_);
        reserveAndDie(location_);
        ASSERT_EQ(goneOnceSeen(location_, 1), 1u);
        // A user of the line's database who may only read its tables.
        const std::string name =
            location_.substr(std::string("postgresql:///").size(),
                             location_.find('?') - std::string("postgresql:///").size());
        const std::string reader = "reader_" + name;
        PGconn* admin = PQconnectdb(location_.c_str());
        ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
        PGresult* r = PQexec(admin, ("CREATE ROLE " + reader + " LOGIN; GRANT SELECT ON " +
                                     "serial_sequence, serial_numbers, boards TO " + reader)
                                        .c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(admin);
        PQclear(r);
        PQfinish(admin);
        std::string asReader = location_;
        asReader.replace(asReader.find("user=postgres"), std::string("user=postgres").size(),
                         "user=" + reader);
        expectRead(bench_.stats(asReader, true), bench_.stats(asReader, false));
        // Still reserved: reading voided nothing.
        EXPECT_EQ(goneOnceSeen(location_, 1), 1u);
        return;
    }
    // Another user than the store's, who may read the file but write neither it nor, in the
    // second and third case, its folder; in the third a line has the store open meanwhile
    // (its journal beside the file, where rows wait that are not yet in the file itself).
    struct Case {
        const char* name;
        fs::perms file;
        fs::perms folder;
        bool lineOpen;
    };
    const fs::perms readable =
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms entered =
        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(dir_, readable | entered | fs::perms::owner_write);
    int index = 0;
    for (const Case& c : std::vector<Case>{
             {"a read-only file", readable, fs::perms::all, false},
             {"a read-only folder", readable, readable | entered, false},
             {"a read-only folder while a line has the store open",
              readable | fs::perms::owner_write, readable | entered, true},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fs::path(dir_) / ("case" + std::to_string(++index));
        fs::create_directory(folder);
        const std::string location = (folder / "line.db").string();
        fill(location);
        std::unique_ptr<store::NumberStore> line;
        if (c.lineOpen) {
            line = openStore(location);
            ASSERT_TRUE(line);
        }
        reserveAndDie(location);
        fs::permissions(location, c.file);
        fs::permissions(folder, c.folder);
        const std::set<std::string> namesBefore = namesIn(folder);
        const std::string bytesBefore = bytesOf(location);
        expectRead(bench_.stats(location, true, true), bench_.stats(location, false, true));
        EXPECT_EQ(namesIn(folder), namesBefore);
        if (!c.lineOpen) {
            EXPECT_TRUE(bytesOf(location) == bytesBefore) << "the store's file was written";
        }
        line.reset();
        fs::permissions(folder, fs::perms::owner_all);
    }
}

// --stats on an SQLite file that holds no store: refused, and the file keeps every byte (its
// journal mode too); no journal is made beside it.
TEST_F(SerialLine, StatisticsLeaveAnUnrelatedSqliteFileAsItIs) {
    const fs::path other = bench_.dir() / "notes.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('kept')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::set<std::string> namesBefore = namesIn(bench_.dir());
    const std::string bytesBefore = bytesOf(other);
    for (const bool json : {false, true}) {
        const ChildResult r = bench_.stats(other.string(), json);
        EXPECT_EQ(r.exitStatus, 2) << r.out;
        EXPECT_NE(r.err.find(other.string() + ": " + store::noStoreHere), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(namesIn(bench_.dir()), namesBefore);
    EXPECT_TRUE(bytesOf(other) == bytesBefore) << "the file was written";
}

// Station names as a settings file saved in a Windows code page, or by hand, gives them: a
// byte that is not UTF-8, a newline, an escape sequence. --stats --json maps each byte that
// is not UTF-8 to U+0080-U+00FF, as the JSON events do; the text makes control bytes visible,
// as the closing table does, so no name can start a line or move the cursor. A PostgreSQL
// store takes such a name too (its rows would otherwise all be lost).
TEST_P(SerialLineStore, StatisticsShowAnyStationName) {
    const std::vector<std::string> stations = {"caf\xE9", "st\nboards 99, ok 99", "esc\x1b[2J"};
    {
        auto store = open();
        ASSERT_TRUE(store);
        for (const std::string& station : stations) {
            store::BoardRecord row;
            row.time = "2026-05-01T08:00:00.000Z";
            row.station = station;
            row.port = "/dev/ttyA";
            row.result = "ok";
            row.seconds = 1;
            std::string error;
            ASSERT_TRUE(store->record(row, error)) << error;
        }
    }
    const ChildResult json = bench_.stats(location_, true);
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    std::string error;
    const auto figures = JsonReader::parse(splitLines(json.out).at(0), error);
    ASSERT_TRUE(figures) << error << json.out;
    for (const std::string& name : {std::string("caf\xC3\xA9"), stations[1], stations[2]})
        EXPECT_EQ((*figures)["per_station"][name]["boards"].number, 1) << name;

    const ChildResult text = bench_.stats(location_, false);
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    // An SQLite file keeps the bytes; a PostgreSQL database keeps UTF-8, the byte as U+00E9.
    const std::string cafe = GetParam() == StoreKind::sqlite ? "caf\xE9" : "caf\xC3\xA9";
    EXPECT_NE(text.out.find("  " + cafe + ": boards 1,"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  st\\x0aboards 99, ok 99: boards 1,"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  esc\\x1b[2J: boards 1,"), std::string::npos) << text.out;
    for (const std::string& line : splitLines(text.out))
        EXPECT_FALSE(line.starts_with("boards 99")) << text.out;
}

// The database ends the line's session in the middle of board 2 and lets no one back in for
// longer than the reconnect window (the station cut off): the board finishes, its records say its
// row was not written and its number's state unknown, the line ends before board 3 with a record
// lost (5), and the number the board held is voided once the store is reached again.
TEST_P(SerialLineStore, StoreLostInTheMiddleOfTheLineEndsItWithFive) {
    if (GetParam() != StoreKind::postgres)
        GTEST_SKIP() << "only a server can end the line's session from outside";
    const std::string log = (bench_.dir() / "line.log").string();
    TargetProcess& target = bench_.startTarget({"--answer-delay-us", "W:300000"});
    bench_.createStore(location_);
    bool cut = false;
    ChildOptions child;
    child.signalWhen = [&](const std::string& out, const std::string&) {
        if (!cut && out.find("\"Serial number 2.\"") != std::string::npos) {
            cut = true;
            PostgresCluster::instance().endSessions(location_, true);
        }
        return false;
    };
    const ChildResult r =
        bench_.run({"-p", target.port(), "--run", "--count", "3", "--json", "--serial", "0x0004",
                    "--serial-store", location_, "--log", log},
                   child);
    bench_.stopTargets();
    ASSERT_TRUE(cut) << r.out;
    EXPECT_EQ(r.exitStatus, 5) << r.err;
    EXPECT_NE(r.err.find("sorbel-cli: serial store " + store::printableLocation(location_)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(packetsByBoard(readPacketLog(target.logPath())).size(), 2u) << "board 3 was begun";

    const auto results = eventsOf(r.out, "result");
    const auto logLines = splitLines(readText(log));
    ASSERT_EQ(results.size(), 2u) << r.out;
    ASSERT_EQ(logLines.size(), 2u);
    for (const JsonValue& v : {results[1], parsed(logLines[1])}) {
        EXPECT_EQ(v["board"].number, 2);
        EXPECT_EQ(v["result"].text, "ok");
        EXPECT_EQ(v["store"].text, "not written");
        EXPECT_EQ(v["serial"].number, 2);
        // Neither "used" nor "void": the store holds it reserved until it is voided.
        EXPECT_EQ(v["serial_state"].text, "unknown");
    }
    PostgresCluster::instance().allowConnections(location_);
    // Reached again, the store voids the number the lost session held; board 2 has no row.
    auto store = openStore(location_);
    ASSERT_TRUE(store);
    std::string error;
    EXPECT_GE(store->reclaim(error), 0) << error;
    EXPECT_EQ(stateOf(*store, 2), store::SerialState::voided);
    EXPECT_EQ(rowsOf(*store).size(), 1u);
}

// The link to the server freezes in the middle of board 2 (nothing passes, nothing fails):
// Ctrl-C still ends the line within a statement's bound, never waiting for ever, and the
// board whose row could not be written says so.
TEST_P(SerialLineStore, FrozenLinkStillLetsCtrlCEndTheLine) {
    if (GetParam() != StoreKind::postgres)
        GTEST_SKIP() << "a server's link";
    store::test::FreezingProxy proxy(PostgresCluster::instance().dir() + "/.s.PGSQL.5432");
    ASSERT_NE(proxy.port(), 0);
    const std::string name = PostgresCluster::databaseOf(location_);
    const std::string through =
        "postgresql://postgres@127.0.0.1:" + std::to_string(proxy.port()) + "/" + name;
    ASSERT_EQ(bench_.createStore(location_).exitStatus, 0);
    TargetProcess& target = bench_.startTarget({"--answer-delay-us", "W:300000"});
    ChildOptions child;
    child.signal = SIGINT;
    child.signalWhen = [&](const std::string& out, const std::string&) {
        if (out.find("\"Serial number 2.\"") == std::string::npos)
            return false;
        proxy.freeze();
        return true;
    };
    const ChildResult r = bench_.run({"-p", target.port(), "--run", "--count", "3", "--json",
                                      "--serial", "0x0004", "--serial-store", through},
                                     child);
    bench_.stopTargets();
    ASSERT_TRUE(r.signalSent) << r.out;
    EXPECT_FALSE(r.timedOut);
    // The store's work already begun ends within its bound: a statement's time-out.
    EXPECT_LT(r.afterSignal, store::statementTimeout + std::chrono::seconds(5)) << r.err;
    EXPECT_NE(r.exitStatus, 0) << r.err;
    const auto results = eventsOf(r.out, "result");
    ASSERT_EQ(results.size(), 2u) << r.out;
    EXPECT_EQ(results[1]["store"].text, "not written") << r.out;
}

// A password in the store's location, in each form libpq reads (a '?' in the user part, a
// percent-encoded key and value with '%', '/', ':' and a letter beyond ASCII, a scheme in
// capitals, key=value): the line runs, the process list warning comes once, and no output
// (standard output, standard error, the log) holds any of the password.
TEST_P(SerialLineStore, PasswordOnTheCommandLineIsWarnedOfAndNeverShown) {
    if (GetParam() != StoreKind::postgres)
        GTEST_SKIP() << "a password is a server's";
    const std::string tail = location_.substr(std::string("postgresql:///").size());
    const std::string name = tail.substr(0, tail.find('?'));
    const std::string folder = PostgresCluster::instance().dir();
    const std::string forms[] = {
        "postgresql://postgres:ab?cd%40Secret@/" + name + "?host=" + folder,
        "POSTGRESQL:///" + name + "?host=" + folder +
            "&user=postgres&%70assword=p%25w%2F%3A%C3%A4Secret",
        "host=" + folder + " dbname=" + name + " user=postgres password='x Secret?@'",
    };
    // Made through a form with a password: its own output shows none either.
    const ChildResult made = bench_.createStore(forms[0]);
    EXPECT_EQ(made.out.find("Secret"), std::string::npos) << made.out;
    EXPECT_EQ(made.err.find("Secret"), std::string::npos) << made.err;
    TargetProcess& target = bench_.startTarget();
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        const std::string log = (bench_.dir() / "line.log").string();
        fs::remove(log);
        const ChildResult r =
            bench_.run({"-p", target.port(), "--run", "--count", "1", "--json", "--serial",
                        "0x0100", "--serial-store", form, "--log", log});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        const std::string logText = readText(log);
        for (const std::string* output : {&r.out, &r.err, &logText})
            EXPECT_EQ(output->find("Secret"), std::string::npos) << *output;
        std::size_t warnings = 0;
        for (const std::string& line : splitLines(r.err))
            warnings += line.find("PGPASSWORD") != std::string::npos;
        EXPECT_EQ(warnings, 1u) << r.err;
        const auto lines = splitLines(logText);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(parsed(lines[0])["options"]["serial_store"].text, store::printableLocation(form));
    }
    bench_.stopTargets();
}

INSTANTIATE_TEST_SUITE_P(Stores, SerialLineStore,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         [](const auto& info) { return store::test::kindName(info.param); });

// With --next=enter and serial numbers the line typed at a prompt (what a barcode scanner
// types) is that board's label, in its records and its row. One prompt shows at a time, in the
// order the boards became ready, and its line goes to the board it names, the first boards
// included. The second port is slow (each write answered 60 ms late), so its boards become ready
// after the first port's: the order of the prompts is not the order of the ports.
TEST_F(SerialLine, EachPromptTakesItsOwnLineAsTheBoardsLabel) {
    const std::string storePath = (bench_.dir() / "line.db").string();
    bench_.createStore(storePath);
    const std::string log = (bench_.dir() / "line.log").string();
    TargetProcess& slow = bench_.startTarget({"--answer-delay-us", "W:60000"});
    TargetProcess& fast = bench_.startTarget();
    const std::string promptEnd = ": connect it and press Enter";
    std::size_t answered = 0;  // prompts found in standard error so far, each answered
    std::size_t mostShown = 0; // prompts showing at once, at most
    std::vector<std::string> prompts;
    ChildOptions child;
    child.input = [&](const std::string&, const std::string& err) -> std::optional<std::string> {
        std::vector<std::string> shown;
        for (std::size_t at = 0; (at = err.find(promptEnd, at)) != std::string::npos;
             at += promptEnd.size()) {
            const std::size_t lineStart = err.rfind('\n', at);
            shown.push_back(err.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                       at - (lineStart == std::string::npos ? 0 : lineStart + 1)));
        }
        if (shown.size() <= answered)
            return std::string();
        mostShown = std::max(mostShown, shown.size() - answered);
        // "sorbel-cli: PORT: board N" gets the label "PORT board N".
        std::string label = shown[answered];
        label.erase(0, label.find(": ") + 2);
        label.replace(label.find(": board"), 7, " board");
        prompts.push_back(label);
        ++answered;
        return label + "\r\n";
    };
    const ChildResult r =
        bench_.run({"-p", slow.port(), "-p", fast.port(), "--run", "--count", "2", "--next",
                    "enter", "--serial", "0x0100", "--serial-store", storePath, "--log", log},
                   child);
    bench_.stopTargets();
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(answered, 4u) << r.err;
    EXPECT_EQ(mostShown, 1u) << "two prompts showed at once\n" << r.err;

    std::map<std::string, std::string> labels; // "PORT board N" -> label
    for (const auto& line : splitLines(readText(log))) {
        JsonValue v = parsed(line);
        const std::string board =
            v["port"].text + " board " + std::to_string(static_cast<int>(v["board"].number));
        labels[board] = v.has("label") ? v["label"].text : "";
    }
    std::map<std::string, std::string> wanted;
    for (TargetProcess* target : {&slow, &fast})
        for (const char* board : {" board 1", " board 2"})
            wanted[target->port() + board] = target->port() + board;
    EXPECT_EQ(labels, wanted);
    auto store = openStore(storePath);
    ASSERT_TRUE(store);
    std::set<std::string> rowLabels;
    for (const auto& row : rowsOf(*store))
        rowLabels.insert(row.label);
    EXPECT_EQ(rowLabels, (std::set<std::string>{prompts.begin(), prompts.end()}));
}

} // namespace
} // namespace sorbel::cli::test
