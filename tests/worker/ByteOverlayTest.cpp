// A board's own bytes on top of the file (its serial number), through Start on the worker and
// the simulated target: they reach the flash, pages only they touch are erased and written,
// verify reads them back, and the typed reports tell when they were sent and acknowledged.
#include "WorkerFixture.h"

#include "loader/HexFile.h"
#include "loader/ProgrammingJob.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace sorbel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string idLine = "QZKV5160  V3Y received.";

// Two records in page 0 (the first holds a placeholder for the number at 0x0004) and one in
// page 1.
const std::vector<Record> fileRecords = {
    {0x0000, pattern(16, 1)}, {0x0010, pattern(16, 2)}, {0x0200, pattern(8, 3)}};

// Four bytes inside the first record, four in page 3 that no record touches, and the last
// byte the loader lets a board have.
ByteOverlay serialOverlay() {
    ByteOverlay overlay;
    overlay.put(0x0004, {0x12, 0x04, 0x00, 0x00});
    overlay.put(0x0600, {0xA1, 0xA2, 0xA3, 0xA4});
    overlay.put(0xF7FE, {0x5A});
    overlay.note = "Serial number 1042.";
    return overlay;
}

std::vector<std::uint8_t> imageWith(const std::vector<Record>& records,
                                    const ByteOverlay& overlay) {
    auto image = flashImage(records);
    for (const auto& [at, byte] : overlay.bytes)
        image[at] = byte;
    image.resize(sim::loaderAreaStart);
    return image;
}

std::size_t indexOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::find(texts.begin(), texts.end(), text) - texts.begin());
}

class OverlayJobTest : public WorkerFixture {
protected:
    // The job's typed outcome, "job complete none data=...".
    std::string jobReport() const {
        for (const std::string& r : host_.reports())
            if (r.starts_with("job "))
                return r;
        return "no job report";
    }
};

TEST_F(OverlayJobTest, BytesReachTheFlashAndVerifyReadsThemBack) {
    startTarget();
    useFile("sample.hex", hexText(fileRecords));
    setOptions(false, true, true);
    host_.setOverlay(serialOverlay());

    download();

    // 40 bytes of the file and the 5 the file does not cover.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{readyLines()[0], readyLines()[1], idLine,
                                        "Erasing 4 pages of 512 bytes each.", "Serial number 1042.",
                                        "Downloading ... 45 bytes", "Verifying ... 45 bytes",
                                        "Download Complete.", "    Click Run to run program."}));
    EXPECT_EQ(packets(),
              (std::vector<std::string>{"E0000 page", "E0200 page", "E0600 page", "EF600 page",
                                        "W0000x16", "W0010x16", "W0200x8", "W0600x4", "WF7FEx1",
                                        "V0000x16", "V0010x16", "V0200x8", "V0600x4", "VF7FEx1"}));
    EXPECT_EQ(userFlash(), imageWith(fileRecords, serialOverlay()));
    EXPECT_THAT(host_.messages(), ::testing::IsEmpty());

    // Sent with the first record; written once its last byte, at 0xF7FE, was acknowledged.
    const auto reports = host_.reports();
    const auto sent = indexOf(reports, "overlay sent");
    const auto written = indexOf(reports, "overlay written");
    ASSERT_LT(written, reports.size());
    EXPECT_EQ(sent, indexOf(reports, "pass write 45") + 1);
    EXPECT_EQ(written, indexOf(reports, "progress write 45/45") + 1);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "overlay written"), 1);
    EXPECT_THAT(jobReport(), HasSubstr("job complete none data=45 written=45 verified=45"));
}

// After a mass erase only the highest page is erased again; a page of the overlay above the
// file's counts.
TEST_F(OverlayJobTest, MassEraseErasesTheOverlaysHighestPageAgain) {
    startTarget();
    useFile("sample.hex", hexText(fileRecords));
    setOptions(true, true, false);
    ByteOverlay overlay;
    overlay.put(0x0600, {1, 2});
    host_.setOverlay(overlay);

    download();

    EXPECT_EQ(packets(), (std::vector<std::string>{"E0000 mass", "E0600 page", "W0000x16",
                                                   "W0010x16", "W0200x8", "W0600x2"}));
    EXPECT_EQ(userFlash(), imageWith(fileRecords, overlay));
}

