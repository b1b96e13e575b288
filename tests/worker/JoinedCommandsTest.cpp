// Joined commands against the simulated target's packet log, over files of many shapes: every
// joined command carries at most 128 bytes inside one page, the commands follow the file's
// order, no command joins bytes across a gap, an overlap or a record without data, runs of
// 0xFF on erased pages are left to the erase (and still verified), and the flash holds the
// file byte for byte, the board's own bytes included. A loader that takes only short commands
// refuses a joined one, and the box says what to do.
#include "WorkerFixture.h"

#include "loader/ByteOverlay.h"
#include "loader/ProgrammingJob.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace sorbel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// One line of a file: a data record, or another record type (its data as given).
struct Line {
    int type;
    std::uint32_t address;
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> blank(std::size_t n) {
    return std::vector<std::uint8_t>(n, 0xFF);
}

template <typename T> std::vector<T> join(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct JoinCase {
    const char* name;
    std::vector<Line> lines;
    bool massErase = false;
    std::map<std::uint32_t, std::vector<std::uint8_t>> overlay;
    // Where a command must begin: after a gap, at an overlap, after a record without data.
    std::vector<std::uint32_t> breaks;
};

void PrintTo(const JoinCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<Line> contiguous(std::uint32_t from, std::uint32_t to, std::size_t size) {
    std::vector<Line> lines;
    for (std::uint32_t a = from; a < to; a += static_cast<std::uint32_t>(size))
        lines.push_back({0, a, pattern(size, static_cast<std::uint8_t>(a >> 4))});
    return lines;
}

JoinCase shape(const char* name, std::vector<Line> lines, bool massErase = false,
               std::map<std::uint32_t, std::vector<std::uint8_t>> overlay = {},
               std::vector<std::uint32_t> breaks = {}) {
    return {name, std::move(lines), massErase, std::move(overlay), std::move(breaks)};
}

std::vector<JoinCase> joinCases() {
    const auto first = pattern(16, 1);
    // Its first eight bytes repeat the last eight of the record before: an overlap the check
    // accepts, since no byte changes.
    const auto overlapping =
        join(std::vector<std::uint8_t>(first.begin() + 8, first.end()), pattern(8, 2));
    return {
        shape("ThreePagesOf16ByteRecords", contiguous(0x0000, 0x0600, 16)),
        shape("ThreePagesOf16ByteRecordsAfterAMassErase", contiguous(0x0000, 0x0600, 16), true),
        shape("RecordsOf64Bytes", contiguous(0x0400, 0x0800, 64)),
        shape("RecordsCrossingPages", {{0, 0x01E8, pattern(48, 1)},
                                       {0, 0x0218, pattern(40, 2)},
                                       {0, 0x03F0, pattern(32, 3)}}),
        shape("PagesOutOfAddressOrder",
              join(contiguous(0x0A00, 0x0A40, 16), contiguous(0x0200, 0x0240, 16))),
        shape("AGap", {{0, 0x0000, first}, {0, 0x0020, pattern(16, 2)}}, false, {}, {0x0020}),
        shape("AnOverlapOfEqualBytes", {{0, 0x0000, first}, {0, 0x0008, overlapping}}, false, {},
              {0x0008}),
        shape("AnExtendedAddressRecordBetween",
              {{0, 0x0000, first}, {4, 0x0000, {0x00, 0x00}}, {0, 0x0010, pattern(16, 2)}}, false,
              {}, {0x0010}),
        shape("BlankRunsOnErasedPages", {{0, 0x0000, join(pattern(8, 1), blank(8))},
                                         {0, 0x0010, blank(16)},
                                         {0, 0x0020, join(blank(10), pattern(6, 2))},
                                         {0, 0x0030, join(pattern(16, 3), blank(15))}}),
        shape("SerialNumberInsideAndOutsideTheFile", contiguous(0x0000, 0x0100, 16), false,
              {{0x0040, {0x12, 0x34, 0x56, 0x78}}, {0x0600, {0xA1, 0xA2, 0xA3, 0xA4}}}),
    };
}

std::string fileText(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& l : lines)
        text += hexLine(l.type, l.address, l.data) + "\r\n";
    return text + ":00000001FF\r\n";
}

class JoinedCommandsTest : public WorkerFixture, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinedCommandsTest, CommandsStayInsideAPageInFileOrderAndTheFlashHoldsTheFile) {
    const JoinCase& c = GetParam();
    startTarget();
    useFile("joined.hex", fileText(c.lines));
    setOptions(c.massErase, true, true);
    setJoin(true);
    ByteOverlay overlay;
    for (const auto& [at, bytes] : c.overlay)
        overlay.put(at, bytes);
    if (!overlay.empty())
        host_.setOverlay(overlay);

    download();
    ASSERT_THAT(lines(), Contains("Download Complete.")) << target_->packetLog();

