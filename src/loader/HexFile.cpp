// Intel HEX reader: words of the file, the end-record test, record decoding with its
// diagnostics, and the data size estimate.
#include "loader/HexFile.h"

#include "system/Files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace sorbel {

namespace {

// Positions of the fields in a record line; the record mark at 0 is not examined.
constexpr std::size_t countPos = 1;
constexpr std::size_t addressPos = 3;
constexpr std::size_t typePos = 7;
constexpr std::size_t dataPos = 9;
constexpr int byteDigits = 2;
constexpr int addressDigits = 4;
constexpr std::size_t recordOverhead = 11; // mark, count, address, type, checksum
constexpr int dataType = 0x00;
constexpr int segmentType = 0x02; // extended segment address: base = segment << 4
constexpr int linearType = 0x04;  // extended linear address: base = linear << 16
constexpr int segmentShift = 4;
constexpr int linearShift = 16;
constexpr int baseRecordBytes = 2;
constexpr std::size_t endRecordLength = 11;
constexpr std::int64_t estimateNumerator = 16;
constexpr std::int64_t estimateDenominator = 45;
constexpr int asciiSpace = 0x20;
constexpr int asciiDelete = 0x7F;
constexpr unsigned char byteOrderMark[] = {0xEF, 0xBB, 0xBF};

bool isBlank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space, a zero, another C0 control or DEL.
bool isBlankOrControl(int c) {
    return c <= asciiSpace || c == asciiDelete;
}

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Some editors begin a text file with the UTF-8 byte order mark; it is not part of the first
// record. Anything else at the start is given back by going back to the start.
void skipByteOrderMark(std::FILE* stream) {
    for (const unsigned char expected : byteOrderMark) {
        if (::getc(stream) != expected) {
            std::fseek(stream, 0, SEEK_SET);
            return;
        }
    }
}

// Each character's value as a hex digit, -1 for a character that is none: one look-up a
// digit, since every record of the file is decoded on each pass.
constexpr std::array<signed char, 256> hexDigitValues = [] {
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; ++c) {
        values[static_cast<std::size_t>(c)] =
            c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
            : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
            : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                   : static_cast<signed char>(-1);
    }
    return values;
}();

int hexDigitValue(char c) {
    return hexDigitValues[static_cast<unsigned char>(c)];
}

// Reads a field the way "%2x" / "%4lx" read it where it matters: at most maxDigits
// hexadecimal digits of either case, failing when the first character is not one. A
// sign is not a digit, so "+f" or "-1" make the field unreadable and no negative or
// oversized value can come out. A field that starts at or after the terminating zero
// (position >= length) fails without being looked at, and reading stops at the zero,
// so nothing past the end of the line is ever read. The formatted-input conversion
// would skip leading white space first; the words of a HEX file hold no white space,
// so that difference cannot arise for them, and here a blank simply ends the field.
bool readField(const char* line, std::size_t length, std::size_t position, int maxDigits,
               std::uint32_t& value) {
    if (position >= length) {
        return false;
    }
    std::uint32_t result = 0;
    int digits = 0;
    for (; digits < maxDigits && position + digits < length; ++digits) {
        const int digit = hexDigitValue(line[position + digits]);
        if (digit < 0) {
            break;
        }
        result = (result << 4) | static_cast<std::uint32_t>(digit);
    }
    if (digits == 0) {
        return false;
    }
    value = result;
    return true;
}

// The strict reading of a line, for the diagnostics: every character after the record
// mark a hexadecimal digit, and exactly as many as the count field asks for.
HexFault strictFault(const char* line, std::size_t length, bool checksumGood) {
    constexpr std::size_t countEnd = countPos + byteDigits;
    std::size_t expected = recordOverhead;
    if (length >= countEnd && hexDigitValue(line[countPos]) >= 0 &&
        hexDigitValue(line[countPos + 1]) >= 0) {
        const auto declared = static_cast<std::size_t>(hexDigitValue(line[countPos]) * 16 +
                                                       hexDigitValue(line[countPos + 1]));
        expected += byteDigits * declared;
    }
    const std::size_t checked = length < expected ? length : expected;
    for (std::size_t i = countPos; i < checked; ++i) {
        if (hexDigitValue(line[i]) < 0) {
            return HexFault::notHex;
        }
    }
    if (length < expected) {
        return HexFault::tooShort;
    }
    if (length > expected) {
        return HexFault::tooLong;
    }
    return checksumGood ? HexFault::none : HexFault::badChecksum;
}

} // namespace

