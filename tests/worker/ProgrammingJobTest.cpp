// The programming job, end to end: Start on the worker, the simulated target on a
// pseudo-terminal, and what the operator and the target see.
#include "WorkerFixture.h"

#include "loader/ProgrammingJob.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace sorbel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::vector<std::string> completeLines = {"Download Complete.",
                                                "    Click Run to run program."};
const std::vector<std::string> flashErrorLines = {"Flash error.",
                                                  "    Check setup and try downloading again."};
const std::string idLine = "QZKV5160  V3Y received.";

// "{N}" in a line stands for the file's data bytes.
std::vector<std::string> withBytes(std::vector<std::string> lines, const std::string& n) {
    for (std::string& line : lines)
        if (auto at = line.find("{N}"); at != std::string::npos)
            line.replace(at, 3, n);
    return lines;
}

class JobTest : public WorkerFixture {
protected:
    // What a connection that reached the job shows: the ready lines, the identification,
    // the job's own lines, then its result.
    std::vector<std::string> transcript(const std::vector<std::string>& middle,
                                        const std::vector<std::string>& result,
                                        const std::string& dataBytes = "") {
        std::vector<std::string> lines = readyLines();
        lines.push_back(idLine);
        for (const std::string& line : withBytes(middle, dataBytes))
            lines.push_back(line);
        lines.insert(lines.end(), result.begin(), result.end());
        return lines;
    }
};

// Three records: two in page 0, one in page 1.
const std::vector<Record> threeRecords = {
    {0x0000, pattern(16, 1)}, {0x0010, pattern(16, 2)}, {0x0200, pattern(8, 3)}};

const std::vector<Record> oneRecordFile = {{0x0000, pattern(16, 1)}};

enum class FlashAfter { erased, image };

struct OptionCase {
    const char* name;
    bool massErase, program, verify;
    bool preload; // the image is already in flash (for a verify without a write)
    std::vector<std::string> middle;
    std::vector<std::string> packets;
    std::vector<int> positions;
    bool complete;
    std::vector<std::string> messages;
    FlashAfter flash;
};
void PrintTo(const OptionCase& c, std::ostream* out) {
    *out << c.name;
}

class OptionsTest : public JobTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionsTest, RunsTheStepsTheOptionsAskFor) {
    const OptionCase& c = GetParam();
    startTarget();
    if (c.preload)
        target_->setFlash(0, flashImage(threeRecords));
    useFile("sample.hex", hexText(threeRecords));
    setOptions(c.massErase, c.program, c.verify);

    download();

    const std::string n = bytesOf(threeRecords);
    EXPECT_EQ(lines(), transcript(c.middle, c.complete ? completeLines : flashErrorLines, n));
    EXPECT_EQ(packets(), c.packets);
    EXPECT_EQ(host_.positions(), c.positions);
    EXPECT_EQ(host_.messages(), c.messages);
    EXPECT_EQ(host_.buttons(), connectionButtons());
    const auto passes = (c.program ? 1 : 0) + (c.verify ? 1 : 0);
    EXPECT_EQ(host_.ranges(), std::vector<int>(passes, std::stoi(n)));
    EXPECT_EQ(userFlash(), c.flash == FlashAfter::image ? userImage(threeRecords) : userImage({}));
}

