// sorbel-cli end to end: the real program against simulated targets over pseudo-terminals.
#include "ChildProcess.h"

#include "cli/CliApp.h"
#include "cli/Interrupts.h"

#include "loader/HexFile.h"
#include "sim/SimulatedTarget.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorbel::cli::test {
namespace {

namespace fs = std::filesystem;
using sim::SimulatedTarget;
using sim::TargetOptions;

// The program under test and the bundled sample image come from the compile definitions
// SORBEL_CLI_PROGRAM and SORBEL_SAMPLE_HEX, so every child run in this file starts the built
// program and never one found on the search path.
const std::string cliProgram = SORBEL_CLI_PROGRAM;
const std::string sampleHex = SORBEL_SAMPLE_HEX;
// A marker and not real output: expectLines replaces a comparison with this text by a pattern
// match, because the identification line is matched by a regular expression rather than compared
// literally.
constexpr const char* receivedLine = "<identification> received.";
// Upper bound for each child run, handed to runChild; runCli then expects timedOut to be false, so
// a hanging program shows up as a test failure instead of blocking the suite.
constexpr auto childLimit = std::chrono::seconds(40);

// Reads the whole file in binary mode, so CR LF pairs and any zero bytes come back unchanged; used
// to compare two files byte for byte.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the text verbatim in binary mode and replaces any earlier content, so the CR LF line ends
// in the fixtures reach the disk exactly as written.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Builds one Intel HEX record: count, two address bytes, type, the data, then the two's-complement
// checksum of all of these, in upper-case hex and ended by CR LF. Only the low 16 bits of address
// are used. For example, address 0 and data 1 to 8 give the body 08 00 00 00 01..08, whose sum is
// 0x2C, so the checksum is 0x100 - 0x2C = 0xD4 and the line is ":080000000102030405060708D4\r\n".
std::string hexRecord(std::uint32_t address, const std::vector<std::uint8_t>& data, int type = 0) {
    std::vector<std::uint8_t> body{
        static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)};
    body.insert(body.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    // Room for two hex digits and the terminating zero that snprintf writes.
    char digits[3];
    for (const auto b : body) {
        sum += b;
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    // The final mask turns a sum whose low byte is zero into checksum 00 instead of 0x100, which
    // would not fit in two digits.
    std::snprintf(digits, sizeof digits, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + digits + "\r\n";
}

// The flash image a HEX file describes, read with the engine's reader.
std::map<std::uint32_t, std::uint8_t> imageOf(const std::string& path) {
    // Maps each address to its byte. A later record at the same address overwrites the earlier
    // byte, so the map's size counts distinct addresses. Reading stops at the first end record, or
    // as soon as readHexLine stops returning 1.
    std::map<std::uint32_t, std::uint8_t> image;
    HexFile file = openHexFile(path);
    // The buffers take the engine's own sizes, hexLineSize and hexDataSize, so that its reader and
    // parser can fill them.
    std::array<char, hexLineSize> line{};
    std::array<std::uint8_t, hexDataSize> data{};
    while (readHexLine(file, line.data()) == 1 && isEndRecord(line.data()) == 0) {
        std::uint32_t address = 0;
        int count = 0;
        // count is the number of data bytes the parser filled in, and only those bytes are copied
        // into the image.
        parseHexRecord(line.data(), address, count, data.data());
        for (int i = 0; i < count; ++i) {
            image[address + static_cast<std::uint32_t>(i)] = data[static_cast<std::size_t>(i)];
        }
    }
    return image;
}

// A folder of its own for each test, removed afterwards.
class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with access for its
    // owner only. If it fails, path_ stays empty, and SetUp asserts against that before it writes
    // anything.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "sorbel-cli-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    // Removes the folder and everything in it. The error_code overload reports problems instead of
    // throwing, so a failed cleanup cannot throw from a destructor.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Starts a simulated target with the given options. A start failure is recorded with ADD_FAILURE,
// which does not end the test, and the target is returned all the same, so the caller goes on and
// its later expectations show the effect.
std::unique_ptr<SimulatedTarget> startTarget(TargetOptions options = {}) {
    auto target = std::make_unique<SimulatedTarget>(std::move(options));
    std::string error;
    if (!target->start(error)) {
        ADD_FAILURE() << "simulated target: " << error;
    }
    return target;
}

// Counts the recorded packets whose command byte matches, for example 'W' for writes. A packet
// sent again after a late answer is counted each time it was sent.
std::size_t countCommands(const SimulatedTarget& target, std::uint8_t command) {
    std::size_t n = 0;
    for (const auto& packet : target.packets()) {
        n += packet.command == command ? 1 : 0;
    }
    return n;
}

// Each test gets a temporary folder of its own, holding a HEX file of six records and a settings
// file. runCli always names that settings file, so a test changes the job either by rewriting the
// file or by adding options.
class CliRun : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path means mkdtemp failed, and every step below writes into that folder.
        ASSERT_FALSE(dir_.path().empty());
        // Six 16-byte records over three pages: 0x0000-0x002F, 0x0200-0x021F, 0x0400.
        std::string text;
        const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> records = {
            {0x0000,
             {0x02, 0x01, 0x00, 0x75, 0x81, 0x5F, 0x75, 0x89, 0x21, 0x75, 0x8D, 0xFD, 0xD2, 0x8E,
              0x75, 0x98}},
            {0x0010,
             {0x50, 0x90, 0x04, 0x00, 0x12, 0x02, 0x00, 0xB2, 0x90, 0x80, 0xF8, 0xE4, 0x93, 0x60,
              0x06, 0x22}},
            {0x0020,
             {0x30, 0x99, 0xFD, 0xC2, 0x99, 0xF5, 0x99, 0x22, 0x7F, 0xC8, 0x7E, 0xFA, 0xDE, 0xFE,
              0xDF, 0xFA}},
            {0x0200,
             {0xE4, 0x93, 0x60, 0x07, 0x12, 0x00, 0x20, 0xA3, 0x80, 0xF6, 0x22, 0xC0, 0xE0, 0xC0,
              0xD0, 0x05}},
            {0x0210,
             {0x30, 0xD0, 0xD0, 0xD0, 0xE0, 0x32, 0x74, 0x2A, 0x24, 0x10, 0xF8, 0x75, 0x35, 0x7F,
              0x22, 0x00}},
            {0x0400,
             {'H', 'e', 'l', 'l', 'o', ' ', 't', 'a', 'r', 'g', 'e', 't', '.', 0, 'O', 'K'}},
        };
        // Every record is built with hexRecord, so every checksum is correct; the end record is
        // appended after the loop.
        for (const auto& [address, data] : records) {
            text += hexRecord(address, data);
        }
        text += ":00000001FF\r\n";
        // fileLine, dataBytes and the File= key all refer to this path.
        hexPath_ = (dir_.path() / "fixture.hex").string();
        writeFile(hexPath_, text);
        // Every run names a settings file of its own, so that no sorbel.ini beside the
        // program can change what the tests see. At 9600 baud the wait for an answer byte
        // is about 210 ms, so a loaded machine does not cause resent packets, which would
        // shift the packet numbers that the target's knobs count.
        settingsBase_ = (dir_.path() / "cli").string();
        // The file is written with CR LF line ends. Mass erase off, program on and verify off is
        // the baseline that the first FullDownload case expects: page erases and writes only.
        writeFile(settingsBase_ + ".ini", "[Sorbel]\r\nFile=" + hexPath_ +
                                              "\r\nBaud=9600\r\nMassErase=No\r\n"
                                              "Program=Yes\r\nVerify=No\r\n");
    }

    // Puts the fixture's settings base ahead of the test's own arguments. The base has no
    // extension: the messages in NamedSettingsFileThatCannotBeUsedIsAUsageError show the program
    // adding ".ini", which matches the file SetUp writes. TERM=xterm gives a run with a terminal
    // on stderr a terminal type. A time-out is reported together with both streams, and the result
    // is still returned for the caller's own checks.
    ChildResult runCli(std::vector<std::string> arguments, bool stderrIsTerminal = false) {
        arguments.insert(arguments.begin(), {"--settings", settingsBase_});
        ChildOptions options;
        options.program = cliProgram;
        options.arguments = std::move(arguments);
        options.stderrIsTerminal = stderrIsTerminal;
        options.extraEnvironment = {"TERM=xterm"};
        options.limit = childLimit;
        ChildResult result = runChild(options);
        EXPECT_FALSE(result.timedOut) << "stdout:\n" << result.out << "\nstderr:\n" << result.err;
        return result;
    }

    // The line that names the file on standard error at the start.
    std::string fileLine() const {
        // For the fixture's 96 data bytes this reads "file: <folder>/fixture.hex (96 data bytes)".
        return "file: " + hexPath_ + " (" + std::to_string(dataBytes()) + " data bytes)";
    }

    // The file's data bytes (its records do not overlap), as the job counts them.
    std::size_t dataBytes() const { return imageOf(hexPath_).size(); }

    // Compares a transcript, where receivedLine stands for the matching identification line.
    static void expectLines(const std::string& out, const std::vector<std::string>& expected,
                            const std::string& prefix = "") {
        // The line counts must agree before any single line is compared. ASSERT_EQ only ends this
        // helper, not the calling test.
        const std::vector<std::string> lines = splitLines(out);
        ASSERT_EQ(lines.size(), expected.size()) << out;
        // Static, so the pattern is compiled once for all calls. regex_match requires it to cover
        // the whole line after the prefix.
        static const std::regex received("QZKV51.* received\\.");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // For a marker line the prefix is checked first and then cut off, so a port prefix in
            // gang output does not spoil the pattern match.
            if (expected[i] == receivedLine) {
                ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
                EXPECT_TRUE(std::regex_match(lines[i].substr(prefix.size()), received)) << lines[i];
            } else {
                // Every other line must equal the prefix followed by the expected text, character
                // for character.
                EXPECT_EQ(lines[i], prefix + expected[i]);
            }
        }
    }