    // What the flash must hold, and the file's bytes by address in the order it gives them
    // (repeats included), then the board's bytes that no record covers.
    std::vector<std::uint8_t> image(sim::loaderAreaStart, 0xFF);
    std::vector<std::uint32_t> sequence;
    std::vector<bool> inFile(sim::loaderAreaStart, false);
    for (const Line& l : c.lines) {
        if (l.type != 0)
            continue;
        for (std::size_t i = 0; i < l.data.size(); ++i) {
            const auto at = l.address + static_cast<std::uint32_t>(i);
            image[at] = l.data[i];
            inFile[at] = true;
            sequence.push_back(at);
        }
    }
    for (const auto& [at, bytes] : c.overlay) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            image[at + i] = bytes[i];
            if (!inFile[at + i])
                sequence.push_back(at + static_cast<std::uint32_t>(i));
        }
    }
    EXPECT_EQ(userFlash(), image);

    // Where each pass has got to in the sequence, and the addresses its commands began at.
    std::map<std::uint8_t, std::size_t> cursor;
    std::map<std::uint8_t, std::set<std::uint32_t>> starts;
    std::optional<sim::ReceivedPacket> lastVerify;
    std::optional<sim::ReceivedPacket> previous;
    for (const auto& p : target_->packets()) {
        if (p.command != commandWrite && p.command != commandVerify)
            continue;
        // A command sent again after an answer that came late (a loaded machine) is one.
        const bool copy = previous && previous->command == p.command &&
                          previous->address == p.address && previous->data == p.data;
        previous = p;
        if (copy)
            continue;
        const auto n = p.data.size();
        EXPECT_LE(n, maxCommandData) << summary(p);
        EXPECT_EQ(p.address / flashPageSize, (p.address + n - 1) / flashPageSize)
            << summary(p) << " crosses a page";
        starts[p.command].insert(p.address);
        // Joined as far as the rules allow: a verify ends short of 128 bytes only where a
        // page ends or the file's bytes stop following each other.
        if (p.command == commandVerify && lastVerify &&
            lastVerify->address + lastVerify->data.size() == p.address &&
            lastVerify->data.size() < maxCommandData && p.address % flashPageSize != 0) {
            EXPECT_TRUE(std::count(c.breaks.begin(), c.breaks.end(), p.address) == 1)
                << summary(*lastVerify) << " and " << summary(p) << " were not joined";
        }
        if (p.command == commandVerify)
            lastVerify = p;
        // In file order: the command's bytes follow each other in the file, after the last
        // command's (a write may skip a blank run in between).
        std::size_t& at = cursor[p.command];
        while (at < sequence.size() && sequence[at] != p.address)
            ++at;
        ASSERT_LE(at + n, sequence.size()) << summary(p) << " is out of file order";
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(sequence[at + i], p.address + i) << summary(p) << " joins across a break";
        at += n;
        if (p.command == commandWrite) {
            // No write carries a run of 16 blank bytes: the erase already left them.
            std::size_t run = 0;
            for (const std::uint8_t b : p.data) {
                run = b == 0xFF ? run + 1 : 0;
                EXPECT_LT(run, blankRunMinimum) << summary(p) << " writes a blank run";
            }
        }
    }
    // The verify pass checks every byte of the file, blank runs included, and no command of
    // either pass runs on where a gap, an overlap or a record without data lies.
    EXPECT_EQ(cursor[commandVerify], sequence.size());
    for (const std::uint32_t at : c.breaks) {
        EXPECT_TRUE(starts[commandVerify].contains(at)) << "no verify begins at " << at;
        EXPECT_TRUE(starts[commandWrite].contains(at)) << "no write begins at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, JoinedCommandsTest, ::testing::ValuesIn(joinCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A loader with a 16-byte packet buffer: a joined command longer than the file's records is
// refused ten times, the box adds what to do, and the same file without joining is programmed.
TEST_F(WorkerFixture, ALoaderThatRefusesLongCommandsIsToldApart) {
    sim::TargetOptions options;
    options.maxCommandData = 16;
    startTarget(options);
    const std::vector<Record> records = {{0x0000, pattern(16, 1)}, {0x0010, pattern(16, 2)}};
    useFile("short.hex", hexText(records));
    setOptions(false, true, true);
    setJoin(true);
    download();
    EXPECT_THAT(lines(), Contains("Flash error."));
    ASSERT_FALSE(host_.messages().empty());
    EXPECT_THAT(host_.messages().front(),
                HasSubstr("Error at 0x0 - 0x20 \n Download aborted. \n Joined commands may be too "
                          "long for this loader: try again without joining (JoinRecords=No, or "
                          "without --join)."));

    setJoin(false);
    download(2);
    EXPECT_THAT(lines(), Contains("Download Complete."));
    EXPECT_EQ(userFlash(), userImage(records));
}

} // namespace
} // namespace sorbel::test