const std::vector<std::string> threeWrites = {"W0000x16", "W0010x16", "W0200x8"};
const std::vector<std::string> threeVerifies = {"V0000x16", "V0010x16", "V0200x8"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    EachCombination, OptionsTest,
    ::testing::Values(
        OptionCase{"none", false, false, false, false, {}, {}, {0}, true, {}, FlashAfter::erased},
        OptionCase{"massErase",
                   true,
                   false,
                   false,
                   false,
                   {"Mass Erasing "},
                   {"E0000 mass"},
                   {0},
                   true,
                   {},
                   FlashAfter::erased},
        OptionCase{"program",
                   false,
                   true,
                   false,
                   false,
                   {"Erasing 2 pages of 512 bytes each.", "Downloading ... {N} bytes"},
                   concat({{"E0000 page", "E0200 page"}, threeWrites}),
                   {16, 32, 40, 0},
                   true,
                   {},
                   FlashAfter::image},
        OptionCase{"verify",
                   false,
                   false,
                   true,
                   true,
                   {"Verifying ... {N} bytes"},
                   threeVerifies,
                   {16, 32, 40, 0},
                   true,
                   {},
                   FlashAfter::image},
        OptionCase{"massEraseProgram",
                   true,
                   true,
                   false,
                   false,
                   {"Mass Erasing ", "Downloading ... {N} bytes"},
                   concat({{"E0000 mass", "E0200 page"}, threeWrites}),
                   {16, 32, 40, 0},
                   true,
                   {},
                   FlashAfter::image},
        // The mass erase wipes what verify then looks for: the first record fails.
        OptionCase{"massEraseVerify",
                   true,
                   false,
                   true,
                   true,
                   {"Mass Erasing ", "Verifying ... {N} bytes"},
                   concat({{"E0000 mass"}, std::vector<std::string>(10, "V0000x16")}),
                   {16, 0},
                   false,
                   {"Error at 0x0 - 0x10 \n Verify aborted."},
                   FlashAfter::erased},
        OptionCase{"programVerify",
                   false,
                   true,
                   true,
                   false,
                   {"Erasing 2 pages of 512 bytes each.", "Downloading ... {N} bytes",
                    "Verifying ... {N} bytes"},
                   concat({{"E0000 page", "E0200 page"}, threeWrites, threeVerifies}),
                   {16, 32, 40, 16, 32, 40, 0},
                   true,
                   {},
                   FlashAfter::image},
        OptionCase{"all",
                   true,
                   true,
                   true,
                   false,
                   {"Mass Erasing ", "Downloading ... {N} bytes", "Verifying ... {N} bytes"},
                   concat({{"E0000 mass", "E0200 page"}, threeWrites, threeVerifies}),
                   {16, 32, 40, 16, 32, 40, 0},
                   true,
                   {},
                   FlashAfter::image}),
    [](const auto& info) { return std::string(info.param.name); });

// An option is on for "yes" in any letter case, the rule the dialog shows; any other text
// is off. "yes" and "YES" here program and verify; "Yes " with its blank erases nothing.
TEST_F(JobTest, OptionsAreOnForYesInAnyLetterCase) {
    startTarget();
    useFile("sample.hex", hexText(threeRecords));
    setOptionTexts("Yes ", "yes", "YES");

    download();

    EXPECT_EQ(lines(), transcript({"Erasing 2 pages of 512 bytes each.",
                                   "Downloading ... {N} bytes", "Verifying ... {N} bytes"},
                                  completeLines, bytesOf(threeRecords)));
    EXPECT_EQ(userFlash(), userImage(threeRecords));
}

TEST_F(JobTest, OptionTextsOtherThanYesAreOff) {
    startTarget();
    useFile("sample.hex", hexText(threeRecords));
    setOptionTexts("Y", "1", "true");

    download();

    EXPECT_EQ(lines(), transcript({}, completeLines));
    EXPECT_THAT(packets(), IsEmpty());
}

// Mass erase then only the highest marked page: records start in pages 0, 5 and 17.
TEST_F(JobTest, MassEraseErasesOnlyTheHighestMarkedPageAgain) {
    const std::vector<Record> records = {
        {0x0000, pattern(16, 1)}, {0x0A00, pattern(16, 2)}, {0x2200, pattern(16, 3)}};
    startTarget();
    useFile("pages.hex", hexText(records));
    setOptions(true, true, false);

    download();

    EXPECT_EQ(lines(), transcript({"Mass Erasing ", "Downloading ... {N} bytes"}, completeLines,
                                  bytesOf(records)));
    EXPECT_THAT(packets(),
                ElementsAre("E0000 mass", "E2200 page", "W0000x16", "W0A00x16", "W2200x16"));
    EXPECT_EQ(userFlash(), userImage(records));
}