    // Declared before the path strings, so the folder exists before SetUp fills them in and is
    // removed after they are destroyed.
    TempDir dir_;
    // The full path of fixture.hex inside dir_.
    std::string hexPath_;
    // The settings path without ".ini", in the form that --settings takes.
    std::string settingsBase_;
};

TEST_F(CliRun, FullDownloadWithEachOptionSet) {
    // Both lines count the data bytes (96 for the fixture) and not the size of the file.
    const std::string downloading = "Downloading ... " + std::to_string(dataBytes()) + " bytes";
    const std::string verifying = "Verifying ... " + std::to_string(dataBytes()) + " bytes";
    const std::string ready = "Ready @ 9600 baud n,8,1.";
    const std::string prompt = "    Press Download and pulse Reset on hardware.";
    const std::string complete = "Download Complete.";
    const std::string runPrompt = "    Click Run to run program.";
    // erases, writes, verifies and runs are the expected numbers of 'E', 'W', 'V' and 'R' packets
    // at the target.
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        bool flashPreloaded; // the file's data already in flash (verify only)
        std::vector<std::string> lines;
        std::size_t erases, writes, verifies, runs;
    };
    // The three pages come from the records at 0x0000, 0x0200 and 0x0400 with pages of 512 bytes;
    // the six writes are one for each record, since nothing is joined.
    const std::vector<Case> cases = {
        {"settings as they stand: program only",
         {},
         false,
         {ready, prompt, receivedLine, "Erasing 3 pages of 512 bytes each.", downloading, complete,
          runPrompt},
         3,
         6,
         0,
         0},
        {"mass erase, program and verify",
         {"--mass-erase", "--verify"},
         false,
         {ready, prompt, receivedLine, "Mass Erasing ", downloading, verifying, complete,
          runPrompt},
         2,
         6,
         6,
         0},
        {"verify only, against flash that holds the file",
         {"--no-program", "--verify"},
         true,
         {ready, prompt, receivedLine, verifying, complete, runPrompt},
         0,
         0,
         6,
         0},
        {"run alone starts the program already in the flash",
         {"--no-program", "--no-verify", "--no-mass-erase", "--run"},
         true,
         {ready, prompt, receivedLine, complete, runPrompt, "Running.",
          "    Click Start for new download."},
         0,
         0,
         0,
         1},
        {"another baud rate, verify and run",
         {"-b", "4800", "--verify", "--run"},
         false,
         {"Ready @ 4800 baud n,8,1.", prompt, receivedLine, "Erasing 3 pages of 512 bytes each.",
          downloading, verifying, complete, runPrompt, "Running.",
          "    Click Start for new download."},
         3,
         6,
         6,
         1},
        {"quiet: only the result",
         {"-q", "--verify", "--run"},
         false,
         {complete, "Running."},
         3,
         6,
         6,
         1},
    };
    // The expected image, read once with the engine's reader; the preloaded cases also use it to
    // fill the flash.
    const auto image = imageOf(hexPath_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh target for each case, so its packet counts start from zero every time.
        auto target = startTarget();
        if (c.flashPreloaded) {
            for (const auto& [address, byte] : image) {
                // One byte for each call, at every address the file sets, so a verify-only run
                // finds the file's data already in place.
                target->setFlash(address, {byte});
            }
        }
        std::vector<std::string> arguments = c.arguments;
        // The port goes last; the file itself comes from the File= key of the settings.
        arguments.insert(arguments.end(), {"-p", target->portPath()});
        const ChildResult r = runCli(arguments);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        expectLines(r.out, c.lines);
        // stderr is a pipe here (runCli's default), so the only line expected there is the file
        // line, and no progress bar.
        EXPECT_EQ(r.err, fileLine() + "\n")
            << "only the file on stderr when all goes well, and no bar on a pipe";
        EXPECT_EQ(countCommands(*target, 'E'), c.erases);
        EXPECT_EQ(countCommands(*target, 'W'), c.writes);
        EXPECT_EQ(countCommands(*target, 'V'), c.verifies);
        EXPECT_EQ(countCommands(*target, 'R'), c.runs);
        // runStarted has to agree with whether any 'R' packet was expected.
        EXPECT_EQ(target->runStarted(), c.runs > 0);
        // Checked whenever the flash should hold the file: after writes, or when it was preloaded
        // and the job only verified or ran it.
        if (c.writes > 0 || c.flashPreloaded) {
            const auto flash = target->flash();
            for (const auto& [address, byte] : image) {
                // ASSERT stops at the first wrong byte, so one fault does not flood the log; the
                // address is printed in hex.
                ASSERT_EQ(flash[address], byte) << "at 0x" << std::hex << address;
            }
        }
    }
}