const char* describeHexFault(HexFault fault) {
    switch (fault) {
    case HexFault::none:
        return "";
    case HexFault::badChecksum:
        return "checksum error";
    case HexFault::notHex:
        return "not hexadecimal";
    case HexFault::tooShort:
        return "line too short";
    case HexFault::tooLong:
        return "line too long";
    }
    return "";
}

HexFile::HexFile(HexFile&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), failed_(std::exchange(other.failed_, true)),
      overlong_(std::exchange(other.overlong_, false)), control_(std::exchange(other.control_, -1)),
      openFailure_(std::move(other.openFailure_)),
      currentLine_(std::exchange(other.currentLine_, 1)),
      wordLine_(std::exchange(other.wordLine_, 0)) {}

HexFile& HexFile::operator=(HexFile&& other) noexcept {
    if (this != &other) {
        closeHexFile(*this);
        stream_ = std::exchange(other.stream_, nullptr);
        failed_ = std::exchange(other.failed_, true);
        overlong_ = std::exchange(other.overlong_, false);
        control_ = std::exchange(other.control_, -1);
        openFailure_ = std::move(other.openFailure_);
        currentLine_ = std::exchange(other.currentLine_, 1);
        wordLine_ = std::exchange(other.wordLine_, 0);
    }
    return *this;
}

HexFile::~HexFile() {
    closeHexFile(*this);
}

HexFile openHexFile(const std::string& path) {
    HexFile file;
    // Only a regular file holds a HEX text with an end: a folder holds no text, and a FIFO,
    // a socket or a device (/dev/zero, a terminal) could block a pass or never end it.
    files::OpenRefusal refusal;
    std::FILE* stream = files::openRegularFile(path, refusal);
    if (stream == nullptr) {
        if (refusal.error == EISDIR) {
            file.openFailure_ = "it is a folder, not a HEX file";
        } else if (refusal.error == EINVAL && !refusal.kind.empty()) {
            file.openFailure_ = "it is not a regular file (" + refusal.kind + "), not a HEX file";
        } else {
            file.openFailure_ =
                refusal.reason.empty() ? systemReason(refusal.error) : refusal.reason;
        }
        errno = refusal.error;
        return file;
    }
    skipByteOrderMark(stream);
    file.stream_ = stream;
    file.failed_ = false;
    return file;
}

bool hexFileIdentity(const HexFile& file, files::FileIdentity& out) {
    return file.stream_ != nullptr && files::identityOf(file.stream_, out);
}

int readHexLine(HexFile& file, char* line) {
    line[0] = '\0';
    file.overlong_ = false;
    file.control_ = -1;
    if (file.failed_ || file.stream_ == nullptr) {
        file.failed_ = true;
        return 0;
    }
    std::FILE* stream = file.stream_;
    // The stream is locked once for the word, not once a character: the download worker reads
    // in a process of several threads, where every plain getc would take the lock again.
    files::LockedStream locked(stream);
    // Lines end with LF, CR LF or a lone CR; each ending counts once.
    bool afterCarriageReturn = false;
    int c = locked.get();
    for (; c != EOF && isBlank(c); c = locked.get()) {
        if (c == '\r' || (c == '\n' && !afterCarriageReturn)) {
            ++file.currentLine_;
        }
        afterCarriageReturn = c == '\r';
    }
    if (c == EOF) {
        file.failed_ = true;
        return 0;
    }
    file.wordLine_ = file.currentLine_;
    std::size_t length = 0;
    for (; c != EOF; c = locked.get()) {
        // One test for the usual byte; white space and control characters are both below
        // the blank or DEL, and only white space ends the word.
        if (isBlankOrControl(c)) {
            if (isBlank(c)) {
                break;
            }
            if (file.control_ < 0) {
                file.control_ = c;
            }
        }
        if (length < hexLineSize - 1) {
            line[length++] = static_cast<char>(c);
        } else {
            file.overlong_ = true; // the rest of the word is consumed, not stored
        }
    }
    line[length] = '\0';
    if (c != EOF) {
        // Give the blank back so that its line ending is counted before the next word.
        std::ungetc(c, stream);
    }
    return 1;
}