// The board's bytes are not in the flash (a verify-only job on a board that holds the file
// alone): the verify of the overlay's own command fails.
TEST_F(OverlayJobTest, VerifyCoversTheOverlay) {
    startTarget();
    target_->setFlash(0, flashImage(fileRecords));
    useFile("sample.hex", hexText(fileRecords));
    setOptions(false, false, true);
    ByteOverlay overlay;
    overlay.put(0x0600, {0xA1, 0xA2});
    host_.setOverlay(overlay);

    download();

    EXPECT_THAT(host_.messages(), ElementsAre("Error at 0x600 - 0x602 \n Verify aborted."));
    EXPECT_EQ(lines().back(), "    Check setup and try downloading again.");
    const auto reports = host_.reports();
    EXPECT_EQ(indexOf(reports, "overlay sent"), reports.size()); // only the write pass reports
}

// The command that carries the overlay's first bytes is refused ten times: the job fails after
// the bytes were sent but before they were acknowledged.
TEST_F(OverlayJobTest, NoWrittenReportWhenTheJobFailsBeforeTheAcknowledgement) {
    sim::TargetOptions options;
    for (int n = 4; n < 14; ++n) // three page erases, then the first write
        options.nakOn.insert(n);
    startTarget(options);
    setBaud(9600);
    useFile("sample.hex", hexText(fileRecords));
    ByteOverlay overlay;
    overlay.put(0x0004, {1, 2, 3, 4});
    overlay.put(0x0600, {5});
    host_.setOverlay(overlay);

    download();

    const auto reports = host_.reports();
    EXPECT_LT(indexOf(reports, "overlay sent"), reports.size());
    EXPECT_EQ(indexOf(reports, "overlay written"), reports.size());
    EXPECT_THAT(jobReport(), HasSubstr("job failed target"));
    EXPECT_EQ(userFlash(), userImage({}));
}

// A byte beyond 0xF7FE refuses the job before anything is sent.
TEST_F(OverlayJobTest, ByteBeyondTheUserFlashIsRefused) {
    startTarget();
    useFile("sample.hex", hexText(fileRecords));
    ByteOverlay overlay;
    overlay.put(0xF7FD, {1, 2, 3});
    host_.setOverlay(overlay);

    download();

    EXPECT_THAT(host_.messages(),
                ElementsAre("Board bytes refused \n byte at 0xf7ff is outside the flash the "
                            "loader writes (0x0 - 0xf7fe)"));
    EXPECT_TRUE(packets().empty());
    EXPECT_THAT(jobReport(), HasSubstr("job failed file"));
}

// The host has no bytes for the board (its numbers ran out, or their store failed): the board
// is identified but never erased or written, and the connection ends as a line's end.
TEST_F(OverlayJobTest, NoOverlayEndsTheConnectionBeforeTheBoardIsTouched) {
    startTarget();
    useFile("sample.hex", hexText(fileRecords));
    host_.setOverlay(std::nullopt);

    download();

    // The buttons come back just before the typed report of the end.
    EXPECT_TRUE(host_.waitFor(
        [](const std::vector<RecordingHost::Event>& events) {
            return std::any_of(events.begin(), events.end(), [](const auto& e) {
                return e.text == "connection lineEnded";
            });
        },
        std::chrono::seconds(5)));
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(jobReport(), "no job report");
    EXPECT_EQ(lines().back(), idLine);
}

// The check with an overlay: a placeholder is never a conflict, other conflicts still are,
// and the overlay's bytes outside the records count.
struct CheckCase {
    const char* name;
    std::vector<Record> records;
    bool ok;
    std::uint64_t dataBytes;
};
void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

class OverlayCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(OverlayCheckTest, CountsAndConflicts) {
    const CheckCase& c = GetParam();
    char dir[] = "/tmp/sorbel-overlay-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/f.hex";
    std::ofstream(path, std::ios::binary) << hexText(c.records);
    ByteOverlay overlay;
    overlay.put(0x0004, {9, 9});    // inside the first record
    overlay.put(0x0100, {7, 7, 7}); // outside every record
    HexFile file = openHexFile(path);
    const HexFileCheck check = checkHexRecords(file, true, overlay);
    closeHexFile(file);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(check.ok, c.ok) << check.fault;
    if (c.ok) {
        EXPECT_EQ(check.dataBytes, c.dataBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayCheckTest,
    ::testing::Values(
        CheckCase{"plain", {{0x0000, pattern(8, 1)}}, true, 8 + 3},
        CheckCase{"twoPlaceholders",
                  {{0x0000, {0, 0, 0, 0, 0xAA, 0xBB, 0, 0}}, {0x0004, {0xCC, 0xDD}}},
                  true,
                  10 + 3},
        CheckCase{"conflictBesideTheOverlay",
                  {{0x0000, {0, 0, 0, 0, 0xAA, 0xBB, 0, 0}}, {0x0004, {0xCC, 0xDD, 1}}},
                  false,
                  0},
        CheckCase{"recordCoversAllOfIt", {{0x0000, pattern(8, 1)}, {0x0100, {1, 2, 3}}}, true, 11}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sorbel::test