TEST_F(CliRun, BundledSampleDownloadsAndVerifies) {
    // The example image is copied beside the program, and it is a program the loader takes.
    const fs::path besideProgram = fs::path(cliProgram).parent_path() / "sample.hex";
    ASSERT_TRUE(fs::exists(besideProgram));
    EXPECT_EQ(readFile(besideProgram), readFile(sampleHex));

    auto target = startTarget();
    // The sample is named on the command line and overrides the File= key of the fixture's
    // settings.
    const ChildResult r = runCli({"-q", "--verify", "--run", "-p", target->portPath(), sampleHex});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Download Complete.\nRunning.\n");
    const auto image = imageOf(sampleHex);
    // More than 2048 data bytes, far more than the six-record fixture, so this run exercises a
    // long download.
    EXPECT_GT(image.size(), 2048U);
    // A write whose answer came late is sent again, so the target may count bytes twice.
    EXPECT_GE(target->bytesProgrammed(), image.size());
    const auto flash = target->flash();
    for (const auto& [address, byte] : image) {
        // Addresses from 0xF800 upward are refused as the loader's area (see the 0xF7F0 case in
        // BadFilesExitFourBeforeAnyPortIsTouched), so the sample must stay below that.
        ASSERT_LT(address, 0xF800U);
        ASSERT_EQ(flash[address], byte) << "at 0x" << std::hex << address;
    }
}

// JoinRecords= in the settings file and --join / --no-join choose joined commands (the option
// wins); the fixture's six records follow each other in three runs: six writes one by one,
// three joined.
TEST_F(CliRun, JoinRecordsKeyAndOptionChooseTheCommands) {
    struct Case {
        // nullptr leaves the JoinRecords line out of the settings altogether.
        const char* key; // JoinRecords= value; nullptr: no key
        const char* option;
        std::size_t writes;
    };
    // Reading the table: no key and no option gives 6 writes; --join alone gives 3;
    // JoinRecords=Yes gives 3; lower-case yes with --no-join gives 6, because the option wins; No
    // with --join gives 3.
    for (const Case& c : std::vector<Case>{{nullptr, nullptr, 6},
                                           {nullptr, "--join", 3},
                                           {"Yes", nullptr, 3},
                                           {"yes", "--no-join", 6},
                                           {"No", "--join", 3}}) {
        SCOPED_TRACE(std::string(c.key ? c.key : "no key") + " " + (c.option ? c.option : ""));
        // Rewritten for every case; the JoinRecords line appears only when the case has a key.
        writeFile(settingsBase_ + ".ini",
                  "[Sorbel]\r\nFile=" + hexPath_ + "\r\nBaud=9600\r\nVerify=No\r\n" +
                      (c.key ? std::string("JoinRecords=") + c.key + "\r\n" : ""));
        auto target = startTarget();
        std::vector<std::string> arguments = {"-q", "-p", target->portPath()};
        if (c.option)
            arguments.push_back(c.option);
        const ChildResult r = runCli(arguments);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        // Distinct writes: a write sent again after a late answer is one.
        std::set<std::pair<std::uint32_t, std::vector<std::uint8_t>>> writes;
        for (const auto& p : target->packets())
            if (p.command == 'W')
                writes.insert({p.address, p.data});
        // The three joined writes are the fixture's three runs of adjacent records: 0x0000-0x002F
        // (48 bytes), 0x0200-0x021F (32 bytes) and 0x0400-0x040F (16 bytes).
        EXPECT_EQ(writes.size(), c.writes);
    }
}

// A loader that takes at most 16 data bytes a command: joined commands are refused and the
// message says what to do; the same target without --join is programmed.
TEST_F(CliRun, JoinedCommandsTooLongForTheLoaderSaySo) {
    TargetOptions options;
    // The first joined command carries 48 bytes (0x0000-0x002F), which is over the limit of 16.
    // Single records carry 16 bytes each and fit.
    options.maxCommandData = 16;
    auto target = startTarget(options);
    ChildResult r = runCli({"--join", "-p", target->portPath()});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    // 0x0 - 0x30 is the whole first joined run, with an exclusive end. The message, including its
    // spaces and line breaks, must appear exactly as written.
    EXPECT_NE(r.err.find("Error at 0x0 - 0x30 \n Download aborted. \n Joined commands may be too "
                         "long for this loader: try again without joining (JoinRecords=No, or "
                         "without --join)."),
              std::string::npos)
        << r.err;
    // The same target and the same file, now without --join. The baseline settings have no
    // JoinRecords key, so each record goes as its own 16-byte write and the download succeeds.
    r = runCli({"-p", target->portPath()});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
}

TEST_F(CliRun, FailedVerifyExitsOne) {
    // Three page erases and six writes come first; every attempt of the first verify fails.
    TargetOptions options;
    // Ten consecutive packet numbers get a negative answer, enough to cover every attempt of the
    // first verify, so no retry can rescue it.
    for (int packet = 10; packet < 20; ++packet) {
        options.nakOn.insert(packet);
    }
    auto target = startTarget(options);
    const ChildResult r = runCli({"--verify", "--run", "-p", target->portPath()});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    const auto lines = splitLines(r.out);
    ASSERT_GE(lines.size(), 2U) << r.out;
    // The last two lines of stdout are the failure report, whatever progress lines came before
    // them.
    EXPECT_EQ(lines[lines.size() - 2], "Flash error.");
    EXPECT_EQ(lines.back(), "    Check setup and try downloading again.");
    // 0x0 - 0x10 is the first record, so the verify stopped at the very first record it checked.
    EXPECT_NE(r.err.find("Error at 0x0 - 0x10 \n Verify aborted."), std::string::npos) << r.err;
    EXPECT_FALSE(target->runStarted()) << "no run command after a failed download";
}