// A file with no data at all: the mass erase is all, no page erase follows it; the write
// pass has nothing to do and its bar (range 1, never 0) ends full.
TEST_F(JobTest, MassEraseWithNoMarkedPageErasesNoPage) {
    startTarget();
    useFile("empty.hex", hexLine(5, 0, {0, 0, 0x01, 0x00}) + "\n:00000001FF\n");
    setOptions(true, true, false);

    download();

    EXPECT_EQ(lines(), transcript({"Mass Erasing ", "Downloading ... 0 bytes"}, completeLines));
    EXPECT_THAT(packets(), ElementsAre("E0000 mass"));
    EXPECT_THAT(host_.ranges(), ElementsAre(1));
    EXPECT_THAT(host_.positions(), ElementsAre(1, 0));
}

struct AddressCase {
    const char* name;
    int count; // of the record at 0xF7F0
    bool massErase, program, verify;
    bool refused;
};
void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.name;
}

class AddressTest : public JobTest, public ::testing::WithParamInterface<AddressCase> {};

// The last byte a record may cover is 0xF7FE. A job that erases or writes refuses a record
// beyond it before its first command (after a mass erase the board would be left blank); a
// job that only verifies sends every record as it is.
TEST_P(AddressTest, RecordThatReaches0xF7FFIsRefusedBeforeAnyCommand) {
    const AddressCase& c = GetParam();
    const std::vector<Record> records = {{0x0000, pattern(16, 1)}, {0xF7F0, pattern(c.count, 2)}};
    startTarget();
    if (!c.program)
        target_->setFlash(0, flashImage(records));
    useFile("top.hex", hexText(records));
    setOptions(c.massErase, c.program, c.verify);

    download();

    if (c.refused) {
        EXPECT_EQ(lines(), transcript({}, flashErrorLines));
        EXPECT_THAT(host_.messages(), ElementsAre("top.hex line 2: wrong memory address 0xf7f0 - "
                                                  "0xf800 (data must lie in 0x0 - 0xf7fe)"));
        EXPECT_THAT(packets(), IsEmpty());
    } else {
        const std::vector<std::string> middle =
            c.program
                ? std::vector<std::string>{"Erasing 2 pages of 512 bytes each.",
                                           "Downloading ... {N} bytes", "Verifying ... {N} bytes"}
                : std::vector<std::string>{"Verifying ... {N} bytes"};
        EXPECT_EQ(lines(), transcript(middle, completeLines, bytesOf(records)));
        EXPECT_THAT(host_.messages(), IsEmpty());
        EXPECT_EQ(userFlash(), userImage(records));
    }
    EXPECT_EQ(host_.buttons(), connectionButtons());
}