int isEndRecord(const char* line) {
    // Some tools write the end record in lower case (":00000001ff"); it ends the file all the
    // same.
    for (std::size_t i = 0; i < endRecordLength; ++i) {
        const char c = line[i];
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper != hexEndRecord[i]) {
            return 0; // also at the terminating zero of a shorter line
        }
    }
    return 1;
}

void parseHexRecord(const char* line, std::uint32_t& address, int& count, std::uint8_t* data) {
    decodeHexRecord(line, address, count, data);
}

HexRecordInfo decodeHexRecord(const char* line, std::uint32_t& address, int& count,
                              std::uint8_t* data) {
    HexRecordInfo info;
    const std::size_t length = std::strlen(line);
    count = 0;

    std::uint32_t declared = 0;
    std::uint32_t type = 0;
    std::uint32_t checksum = 0;
    bool checksumGood = false;
    bool fieldsRead = readField(line, length, countPos, byteDigits, declared) &&
                      readField(line, length, addressPos, addressDigits, address) &&
                      readField(line, length, typePos, byteDigits, type);
    if (fieldsRead) {
        info.type = static_cast<int>(type);
        std::uint32_t sum = declared + (address >> 8) + address + type;
        for (std::uint32_t i = 0; i < declared && fieldsRead; ++i) {
            std::uint32_t byte = 0;
            fieldsRead = readField(line, length, dataPos + byteDigits * i, byteDigits, byte);
            if (fieldsRead) {
                data[i] = static_cast<std::uint8_t>(byte);
                sum += byte;
            }
        }
        fieldsRead = fieldsRead &&
                     readField(line, length, dataPos + byteDigits * declared, byteDigits, checksum);
        checksumGood = fieldsRead && ((sum + checksum) & 0xFFU) == 0;
    }

    if (checksumGood && type == dataType) {
        count = static_cast<int>(declared);
    }
    if (!checksumGood) {
        info.kind = HexRecordKind::malformed;
    } else if (type == dataType) {
        info.kind = HexRecordKind::data;
    } else if (isEndRecord(line) != 0) {
        info.kind = HexRecordKind::endRecord;
    } else {
        info.kind = HexRecordKind::otherType;
    }

    info.fault = strictFault(line, length, checksumGood);
    if (checksumGood && (type == segmentType || type == linearType)) {
        // These records carry exactly two bytes; any other count is not a base.
        if (declared == baseRecordBytes) {
            const std::uint32_t value = (std::uint32_t{data[0]} << 8) | data[1];
            info.base = value << (type == segmentType ? segmentShift : linearShift);
        } else if (info.fault == HexFault::none) {
            info.fault = declared < baseRecordBytes ? HexFault::tooShort : HexFault::tooLong;
        }
    }
    return info;
}

int estimateDataBytes(const std::string& path, std::int32_t& estimate) {
    std::int64_t size = 0;
    if (!files::fileSize(path, size)) {
        return 0;
    }
    // size * 16 / 45 truncated, split so that no size can overflow 64 bits.
    const std::int64_t quotient =
        size / estimateDenominator * estimateNumerator +
        size % estimateDenominator * estimateNumerator / estimateDenominator;
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    estimate = static_cast<std::int32_t>(quotient < largest ? quotient : largest);
    return 1;
}

void closeHexFile(HexFile& file) {
    if (file.stream_ != nullptr) {
        std::fclose(file.stream_);
        file.stream_ = nullptr;
    }
    file.failed_ = true;
}

} // namespace sorbel