TEST_F(CliRun, PortAndConnectionFailuresExitThree) {
    struct Case {
        std::string name;
        TargetOptions target;
        bool missingPort;
        std::vector<std::string> arguments;
        std::vector<std::string> inStderr;
        std::string lastStdoutLine; // a regular expression
    };
    // An empty identification text: the target never sends one, and the program has to give up
    // after its time-out.
    TargetOptions silent;
    silent.idText = "";
    TargetOptions wrongId;
    // Text that differs from the expected identification, so it is reported as received but not
    // accepted.
    wrongId.idText = "BOOTROM 2.1";
    // Wrong identification texts that read like the job's own status lines: the time-out
    // still holds, since only the worker's report of a match counts as identified.
    TargetOptions erasingId;
    erasingId.idText = "Erasing 5 pages";
    TargetOptions completeId;
    completeId.idText = "Download Complete.";
    TargetOptions hangsUp;
    // The target drops the line partway through, after the download has begun.
    hangsUp.hangUpAfter = 2;
    TargetOptions runUnanswered;
    for (int packet = 10; packet < 20; ++packet) {
        runUnanswered.silentOn.insert(packet); // the run command follows 3 erases, 6 writes
    }
    // Only the first case leaves the port missing. In the others a real target misbehaves, and
    // every case expects status 3.
    const std::vector<Case> cases = {
        {"the port does not exist", {}, true, {}, {"Communication Port Error."}, ""},
        {"the target never answers its identification",
         silent,
         false,
         {"--timeout", "1"},
         {"No answer from the target on ", " within 1 s"},
         " {4}Press Download and pulse Reset on hardware\\."},
        {"the target answers with a wrong identification",
         wrongId,
         false,
         {"--timeout", "1"},
         {"No answer from the target on ", "not the loader's identification"},
         "[A-Z0-9 .]+ received\\.Waiting for correct ID string\\."},
        {"an identification text that begins like a status line",
         erasingId,
         false,
         {"--timeout", "1"},
         {"No answer from the target on ", "not the loader's identification"},
         "Erasing 5 pages received\\.Waiting for correct ID string\\."},
        {"an identification text that reads like the job's result",
         completeId,
         false,
         {"--timeout", "1", "-q"},
         {"No answer from the target on ", "not the loader's identification"},
         ""},
        {"the line hangs up during the download",
         hangsUp,
         false,
         {},
         {"Reading of serial communication has problem."},
         ""},
        {"the run command is not acknowledged",
         runUnanswered,
         false,
         {"--run"},
         {"Communications failure. Run aborted"},
         " {4}Click Start for new download\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = startTarget(c.target);
        // The missing port is a path inside the test's own folder, so it cannot exist; the target
        // started for that case goes unused.
        const std::string port =
            c.missingPort ? (dir_.path() / "no-such-port").string() : target->portPath();
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"-p", port});
        const auto started = std::chrono::steady_clock::now();
        const ChildResult r = runCli(arguments);
        // Status 3 is expected for every port or connection fault, whatever stage the job had
        // reached.
        EXPECT_EQ(r.exitStatus, 3) << r.out << r.err;
        for (const std::string& part : c.inStderr) {
            EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        }
        // An empty pattern skips the stdout check, as it does for the missing port, the quiet run
        // and the hang-up.
        if (!c.lastStdoutLine.empty()) {
            auto lines = splitLines(r.out);
            // A wait in vain ends with the worker's time-out line; the one before it tells
            // what the target sent.
            if (!lines.empty() && lines.back() == "No identification text within 1 s.") {
                // Dropped so that the pattern is tried on the line that reports what the target
                // sent, or on the prompt it was waiting at.
                lines.pop_back();
            }
            ASSERT_FALSE(lines.empty());
            // regex_match requires the whole line to match; " {4}" stands for the four spaces that
            // indent the prompt lines.
            EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.lastStdoutLine)))
                << lines.back();
        }
        // With --timeout 1 every case should end well within 30 s. This catches a wait that
        // ignores the time-out but still ends inside childLimit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
}