INSTANTIATE_TEST_SUITE_P(
    Bound, AddressTest,
    ::testing::Values(AddressCase{"sixteenBytes", 16, false, true, true, true},
                      AddressCase{"fifteenBytes", 15, false, true, true, false},
                      AddressCase{"massEraseOnly", 16, true, false, false, true},
                      AddressCase{"massEraseAndProgram", 16, true, true, false, true},
                      AddressCase{"verifyOnly", 16, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The file is replaced between the plan pass and the write pass: the write pass opens a file
// other than the one the plan was made from, and writes nothing of it.
TEST_F(JobTest, WritePassRefusesAFileReplacedAfterThePlan) {
    const std::vector<Record> first = {{0x0000, pattern(16, 1)}};
    startTarget();
    useFile("grows.hex", hexText(first));
    host_.onLine = [&](const std::string& line) {
        if (line.starts_with("Erasing "))
            writeFile("grows.hex", hexText({first[0], {0xF7F0, pattern(16, 2)}}));
    };
    setOptions(false, true, true);

    download();

    EXPECT_EQ(lines(), transcript({"Erasing 1 pages of 512 bytes each."}, flashErrorLines, ""));
    EXPECT_THAT(host_.messages(),
                ElementsAre("grows.hex changed during the download \n Download aborted."));
    EXPECT_THAT(packets(), ElementsAre("E0000 page"));
    EXPECT_EQ(userFlash(), userImage({}));
}

// The file is rewritten where it is while the write pass reads it, past what the pass has
// read ahead: the write pass still tests each address, and the records before stay written.
TEST_F(JobTest, WritePassTestsAddressesOfAFileRewrittenDuringIt) {
    constexpr std::size_t total = 220, rewritten = 200, lineLength = 45;
    std::vector<Record> records;
    for (std::size_t n = 0; n < total; ++n)
        records.push_back({static_cast<std::uint32_t>(n * 16), pattern(16, n % 200)});
    startTarget();
    const std::string path = useFile("long.hex", hexText(records));
    const std::string estimate = bytesOf(records);
    host_.onLine = [&](const std::string& line) {
        if (line.starts_with("Downloading ")) {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(rewritten * lineLength));
            file << hexLine(0, 0xF7F0, pattern(16, 2));
        }
    };
    setOptions(false, true, false);

    download();

    EXPECT_EQ(lines(),
              transcript({"Erasing 7 pages of 512 bytes each.", "Downloading ... {N} bytes"},
                         flashErrorLines, estimate));
    EXPECT_THAT(host_.messages(),
                ElementsAre("Wrong memory address 0xf7f0 - 0xf800 \n Download aborted."));
    const auto sent = packets();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& p) { return p.starts_with("W"); }),
              static_cast<long>(rewritten));
    EXPECT_EQ(userFlash(), userImage({records.begin(), records.begin() + rewritten}));
}

// The third write is never acknowledged: the first two stay written, no verify follows, and
// the next job starts afresh and completes.
TEST_F(JobTest, WriteFailureAtTheThirdRecordThenAJobAfterIt) {
    const std::vector<Record> records = {{0x0000, pattern(16, 1)},
                                         {0x0010, pattern(16, 2)},
                                         {0x0020, pattern(16, 3)},
                                         {0x0030, pattern(16, 4)}};
    sim::TargetOptions options;
    for (int n = 4; n < 14; ++n) // page erase is packet 1, the third write packet 4
        options.nakOn.insert(n);
    startTarget(options);
    setBaud(9600);
    useFile("sample.hex", hexText(records));
    const std::string n = bytesOf(records);
    setOptions(false, true, true);

    download();

    EXPECT_EQ(lines(),
              transcript({"Erasing 1 pages of 512 bytes each.", "Downloading ... {N} bytes"},
                         flashErrorLines, n));
    EXPECT_THAT(host_.messages(), ElementsAre("Error at 0x20 - 0x30 \n Download aborted."));
    EXPECT_THAT(host_.positions(), ElementsAre(16, 32, 48, 0));
    auto expected =
        concat({{"E0000 page", "W0000x16", "W0010x16"}, std::vector<std::string>(10, "W0020x16")});
    EXPECT_EQ(packets(), expected);
    EXPECT_EQ(userFlash(), userImage({records[0], records[1]}));
    EXPECT_EQ(host_.buttons(), connectionButtons());

    // The next Start: a job of its own, in full.
    const auto before = lines().size();
    download(2);
    auto second = lines();
    second.erase(second.begin(), second.begin() + static_cast<long>(before));
    EXPECT_EQ(second, transcript({"Erasing 1 pages of 512 bytes each.", "Downloading ... {N} bytes",
                                  "Verifying ... {N} bytes"},
                                 completeLines, n));
    EXPECT_EQ(userFlash(), userImage(records));
    EXPECT_EQ(host_.messages().size(), 1U);
}

// The flash changes under the target after the write pass: verify finds it.
TEST_F(JobTest, VerifyFailureNamesTheRecord) {
    startTarget();
    useFile("sample.hex", hexText(threeRecords));
    host_.onLine = [&](const std::string& line) {
        if (line.starts_with("Verifying "))
            target_->setFlash(0x0010, {0x00});
    };
    setOptions(false, true, true);

    download();

    EXPECT_EQ(lines(), transcript({"Erasing 2 pages of 512 bytes each.",
                                   "Downloading ... {N} bytes", "Verifying ... {N} bytes"},
                                  flashErrorLines, bytesOf(threeRecords)));
    EXPECT_THAT(host_.messages(), ElementsAre("Error at 0x10 - 0x20 \n Verify aborted."));
    EXPECT_EQ(packets(), concat({{"E0000 page", "E0200 page"},
                                 threeWrites,
                                 {"V0000x16"},
                                 std::vector<std::string>(10, "V0010x16")}));
    EXPECT_THAT(host_.positions(), ElementsAre(16, 32, 40, 16, 32, 0));
}

