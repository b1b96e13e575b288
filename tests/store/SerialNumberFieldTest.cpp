// --serial ADDR[:FORMAT]: what is accepted, what is refused and why, and the bytes a number
// becomes.
#include "loader/SerialNumberField.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorbel {
namespace {

using ::testing::HasSubstr;

// One row per --serial text. When ok is true only canonical is checked, and otherwise only fault
// is checked, so the unused one is left empty.
struct ParseCase {
    const char* name;
    const char* text;
    bool ok;
    const char* canonical; // when ok
    const char* fault;     // a part of the error when refused
};
// gtest finds this overload by argument-dependent lookup and prints a failing parameter as its
// name instead of as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// A refusal must name both the cause and the text given. On success the canonical form lowercases
// hex and spells out the default format, so "0x7F00" reads back as "0x7f00:le32".
TEST_P(ParseTest, AcceptsOrNamesTheCause) {
    const ParseCase& c = GetParam();
    SerialNumberField field;
    std::string error;
    // The error is streamed so that an unexpected refusal shows its reason in the failure.
    EXPECT_EQ(parseSerialNumberField(c.text, field, error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(serialFieldText(field), c.canonical);
    } else {
        EXPECT_THAT(error, HasSubstr(c.fault));
        EXPECT_THAT(error, HasSubstr(c.text));
    }
}

// The errors name 0x0 - 0xf7fe as the room a field must fit. A le32 at 0xF7FB covers 0xf7fb -
// 0xf7fe and passes, while at 0xF7FC its last byte 0xf7ff falls outside. ascii:N takes N bytes, so
// 0xF7F0:ascii:16 reaches 0xf7ff. A number without 0x is decimal, so "7F0A" is refused and "32512"
// is 0x7f00. N runs from 1 to 19, and a sign or a missing N is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(
        ParseCase{"defaultFormat", "0x7F00", true, "0x7f00:le32", ""},
        ParseCase{"decimal", "32512:be16", true, "0x7f00:be16", ""},
        ParseCase{"le16", "0x10:le16", true, "0x10:le16", ""},
        ParseCase{"be32", "0:be32", true, "0x0:be32", ""},
        ParseCase{"ascii", "0x100:ascii:6", true, "0x100:ascii:6", ""},
        ParseCase{"lastByteFits", "0xF7FE:ascii:1", true, "0xf7fe:ascii:1", ""},
        ParseCase{"le32EndsAtTheLastByte", "0xF7FB", true, "0xf7fb:le32", ""},
        ParseCase{"le32ReachesTheLoader", "0xF7FC", false, "", "0xf7fc - 0xf7ff do not lie in"},
        ParseCase{"addressInTheLoader", "0xF800:le16", false, "", "do not lie in 0x0 - 0xf7fe"},
        ParseCase{"addressBeyond64K", "0x1000000", false, "", "do not lie in"},
        ParseCase{"hugeAddress", "0xFFFFFFFFFFFFFFFF:ascii:19", false, "", "do not lie in"},
        ParseCase{"asciiTooLong", "0xF7F0:ascii:16", false, "", "0xf7f0 - 0xf7ff"},
        ParseCase{"notANumber", "top:le32", false, "", "is not a number"},
        ParseCase{"emptyAddress", ":le32", false, "", "is not a number"},
        ParseCase{"hexWithoutPrefix", "7F0A", false, "", "is not a number"},
        ParseCase{"negative", "-4", false, "", "is not a number"},
        ParseCase{"unknownFormat", "0x100:le64", false, "", "unknown format \"le64\""},
        ParseCase{"emptyFormat", "0x100:", false, "", "unknown format"},
        ParseCase{"asciiWithoutDigits", "0x100:ascii", false, "", "unknown format"},
        ParseCase{"asciiZero", "0x100:ascii:0", false, "", "N from 1 to 19"},
        ParseCase{"asciiTwenty", "0x100:ascii:20", false, "", "N from 1 to 19"},
        ParseCase{"asciiSigned", "0x100:ascii:+4", false, "", "N from 1 to 19"}),
    [](const auto& info) { return std::string(info.param.name); });

