// A slow chip behind a late adapter: erases of 40 to 250 ms (and a mass erase of 2 s),
// answers 0 to 24 ms late, what reaches the chip while it erases lost (as on a chip whose
// core stalls) or kept, over a flash that an earlier program filled. sorbel-cli must never
// end with status 0 and a wrong flash; for these timings, which are a slow chip's and no
// fault, it must program the board: status 0 and every page the file touches right, byte for
// byte (0xFF where the file has no byte). A wrong flash came of a late answer taken for the
// next command's, and only now and then, so each cell runs several times. One cell joins
// commands, so that long commands meet the same slow wire.
#include "CliRunner.h"
#include "FaultBench.h"

#include "loader/CommandPacket.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace sorbel::faults {
namespace {

using namespace std::chrono_literals;

constexpr long wireBaud = 115200;
constexpr int runsPerCell = 3;
constexpr std::uint32_t userFlashEnd = 0xF800;

// The flash that a download of `hex` leaves on the pages it touches, 0xFF where it has no
// byte; read with a parser of the test's own (data records and their 16-bit addresses).
struct Image {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x10000, 0xFF);
    std::set<std::uint32_t> pages;
};

Image imageOf(const std::string& hex) {
    Image image;
    std::istringstream in(hex);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 11 || line[0] != ':')
            continue;
        const auto byteAt = [&](std::size_t i) {
            return static_cast<std::uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
        };
        const std::size_t count = byteAt(0);
        const std::uint32_t address = (std::uint32_t{byteAt(1)} << 8) | byteAt(2);
        if (byteAt(3) != 0)
            continue;
        for (std::size_t i = 0; i < count; ++i) {
            image.bytes[address + i] = byteAt(4 + i);
            image.pages.insert((address + static_cast<std::uint32_t>(i)) / flashPageSize);
        }
    }
    return image;
}

// The first address of each touched page where the flash differs from the image; empty when
// the flash is right.
std::string wrongPages(const std::vector<std::uint8_t>& flash, const Image& image) {
    std::string wrong;
    for (const std::uint32_t page : image.pages) {
        for (std::uint32_t a = page * flashPageSize; a < (page + 1) * flashPageSize; ++a) {
            if (flash[a] != image.bytes[a]) {
                char text[32];
                std::snprintf(text, sizeof text, "0x%04X ", a);
                wrong += text;
                break;
            }
        }
    }
    return wrong;
}

// Pages written out of address order, a record across a page boundary, bytes 0x00 and 0xFF.
std::string shuffledPages() {
    const std::vector<Record> records = {
        {0x0A00, pattern(16, 0x51)}, {0x0BF0, pattern(16, 0x52)}, {0x0200, pattern(16, 0x13)},
        {0x07F8, pattern(16, 0x37)}, {0x0000, pattern(16, 0x00)}, {0x0010, pattern(16, 0xF0)},
    };
    return hexText(records);
}

struct WireCase {
    std::string name;
    std::chrono::milliseconds pageErase;
    std::chrono::milliseconds massErase; // 0: the job erases pages only
    std::chrono::milliseconds ackDelay;
    bool keepsInput;
    bool projectFile; // the project's own sample.hex, else the shuffled pages
    int ports = 1;
    bool join = false; // sorbel-cli --join
};

void PrintTo(const WireCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<WireCase> wireCases() {
    std::vector<WireCase> cases;
    for (const int erase : {40, 100, 250}) {
        for (const int delay : {0, 8, 16, 24}) {
            for (const bool keeps : {false, true}) {
                cases.push_back({"Erase" + std::to_string(erase) + "msAnswer" +
                                     std::to_string(delay) + "msLate" +
                                     (keeps ? "InputKept" : "InputLost"),
                                 std::chrono::milliseconds(erase), 0ms,
                                 std::chrono::milliseconds(delay), keeps, false});
            }
        }
    }
    cases.push_back({"MassErase2sInputLost", 40ms, 2000ms, 16ms, false, false});
    cases.push_back({"MassErase2sInputKept", 40ms, 2000ms, 16ms, true, false});
    cases.push_back({"ProjectFileErase100msAnswer16msLate", 100ms, 0ms, 16ms, false, true});
    cases.push_back({"GangOfTwoErase100msAnswer16msLate", 100ms, 0ms, 16ms, false, false, 2});
    cases.push_back(
        {"JoinedCommandsErase100msAnswer16msLate", 100ms, 0ms, 16ms, false, true, 1, true});
    return cases;
}

class SlowWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(SlowWire, ProgramsTheBoardRightOrSaysSo) {
    const WireCase& c = GetParam();
    TempDir dir;
    const std::string hex = c.projectFile ? readText(SORBEL_SAMPLE_HEX) : shuffledPages();
    const fs::path file = dir.path() / "fw.hex";
    writeText(file, hex);
    const Image image = imageOf(hex);

    sim::TargetOptions options;
    options.baud = wireBaud;
    options.pageEraseTime = c.pageErase;
    options.massEraseTime = c.massErase;
    options.ackDelay = c.ackDelay;
    options.eraseLosesInput = !c.keepsInput;
    std::vector<std::unique_ptr<sim::SimulatedTarget>> targets;
    std::vector<std::string> arguments = {"-b", std::to_string(wireBaud), "--no-verify"};
    if (c.massErase.count() > 0)
        arguments.push_back("--mass-erase");
    if (c.join)
        arguments.push_back("--join");
    for (int i = 0; i < c.ports; ++i) {
        targets.push_back(startTarget(options));
        arguments.insert(arguments.end(), {"-p", targets.back()->portPath()});
    }
    arguments.push_back(file.string());

    for (int run = 1; run <= runsPerCell; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // An earlier program fills the flash.
        for (const auto& target : targets)
            target->setFlash(0, std::vector<std::uint8_t>(userFlashEnd, 0x00));
        const CliRun cli = runCli(arguments, 120s);
        const ChildResult& r = cli.result;
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        for (const auto& target : targets) {
            const std::string wrong = wrongPages(target->flash(), image);
            if (r.exitStatus == 0) {
                EXPECT_EQ(wrong, "") << "status 0 with a wrong flash\n" << target->packetLog();
            }
            // A slow chip is no fault: the board must be programmed.
            EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Timings, SlowWire, ::testing::ValuesIn(wireCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace sorbel::faults