// The box names the file and the reason; the job ends as every failed one does.
TEST_F(JobTest, MissingFileShowsFileOpenErrorAndSendsNothing) {
    startTarget();
    host_.setDownloadPath(dir_ + "/absent.hex");
    setOptions(true, true, true);

    download();

    EXPECT_EQ(lines(), transcript({}, flashErrorLines));
    EXPECT_THAT(host_.messages(), ElementsAre("File Open Error \n " + dir_ +
                                              "/absent.hex: No such file or directory"));
    EXPECT_THAT(packets(), IsEmpty());
    EXPECT_EQ(host_.buttons(), connectionButtons());
    EXPECT_THAT(host_.positions(), ElementsAre(0));
}

struct FileCase {
    const char* name;
    std::string text;
    std::string message; // empty: the file is accepted
};
void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

class FileCheckTest : public JobTest, public ::testing::WithParamInterface<FileCase> {};

// The whole file is checked before the first command: a fault that the passes would skip
// without a word ends the job before anything is erased.
TEST_P(FileCheckTest, RefusesAFaultyFileBeforeAnyCommand) {
    const FileCase& c = GetParam();
    startTarget();
    const std::string path = useFile("sample.hex", c.text);
    setOptions(true, true, true);

    download();

    if (c.message.empty()) {
        EXPECT_THAT(host_.messages(), IsEmpty());
        EXPECT_EQ(lines().back(), completeLines.back());
        EXPECT_EQ(userFlash(), userImage({{0x0000, pattern(16, 1)}}));
    } else {
        EXPECT_THAT(host_.messages(), ElementsAre(c.message));
        EXPECT_EQ(lines(), transcript({}, flashErrorLines));
        EXPECT_THAT(packets(), IsEmpty());
        EXPECT_EQ(host_.buttons(), connectionButtons());
    }
}

const std::string goodRecord = hexLine(0, 0x0000, pattern(16, 1));
const std::string badChecksum = [] {
    std::string line = hexLine(0, 0x0010, pattern(16, 2));
    line.back() = line.back() == '0' ? '1' : '0';
    return line;
}();