// bytes lists what the overlay writes, one entry per consecutive address starting at the field's
// address.
struct BytesCase {
    const char* name;
    const char* field;
    std::uint64_t number;
    std::vector<std::uint8_t> bytes; // from the field's address on
};
void PrintTo(const BytesCase& c, std::ostream* out) {
    *out << c.name;
}

class BytesTest : public ::testing::TestWithParam<BytesCase> {};

// The overlay must run upward from field.address with no gap, and its note must name the number in
// decimal.
TEST_P(BytesTest, NumberBecomesTheseBytes) {
    const BytesCase& c = GetParam();
    SerialNumberField field;
    std::string error;
    ASSERT_TRUE(parseSerialNumberField(c.field, field, error)) << error;
    ASSERT_TRUE(fitsSerialField(field, c.number, error)) << error;
    const ByteOverlay overlay = serialOverlay(field, c.number);
    std::vector<std::uint8_t> bytes;
    // next is the address each entry must have in turn, so a gap or a reordering fails at the
    // first entry out of place.
    std::uint32_t next = field.address;
    for (const auto& [at, byte] : overlay.bytes) {
        EXPECT_EQ(at, next++);
        bytes.push_back(byte);
    }
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(overlay.note, "Serial number " + std::to_string(c.number) + ".");
}

// 0x01020304 is written as 04 03 02 01 in le32 and as 01 02 03 04 in be32. 1042 is 0x0412, so le16
// gives 0x12 0x04. ascii pads with leading '0' to N digits, so 1042 in 6 becomes "001042".
INSTANTIATE_TEST_SUITE_P(
    Formats, BytesTest,
    ::testing::Values(BytesCase{"le32", "0x100", 0x01020304, {4, 3, 2, 1}},
                      BytesCase{"be32", "0x100:be32", 0x01020304, {1, 2, 3, 4}},
                      BytesCase{"le16", "0x100:le16", 1042, {0x12, 0x04}},
                      BytesCase{"be16", "0x100:be16", 1042, {0x04, 0x12}},
                      BytesCase{"le32Largest", "0x100", 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
                      BytesCase{
                          "asciiPadded", "0x100:ascii:6", 1042, {'0', '0', '1', '0', '4', '2'}},
                      BytesCase{"asciiFull", "0x100:ascii:3", 999, {'9', '9', '9'}},
                      BytesCase{"zero", "0x100:ascii:2", 0, {'0', '0'}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FitCase {
    const char* name;
    const char* field;
    std::uint64_t number;
    bool fits;
};
void PrintTo(const FitCase& c, std::ostream* out) {
    *out << c.name;
}

class FitTest : public ::testing::TestWithParam<FitCase> {};

// A number that does not fit must be refused with an error naming both the number and the field's
// canonical text.
TEST_P(FitTest, LastNumberMustFitTheFormat) {
    const FitCase& c = GetParam();
    SerialNumberField field;
    std::string error;
    ASSERT_TRUE(parseSerialNumberField(c.field, field, error)) << error;
    EXPECT_EQ(fitsSerialField(field, c.number, error), c.fits);
    if (!c.fits) {
        EXPECT_THAT(error, HasSubstr(std::to_string(c.number)));
        EXPECT_THAT(error, HasSubstr(serialFieldText(field)));
    }
}

// The 16-bit formats stop at 65535 and the 32-bit ones at 0xFFFFFFFF. ascii:N stops at 10^N - 1,
// so ascii:2 takes 99 but not 100. ascii:19 takes 9999999999999999999, while 10^19 still fits in a
// uint64 but needs 20 digits.
INSTANTIATE_TEST_SUITE_P(
    Limits, FitTest,
    ::testing::Values(FitCase{"le16Top", "0x0:le16", 65535, true},
                      FitCase{"le16Over", "0x0:le16", 65536, false},
                      FitCase{"be16Over", "0x0:be16", 70000, false},
                      FitCase{"le32Top", "0x0", 0xFFFFFFFF, true},
                      FitCase{"le32Over", "0x0:be32", 0x100000000, false},
                      FitCase{"ascii2Top", "0x0:ascii:2", 99, true},
                      FitCase{"ascii2Over", "0x0:ascii:2", 100, false},
                      FitCase{"ascii19", "0x0:ascii:19", 9999999999999999999ULL, true},
                      FitCase{"ascii19Over", "0x0:ascii:19", 10000000000000000000ULL, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sorbel