TEST_F(CliRun, BadFilesExitFourBeforeAnyPortIsTouched) {
    // 8 data bytes at 0x0000, written as ":080000000102030405060708D4\r\n" by the worked example
    // at hexRecord; address 0x0004 holds 5.
    const std::string good = hexRecord(0x0000, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::string end = ":00000001FF\r\n";
    std::string badChecksum = hexRecord(0x0010, {9, 9, 9, 9});
    // The string ends in the two checksum digits and "\r\n", so size - 3 is the last checksum
    // digit. For data 9,9,9,9 at 0x0010 the sum is 0x38 and the checksum is C8; flipping the low
    // bit turns '8' into '9', giving C9, which is still hex but wrong.
    badChecksum[badChecksum.size() - 3] ^= 1;
    struct Case {
        std::string name;
        std::string content; // "<none>": no file; "<folder>": a folder
        std::vector<std::string> inStderr;
    };
    // "good" twice sets the same addresses to the same bytes, which is not an error: only
    // differing bytes at one address are refused. The type 4 record 00 01 sets a base of 0x10000;
    // the type 2 record 01 00 sets segment 0x0100, that is base 0x1000. In the zero case the first
    // record loses its CR LF and ends in a zero byte. 0xF7F0 plus 16 bytes ends at 0xF800.
    const std::vector<Case> cases = {
        {"missing", "<none>", {"cannot open", "No such file or directory"}},
        {"a folder", "<folder>", {"cannot open", "folder"}},
        {"a bad checksum on line 3",
         good + good + badChecksum + ":00000001FF\r\n",
         {" line 3: checksum error"}},
        {"no end record", good + good, {" line 2: the file ends without an end record"}},
        {"not hexadecimal", good + ":10000000ZZ\r\n:00000001FF\r\n", {" line 2: "}},
        {"an address base above 64 KiB",
         good + hexRecord(0, {0x00, 0x01}, 4) + good + ":00000001FF\r\n",
         {" line 2: address base 0x10000"}},
        {"empty", "", {" line 1: the file ends without an end record"}},
        {"a zero inside a record",
         good.substr(0, good.size() - 2) + std::string(1, '\0') + hexRecord(0x10, {9, 9}) + end,
         {" line 1: control character 0x00 in the record"}},
        {"an unknown record type",
         good + hexRecord(0x10, {9, 9}, 0x10) + end,
         {" line 2: unknown record type 0x10"}},
        {"two records that set one address to different bytes",
         good + hexRecord(0x0004, {0xAA}) + end,
         {" line 2: 0x0004 already set to 0x05 by line 1"}},
        {"an address base below 64 KiB",
         good + hexRecord(0, {0x01, 0x00}, 2) + end,
         {" line 2: address base 0x1000 is not 0"}},
        // The settings program: the job's address test is part of the check.
        {"data that reaches the loader's area",
         good + hexRecord(0xF7F0, std::vector<std::uint8_t>(16, 0)) + end,
         {" line 2: wrong memory address 0xf7f0 - 0xf800"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = startTarget();
        // The space in the name checks that the path goes through as one argument and is reported
        // whole.
        const fs::path file = dir_.path() / "bad file.hex";
        std::error_code ignored;
        // Cleared for each case, because the previous case may have left a file or a folder under
        // this name.
        fs::remove_all(file, ignored);
        if (c.content == "<folder>") {
            fs::create_directory(file);
        } else if (c.content != "<none>") {
            writeFile(file, c.content);
        }
        // The file argument overrides the File= key of the settings, so the bad file is the one
        // that gets checked.
        const ChildResult r = runCli({"-p", target->portPath(), file.string()});
        EXPECT_EQ(r.exitStatus, 4) << r.err;
        // Nothing on stdout: the job never started.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(file.string()), std::string::npos) << "names the file: " << r.err;
        for (const std::string& part : c.inStderr) {
            EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        }
        // No wake byte and no packet at all: the file is rejected before the port is used.
        EXPECT_EQ(target->wakeBytesReceived(), 0);
        EXPECT_TRUE(target->packets().empty());
    }
}

TEST_F(CliRun, UsageErrorsExitTwoAndHelpAndVersionExitZero) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string inStdout;
        std::string inStderr;
    };
    // Each case names text expected in one stream; an empty string matches at position 0 of any
    // output, so only the named stream is really checked. Both nothing-to-do cases expect status
    // 2, and the second relies on MassErase=No from SetUp.
    const std::vector<Case> cases = {
        {{"--bogus"}, 2, "", "sorbel-cli: unrecognized option '--bogus'\nTry 'sorbel-cli --help'"},
        {{"--timeout", "-3"}, 2, "", "requires an argument"},
        {{"--baud=fast"}, 2, "", "baud rate 'fast'"},
        {{"--settings", "/nonexistent/lab"}, 2, "", "'/nonexistent/lab.ini': not found"},
        {{"--no-program", "--no-verify", "--no-mass-erase", "-p", "/dev/null"},
         2,
         "",
         "sorbel-cli: nothing to do: mass erase, program and verify are all off\nTry"},
        {{"--no-program", "--no-verify", "-p", "/dev/null"}, // MassErase=No in the settings
         2,
         "",
         "nothing to do"},
        {{"--help"}, 0, "Usage: sorbel-cli", ""},
        {{"--version"}, 0, "sorbel-cli ", ""},
        // Serial numbers: refused before any port opens; a store that cannot be reached is
        // named, its password never.
        {{"--serial", "0x7f00", "-p", "/dev/null", hexPath_},
         2,
         "",
         "sorbel-cli: --serial 0x7f00: needs a store for the numbers"},
        {{"--serial", "0xf7fd:le32", "--serial-store", "x.db", "-p", "/dev/null", hexPath_},
         2,
         "",
         "--serial 0xf7fd:le32: bytes 0xf7fd - 0xf800 do not lie in 0x0 - 0xf7fe"},
        {{"--serial", "0x7f00", "--serial-store", "x.db", "--no-program", "--verify", "-p",
          "/dev/null", hexPath_},
         2,
         "",
         "serial numbers need the program step"},
        {{"--serial", "0x7f00", "--serial-store",
          "postgresql://op:hunter2@/line?host=/nonexistent&connect_timeout=2", "-p", "/dev/null",
          hexPath_},
         2,
         "",
         "sorbel-cli: serial store: postgresql://op:***@/line?host=/nonexistent"},
        {{"--stats", "/nonexistent/line.db"}, 2, "", "sorbel-cli: --stats: /nonexistent/line.db"},
    };
    for (const Case& c : cases) {
        // The trace names only the first argument, which is enough to tell the cases apart.
        SCOPED_TRACE(c.arguments.front());
        const ChildResult r = runCli(c.arguments);
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_NE(r.out.find(c.inStdout), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.inStderr), std::string::npos) << r.err;
        // The password part of the store location must never reach stderr, including any echo of
        // the location itself; it is expected masked as "***".
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        // Success writes only to stdout and failure only to stderr, with the other stream left
        // empty.
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(CliRun, ListPortsPrintsOnePathALine) {
    // What is listed depends on the machine; the form does not.
    const ChildResult r = runCli({"--list-ports"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Empty output makes this loop check nothing; the branch below then requires the no-ports
    // message instead.
    for (const std::string& line : splitLines(r.out)) {
        EXPECT_TRUE(line.starts_with("/dev/")) << line;
    }
    if (r.out.empty()) {
        EXPECT_EQ(r.err, "sorbel-cli: no serial ports found\n");
    }
}

TEST_F(CliRun, PasswordOnTheCommandLineIsWarnedOfOnceBeforeAnythingElse) {
    // Whatever the command line asks, the warning is the first line on standard error.
    const std::string location =
        "postgresql://op:hunter2@/line?host=/nonexistent&connect_timeout=2";
    // The expected first line of stderr, checked as a prefix and searched for a second time.
    const std::string warning =
        "sorbel-cli: warning: the serial store's password is on the command line";
    struct Case {
        std::vector<std::string> arguments;
        std::string thenInStderr;
    };
    const std::vector<Case> cases = {
        {{"--stats", location}, "\nsorbel-cli: --stats: "},
        {{"--serial", "0x7f00", "--serial-store", location, "-p", "/dev/null", hexPath_},
         "\nsorbel-cli: serial store: "},
        {{"--serial-store", location, "--bogus"}, "\nsorbel-cli: unrecognized option '--bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const ChildResult r = runCli(c.arguments);
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_TRUE(r.err.starts_with(warning)) << r.err;
        // Searching from position 1 finds any copy after the first, so the warning appears exactly
        // once.
        EXPECT_EQ(r.err.find(warning, 1), std::string::npos) << "once: " << r.err;
        // Each expected follow-up begins with a newline, so it has to start a line of its own
        // after the warning.
        EXPECT_NE(r.err.find(c.thenInStderr), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    }
}

TEST_F(CliRun, BarIsDrawnInPlaceOnATerminalOnly) {
    // A paced target makes the download long enough for the bar to show progress.
    TargetOptions options;
    // The target is paced at this rate so that the download lasts long enough for the bar to be
    // redrawn.
    options.baud = 19200;
    auto target = startTarget(options);
    // The last argument gives the child a terminal as stderr, which is the case in which the bar
    // is expected to appear.
    const ChildResult r = runCli({"--verify", "-p", target->portPath(), sampleHex}, true);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Standard output is unchanged by the bar.
    const auto lines = splitLines(r.out);
    ASSERT_GE(lines.size(), 2U) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "Download Complete.");
    // The bar: redrawn in place (cursor up, clear), bytes of the estimate, both passes.
    EXPECT_NE(r.err.find("\033[1A\033[J"), std::string::npos);
    EXPECT_NE(r.err.find("writing"), std::string::npos);
    EXPECT_NE(r.err.find("verifying"), std::string::npos);
    EXPECT_NE(r.err.find(" of "), std::string::npos);
    // A bracketed bar: one or more '#', then any number of '-'.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\\[#+-*\\]"))) << r.err;
    // Every bar line fits the terminal's 100 columns.
    for (const std::string& line : splitLines(r.err)) {
        // Only the text after the last clear sequence stays visible; its length must stay below
        // 100 columns.
        const auto start = line.rfind("\033[J");
        const std::string shown = start == std::string::npos ? line : line.substr(start + 3);
        EXPECT_LT(shown.size(), 100U) << shown;
    }
}

TEST_F(CliRun, ThreePortsReportEachAndTheWorstStatus) {
    TargetOptions silent;
    silent.idText = "";
    TargetOptions failsVerify;
    // The same refused range as in FailedVerifyExitsOne, so the middle port fails its first
    // verify.
    for (int packet = 10; packet < 20; ++packet) {
        failsVerify.nakOn.insert(packet);
    }
    auto silentTarget = startTarget(silent);
    auto verifyTarget = startTarget(failsVerify);
    auto goodTarget = startTarget();
    const std::string silentPort = silentTarget->portPath();
    const std::string verifyPort = verifyTarget->portPath();
    const std::string goodPort = goodTarget->portPath();
    // Three -p options make a gang of three ports; --timeout 3 bounds the silent port's wait for
    // its identification.
    const ChildResult r =
        runCli({"--verify", "--timeout", "3", "-p", silentPort, "-p", verifyPort, "-p", goodPort});
    // The silent port's status 3 is the largest of 3, 1 and 0, and it becomes the program's exit
    // status.
    EXPECT_EQ(r.exitStatus, 3) << r.out << r.err;

    // Every status line and message is prefixed with its port.
    std::map<std::string, std::vector<std::string>> perPort;
    const auto lines = splitLines(r.out);
    // If the file line never appears, tableStart stays at lines.size(), and the size ASSERT below
    // fails.
    std::size_t tableStart = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // On stdout the file line ends the per-port lines and starts the closing table.
        if (lines[i] == fileLine()) {
            tableStart = i + 1;
            break;
        }
        bool prefixed = false;
        // Every line before the table must begin with one of the three ports and ": ". The
        // remainder is filed under that port for the checks that follow.
        for (const std::string& port : {silentPort, verifyPort, goodPort}) {
            if (lines[i].starts_with(port + ": ")) {
                perPort[port].push_back(lines[i].substr(port.size() + 2));
                prefixed = true;
            }
        }
        EXPECT_TRUE(prefixed) << lines[i];
    }
    ASSERT_EQ(perPort[silentPort].size(), 3U) << "only the Ready, reset prompt and time-out lines";
    EXPECT_EQ(perPort[silentPort].back(), "No identification text within 3 s.");
    EXPECT_EQ(perPort[verifyPort].back(), "    Check setup and try downloading again.");
    EXPECT_EQ(perPort[goodPort].back(), "    Click Run to run program.");
    const auto errLines = splitLines(r.err);
    ASSERT_FALSE(errLines.empty());
    // stderr starts with the file line. Every later line belongs to one of the two failing ports;
    // the good port writes nothing there.
    EXPECT_EQ(errLines.front(), fileLine());
    for (std::size_t i = 1; i < errLines.size(); ++i) {
        EXPECT_TRUE(errLines[i].starts_with(silentPort + ": ") ||
                    errLines[i].starts_with(verifyPort + ": "))
            << errLines[i];
    }
    EXPECT_NE(r.err.find(silentPort + ": No answer from the target within 3 s"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(verifyPort + ": Error at 0x0 - 0x10 "), std::string::npos) << r.err;

    // The closing table: the file, then one row per port, in command-line order.
    ASSERT_EQ(lines.size(), tableStart + 4) << r.out;
    const std::regex header("PORT +RESULT +BYTES +SECONDS");
    EXPECT_TRUE(std::regex_match(lines[tableStart], header)) << lines[tableStart];
    const std::string data = std::to_string(imageOf(hexPath_).size());
    const std::vector<std::pair<std::string, std::string>> rows = {
        {silentPort, "no answer +0"},
        {verifyPort, "flash error +" + data},
        {goodPort, "ok +" + data}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Dots and slashes in the port path are escaped, "$&" being the matched character, so the
        // path matches literally. The seconds must show exactly one decimal, because regex_match
        // covers the whole row.
        const std::regex row(std::regex_replace(rows[i].first, std::regex("[./]"), "\\$&") + " +" +
                             rows[i].second + " +[0-9]+\\.[0-9]");
        EXPECT_TRUE(std::regex_match(lines[tableStart + 1 + i], row)) << lines[tableStart + 1 + i];
    }
    // The good port verified all six records although the other two ports failed.
    EXPECT_EQ(countCommands(*goodTarget, 'V'), 6U);
}

// A signal stops every port and the program ends as the shell reports a program that the
// signal ended: 128 + its number.
TEST_F(CliRun, SignalStopsEveryPortAndExitsWith128PlusItsNumber) {
    TargetOptions silent;
    silent.idText = "";
    // SIGINT is 2, SIGTERM 15 and SIGHUP 1, so the expected statuses are 130, 143 and 129.
    for (const auto& [signal, status] :
         {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
        SCOPED_TRACE(status);
        // Silent targets keep both ports waiting for an identification, so the signal arrives
        // while both are busy.
        auto first = startTarget(silent);
        auto second = startTarget(silent);
        ChildOptions options;
        options.program = cliProgram;
        options.arguments = {"--settings", settingsBase_,     "--timeout", "0",
                             "-p",         first->portPath(), "-p",        second->portPath()};
        options.limit = childLimit;
        // Once both ports wait for their targets.
        options.signalWhen = [](const std::string& out, const std::string&) {
            std::size_t prompts = 0;
            for (const auto& line : splitLines(out)) {
                prompts += line.ends_with("Press Download and pulse Reset on hardware.") ? 1 : 0;
            }
            return prompts == 2;
        };
        options.signal = signal;
        const ChildResult r = runChild(options);
        // If the prompts never reached two, no signal was sent, and the remaining checks would
        // mean nothing.
        ASSERT_TRUE(r.signalSent) << r.out << r.err;
        EXPECT_FALSE(r.timedOut);
        // A normal exit with this status is expected, not death by the signal itself.
        EXPECT_EQ(r.exitStatus, status) << r.err;
        // Stopped in order, not killed: the message and both rows of the table.
        EXPECT_NE(r.err.find("interrupted; every port was stopped"), std::string::npos) << r.err;
        std::size_t rows = 0;
        for (const auto& line : splitLines(r.out)) {
            rows += line.find(" interrupted ") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(rows, 2U) << r.out;
    }
}

TEST_F(CliRun, SettingsFileGivesDefaultsAndIsNeverWritten) {
    auto target = startTarget();
    // Starts with a ';' comment line and spells the switches in mixed case, with Autorun=No, to
    // check that the file is parsed and not copied.
    const std::string settings = "; lab bench\r\n[Sorbel]\r\nFile=" + hexPath_ +
                                 "\r\nPort=" + target->portPath() +
                                 "\r\nBaud=57600\r\nMassErase=No\r\nProgram=yes\r\n"
                                 "Verify=YES\r\nAutorun=No\r\n";
    writeFile(settingsBase_ + ".ini", settings);
    // Saved to prove below that neither run writes to the file.
    const auto written = fs::last_write_time(settingsBase_ + ".ini");
    {
        // No arguments besides runCli's --settings: port, file, baud and steps all come from the
        // settings file.
        const ChildResult r = runCli({});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_NE(r.out.find("Ready @ 57600 baud n,8,1."), std::string::npos) << r.out;
        // "yes" and "YES" are on, as the dialog shows them.
        EXPECT_NE(r.out.find("Downloading ... "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Verifying ... "), std::string::npos) << r.out;
        EXPECT_EQ(r.err, fileLine() + "\n");
    }
    {
        // The command line wins over the file.
        const ChildResult r = runCli({"--no-verify", "-b", "38400"});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_NE(r.out.find("Ready @ 38400 baud n,8,1."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Verifying"), std::string::npos) << r.out;
    }
    // Both the content and the modification time are unchanged after two runs, one of which
    // overrode keys on the command line.
    EXPECT_EQ(readFile(settingsBase_ + ".ini"), settings);
    EXPECT_EQ(fs::last_write_time(settingsBase_ + ".ini"), written);
}

TEST_F(CliRun, DefaultSettingsComeFromBesideTheProgramButNeverTheFile) {
    // A copy of the program in a folder of its own, with its own sorbel.ini and sample.hex.
    const fs::path copy = dir_.path() / "sorbel-cli";
    // A copy in the temporary folder, so the sorbel.ini written next to it is the one the program
    // finds beside itself.
    fs::copy_file(cliProgram, copy);
    fs::copy_file(sampleHex, dir_.path() / "sample.hex");
    auto target = startTarget();
    // LF line ends this time, with Port=, File= and Baud= set.
    writeFile(dir_.path() / "sorbel.ini",
              "[Sorbel]\nPort=" + target->portPath() + "\nFile=" + hexPath_ + "\nBaud=9600\n");
    // No --settings here, unlike runCli, so the program falls back on the settings beside it.
    ChildOptions options;
    options.program = copy.string();
    options.limit = childLimit;
    {
        // No file named: neither sorbel.ini's File= nor the sample beside the program.
        const ChildResult r = runChild(options);
        EXPECT_EQ(r.exitStatus, 2) << r.err;
        EXPECT_NE(r.err.find("no HEX file"), std::string::npos) << r.err;
        // Refused before the port named in sorbel.ini receives any wake byte.
        EXPECT_EQ(target->wakeBytesReceived(), 0);
    }
    // With the file named, the port and the baud rate still come from the sorbel.ini beside the
    // program.
    options.arguments = {hexPath_};
    const ChildResult r = runChild(options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Ready @ 9600 baud n,8,1."), std::string::npos) << r.out;
    // Six writes, one for each record of the fixture.
    EXPECT_EQ(countCommands(*target, 'W'), 6U);
}

// Where the file comes from: the command line, or File= of the file that --settings names.
// Without either, or with a File= that is absent or empty, nothing is opened.
TEST_F(CliRun, FileComesOnlyFromTheCommandLineOrTheNamedSettings) {
    struct Case {
        std::string name;
        std::string fileKey; // the File= line of the settings; empty: none
        std::vector<std::string> arguments;
        int status;
        std::string inStderr;
    };
    const std::vector<Case> cases = {
        {"no File= key", "", {}, 2, "has no File= value"},
        {"an empty File= value", "File=\r\n", {}, 2, "has no File= value"},
        {"a blank File= value", "File=   \r\n", {}, 2, "has no File= value"},
        {"File= of the named settings", "File=" + hexPath_ + "\r\n", {}, 0, fileLine()},
        {"the command line wins over File=",
         "File=/nonexistent.hex\r\n",
         {hexPath_},
         0,
         fileLine()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = startTarget();
        // The settings hold only the case's File= line and the baud rate; the port comes from -p.
        writeFile(settingsBase_ + ".ini", "[Sorbel]\r\n" + c.fileKey + "Baud=9600\r\n");
        std::vector<std::string> arguments = {"-q", "-p", target->portPath()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ChildResult r = runCli(arguments);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_NE(r.err.find(c.inStderr), std::string::npos) << r.err;
        if (c.status != 0) {
            // A refusal names the settings file whose File= value it read.
            EXPECT_NE(r.err.find(settingsBase_ + ".ini"), std::string::npos) << r.err;
            EXPECT_EQ(target->wakeBytesReceived(), 0);
            EXPECT_EQ(r.out, "");
        }
    }
}

// A file named relative to the working folder, through a symbolic link, is named from the
// root with its folder resolved.
TEST_F(CliRun, FileIsNamedFromTheRoot) {
    auto target = startTarget();
    // A link inside the folder that points back at the folder itself.
    fs::create_directory_symlink(dir_.path(), dir_.path() / "link");
    // fs::relative gives the folder relative to the current working folder, so the argument is a
    // relative path that passes through the link.
    const fs::path relative = fs::relative(dir_.path()) / "link" / "fixture.hex";
    ASSERT_TRUE(relative.is_relative());
    const ChildResult r = runCli({"-q", "-p", target->portPath(), relative.string()});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // canonical is applied to the expected name too, so the link and any link in the temporary
    // path are resolved the same way.
    EXPECT_EQ(r.err, "file: " + (fs::canonical(dir_.path()) / "fixture.hex").string() + " (" +
                         std::to_string(imageOf(hexPath_).size()) + " data bytes)\n");
}

// --settings NAME must name a readable regular file with a [Sorbel] section; otherwise the
// program names the file and the fault and opens nothing (no defaults, no wake byte).
TEST_F(CliRun, NamedSettingsFileThatCannotBeUsedIsAUsageError) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) {}, "not found"},
        {"a folder", [](const std::string& path) { fs::create_directory(path); },
         "not a regular file (a folder)"},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
         "not a regular file (a FIFO)"},
        {"empty", [](const std::string& path) { writeFile(path, ""); }, "has no [Sorbel] section"},
        {"another section only",
         [this](const std::string& path) {
             writeFile(path, "[Other]\nFile=" + hexPath_ + "\nPort=/dev/ttyS0\n");
         },
         "has no [Sorbel] section"},
        {"unreadable",
         [this](const std::string& path) {
             writeFile(path, "[Sorbel]\nFile=" + hexPath_ + "\n");
             fs::permissions(path, fs::perms::none);
         },
         "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index gives each case its own base name ("bad 0", "bad 1" and so on), so what
        // one case leaves behind cannot affect the next.
        const std::string base =
            (dir_.path() / ("bad " + std::to_string(&c - cases.data()))).string();
        const std::string path = base + ".ini";
        c.make(path);
        // A process that can read the file despite its cleared permissions cannot show the error,
        // so the case is skipped.
        if (c.name == "unreadable" && ::access(path.c_str(), R_OK) == 0) {
            continue; // the superuser reads it all the same
        }
        auto target = startTarget();
        ChildOptions options;
        options.program = cliProgram;
        // runChild is called directly, because runCli would add the fixture's own --settings.
        options.arguments = {"--settings", base, "-p", target->portPath(), hexPath_};
        options.limit = childLimit;
        const ChildResult r = runChild(options);
        EXPECT_EQ(r.exitStatus, 2) << r.err;
        // The message quotes base + ".ini" and then gives the fault.
        EXPECT_NE(r.err.find("settings file '" + path + "': " + c.fault), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(target->wakeBytesReceived(), 0);
    }
}

// One device named twice in a gang, however it is spelt, is refused before any port opens.
TEST_F(CliRun, SameDeviceTwiceIsAUsageError) {
    auto target = startTarget();
    // A second real port stands between the two spellings, so the duplicate is not simply a
    // neighbour of the first.
    auto other = startTarget();
    const std::string port = target->portPath();
    const fs::path link = dir_.path() / "ttyLOADER";
    fs::create_symlink(port, link);
    // For a port /dev/pts/N this gives "/dev/../dev/pts/N", the same device spelt another way.
    const std::string dotted = "/dev/.." + port; // /dev/../dev/pts/N
    // Three pairs: the real path and the link, the dotted path and the real path, the link and the
    // dotted path.
    for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
             {port, link.string()}, {dotted, port}, {link.string(), dotted}}) {
        SCOPED_TRACE(first + " and " + second);
        const ChildResult r = runCli({"-p", first, "-p", other->portPath(), "-p", second});
        EXPECT_EQ(r.exitStatus, 2) << r.err;
        EXPECT_NE(r.err.find("ports '" + first + "' and '" + second + "' are the same device"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    // After all three runs neither target has received a wake byte.
    EXPECT_EQ(target->wakeBytesReceived(), 0);
    EXPECT_EQ(other->wakeBytesReceived(), 0);
}

// Started with its standard streams closed, the program puts /dev/null in their place before
// anything else, so no port or file takes descriptor 0, 1 or 2.
TEST(StandardStreams, ClosedOnesAreOpenedOnDevNull) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child runs the check and reports through its exit status; _exit skips exit handlers and
    // stdio flushing inherited from the test process.
    if (child == 0) {
        // Only plain system calls from here; the answer is the exit status.
        struct stat before {};
        ::fstat(1, &before);
        ::close(0);
        ::close(2);
        // Descriptor 1 is still open, and 0 and 2 are closed when this runs.
        ensureStandardStreams();
        struct stat null {};
        struct stat status {};
        int bad = 0;
        // Status 10: /dev/null itself could not be examined.
        if (::stat("/dev/null", &null) != 0) {
            ::_exit(10);
        }
        // Descriptors 0 and 2 must be the same device as /dev/null, compared by st_rdev; a
        // mismatch sets 20 or 22.
        for (int fd : {0, 2}) {
            if (::fstat(fd, &status) != 0 || status.st_rdev != null.st_rdev) {
                bad = 20 + fd;
            }
        }
        // Descriptor 1 was open: it is left alone.
        if (::fstat(1, &status) != 0 || status.st_ino != before.st_ino ||
            status.st_dev != before.st_dev) {
            // 31: descriptor 1 was replaced or closed.
            bad = 31;
        }
        // With 0, 1 and 2 all taken, the lowest free descriptor must be above 2; otherwise the
        // status is 40.
        const int next = ::open("/dev/null", O_RDONLY);
        ::_exit(bad != 0 ? bad : next > 2 ? 0 : 40);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit is required; a crash in the child would show up here as a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CliRun, DownloadsWithItsStandardStreamsClosed) {
    auto target = startTarget();
    ChildOptions options;
    options.program = cliProgram;
    options.arguments = {"--settings", settingsBase_, "-p", target->portPath()};
    // The program starts with descriptors 0, 1 and 2 closed, so the checks rest on the target's
    // packets and flash rather than on any output.
    options.closeStandardStreams = true;
    options.limit = childLimit;
    const ChildResult r = runChild(options);
    EXPECT_EQ(r.exitStatus, 0);
    // Six writes and a matching flash show that a full download still took place.
    EXPECT_EQ(countCommands(*target, 'W'), 6U);
    const auto flash = target->flash();
    for (const auto& [address, byte] : imageOf(hexPath_)) {
        ASSERT_EQ(flash[address], byte) << "at 0x" << std::hex << address;
    }
}

} // namespace
} // namespace sorbel::cli::test