INSTANTIATE_TEST_SUITE_P(
    Faults, FileCheckTest,
    ::testing::Values(
        FileCase{"badChecksum", goodRecord + "\n\n" + badChecksum + "\n:00000001FF\n",
                 "sample.hex line 3: checksum error"},
        FileCase{"noEndRecord", goodRecord + "\n" + goodRecord + "\n",
                 "sample.hex line 2: the file ends without an end record :00000001FF"},
        FileCase{"linearBase", hexLine(4, 0, {0x00, 0x01}) + "\n" + goodRecord + "\n:00000001FF\n",
                 "sample.hex line 1: address base 0x10000 is beyond the 64 KiB the loader "
                 "addresses"},
        FileCase{"segmentBase", goodRecord + "\n" + hexLine(2, 0, {0x10, 0x00}) + "\n:00000001FF\n",
                 "sample.hex line 2: address base 0x10000 is beyond the 64 KiB the loader "
                 "addresses"},
        FileCase{"segmentBaseBelow64KiB",
                 goodRecord + "\n" + hexLine(2, 0, {0x01, 0x00}) + "\n:00000001FF\n",
                 "sample.hex line 2: address base 0x1000 is not 0"},
        FileCase{"notHex", goodRecord + "\n:10001000ZZ\n:00000001FF\n",
                 "sample.hex line 2: not hexadecimal"},
        FileCase{"overlongWord", goodRecord + "\n:" + std::string(600, '0') + "\n:00000001FF\n",
                 "sample.hex line 2: line too long"},
        // The decoder would stop at the zero and leave the second record out.
        FileCase{"nulBetweenTwoRecords",
                 goodRecord + std::string(1, '\0') + hexLine(0, 0x0010, pattern(16, 2)) +
                     "\n:00000001FF\n",
                 "sample.hex line 1: control character 0x00 in the record"},
        FileCase{"unknownRecordType",
                 goodRecord + "\n" + hexLine(0x10, 0x0010, pattern(16, 2)) + "\n:00000001FF\n",
                 "sample.hex line 2: unknown record type 0x10"},
        FileCase{"overlappingRecords",
                 goodRecord + "\n" + hexLine(0, 0x0008, pattern(4, 5)) + "\n:00000001FF\n",
                 "sample.hex line 2: 0x0008 already set to 0x58 by line 1"},
        // Accepted: a base of 0 and start address records are skipped as before, and
        // whatever follows the end record is not read.
        FileCase{"zeroBaseAndStartRecords",
                 hexLine(4, 0, {0, 0}) + "\n" + hexLine(3, 0, {0, 0, 0, 0}) + "\n" + goodRecord +
                     "\n" + hexLine(5, 0, {0, 0, 1, 0}) + "\n:00000001FF\n\x1a",
                 ""},
        FileCase{"lowerCaseEndRecord", goodRecord + "\n:00000001ff\n", ""},
        FileCase{"byteOrderMark", "\xEF\xBB\xBF" + goodRecord + "\r\n:00000001FF\r\n", ""},
        FileCase{"recordRepeatedAsItIs", goodRecord + "\n" + goodRecord + "\n:00000001FF\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A record that runs on into the next page: both pages are erased, so the bytes that land
// in the second page are written into erased flash.
TEST_F(JobTest, RecordAcrossAPageBoundaryErasesBothPages) {
    const std::vector<Record> records = {{0x01F8, pattern(16, 1)}};
    startTarget();
    target_->setFlash(0x0200, std::vector<std::uint8_t>(512, 0x00)); // old program in page 1
    useFile("straddle.hex", hexText(records));
    setOptions(false, true, true);

    download();

    EXPECT_EQ(lines(), transcript({"Erasing 2 pages of 512 bytes each.",
                                   "Downloading ... {N} bytes", "Verifying ... {N} bytes"},
                                  completeLines, bytesOf(records)));
    EXPECT_THAT(packets(), ElementsAre("E0000 page", "E0200 page", "W01F8x16", "V01F8x16"));
    EXPECT_EQ(userFlash(), userImage(records));
}

// The largest record Intel HEX allows, 255 data bytes on a line of 521 characters: two
// commands of 128 and 127 bytes at consecutive addresses, in write and verify, each moving
// the bar by its bytes.
TEST_F(JobTest, LongestRecordGoesOutAsSeveralCommands) {
    const std::vector<Record> records = {{0x0100, pattern(255, 7)}, {0x0300, pattern(4, 8)}};
    startTarget();
    useFile("long.hex", hexText(records));
    setOptions(false, true, true);

    download();

    EXPECT_EQ(lines(), transcript({"Erasing 2 pages of 512 bytes each.",
                                   "Downloading ... {N} bytes", "Verifying ... {N} bytes"},
                                  completeLines, bytesOf(records)));
    EXPECT_THAT(packets(), ElementsAre("E0000 page", "E0200 page", "W0100x128", "W0180x127",
                                       "W0300x4", "V0100x128", "V0180x127", "V0300x4"));
    EXPECT_THAT(host_.positions(), ElementsAre(128, 255, 259, 128, 255, 259, 0));
    EXPECT_EQ(userFlash(), userImage(records));
}

// A file chosen while a job runs applies to the next job, not to the later passes.
TEST_F(JobTest, PathIsReadOnceAtTheStartOfTheJob) {
    const std::vector<Record> records = {{0x0000, pattern(16, 1)}};
    startTarget();
    useFile("first.hex", hexText(records));
    const std::string other = writeFile("other.hex", hexText({{0x0400, pattern(16, 9)}}));
    host_.onLine = [&](const std::string& line) {
        if (line.starts_with("Erasing "))
            host_.setDownloadPath(other);
    };
    setOptions(false, true, true);

    download();

    EXPECT_EQ(lines(), transcript({"Erasing 1 pages of 512 bytes each.",
                                   "Downloading ... {N} bytes", "Verifying ... {N} bytes"},
                                  completeLines, bytesOf(records)));
    EXPECT_EQ(userFlash(), userImage(records));
}

// The file goes away after the check: the write pass cannot open it and the job fails.
TEST_F(JobTest, PassWhoseFileVanishedEndsTheJobAsFailed) {
    startTarget();
    const std::string path = useFile("sample.hex", hexText(threeRecords));
    host_.onLine = [&](const std::string& line) {
        if (line.starts_with("Erasing "))
            std::filesystem::remove(path);
    };
    setOptions(false, true, true);

    download();

    EXPECT_EQ(lines(), transcript({"Erasing 2 pages of 512 bytes each."}, flashErrorLines));
    EXPECT_THAT(host_.messages(),
                ElementsAre("File Open Error \n " + path + ": No such file or directory"));
    EXPECT_THAT(packets(), ElementsAre("E0000 page", "E0200 page"));
}

// An empty record list: the erase line says 0 and nothing is sent.
TEST_F(JobTest, FileWithOnlyTheEndRecordSendsNothing) {
    startTarget();
    useFile("end.hex", ":00000001FF\n");
    setOptions(false, true, false);

    download();

    EXPECT_EQ(lines(), transcript({"Erasing 0 pages of 512 bytes each.", "Downloading ... 0 bytes"},
                                  completeLines));
    EXPECT_THAT(packets(), IsEmpty());
}

struct ProgressCase {
    const char* name;
    std::vector<Record> records;
    std::size_t padding; // blanks after the end record, never read
    int range;
};
void PrintTo(const ProgressCase& c, std::ostream* out) {
    *out << c.name;
}

class ProgressTest : public JobTest, public ::testing::WithParamInterface<ProgressCase> {};

// Each pass names the exact data bytes, whatever the file's size or its records' sizes, sets
// the range to them and moves the bar by each command's bytes, so that it ends full. Above
// the bar's 16 bits range and positions are scaled alike.
TEST_P(ProgressTest, CountIsExactAndTheBarEndsFull) {
    const ProgressCase& c = GetParam();
    startTarget();
    useFile("bar.hex", hexText(c.records) + std::string(c.padding, ' '));
    setOptions(false, false, true);
    target_->setFlash(0, flashImage(c.records));

    download();

    EXPECT_EQ(lines(), transcript({"Verifying ... {N} bytes"}, completeLines, bytesOf(c.records)));
    EXPECT_THAT(host_.ranges(), ElementsAre(c.range));
    auto positions = host_.positions();
    ASSERT_EQ(positions.size(), c.records.size() + 1);
    EXPECT_EQ(positions.back(), 0) << "the end of the connection resets the bar";
    positions.pop_back();
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_GT(positions.front(), 0);
    EXPECT_EQ(positions.back(), c.range);
}

// n records of 32 bytes at consecutive addresses.
std::vector<Record> recordsOf32(std::size_t n) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < n; ++i)
        records.push_back({static_cast<std::uint32_t>(i * 32), pattern(32, i % 200)});
    return records;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ProgressTest,
    ::testing::Values(
        ProgressCase{"thirtyTwoByteRecords", recordsOf32(10), 0, 320},
        // 200,000 bytes of file for 16 data bytes.
        ProgressCase{"paddedFile", {{0x0000, pattern(16, 1)}}, 200000, 16},
        // 2,100 records of 32 bytes, 67,200 bytes: one record repeated as it is counts again.
        ProgressCase{"scaledAboveSixteenBits",
                     std::vector<Record>(2100, Record{0x0100, pattern(32, 3)}), 0, 65535}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sorbel::test
