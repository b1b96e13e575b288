/*
 * Turns the "ADDR[:FORMAT]" text into a SerialNumberField, checks a number against that field and
 * encodes the number as a ByteOverlay. parseSerialNumberField reads the address with
 * parseUnsigned, then picks the format, then uses width() to keep every byte at or below
 * overlayAddressLast. fitsSerialField compares the number with largest(). serialOverlay writes
 * exactly width() bytes, so it relies on that check having passed: any higher bytes or digits are
 * dropped. serialFieldText prints the field back with hex(), the form parseSerialNumberField
 * accepts.
 */
#include "loader/SerialNumberField.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace sorbel {

namespace {

// A whole text as an unsigned number: 0x and hexadecimal digits, or decimal digits.
bool parseUnsigned(const std::string& text, std::uint64_t& value) {
    int base = 10;
    std::size_t from = 0;
    // The size above 2 sends a bare "0x" to base 10, where from_chars stops at the 'x' and the end
    // test below refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        from = 2;
    }
    if (from >= text.size())
        return false;
    const char* first = text.data() + from;
    const char* last = text.data() + text.size();
    // Requiring end == last refuses trailing text such as "0x7f00g". An out-of-range value sets
    // ec, so a number above 64 bits is refused too.
    const auto [end, ec] = std::from_chars(first, last, value, base);
    return ec == std::errc() && end == last;
}

std::string hex(std::uint64_t value) {
    char text[24];
    // The 24 bytes hold "0x", at most 16 hex digits and the terminating zero.
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

std::uint32_t SerialNumberField::width() const {
    switch (format) {
    case SerialFormat::le32:
    case SerialFormat::be32:
        return 4;
    case SerialFormat::le16:
    case SerialFormat::be16:
        return 2;
    case SerialFormat::ascii:
        return static_cast<std::uint32_t>(digits);
    }
    return 0;
}

std::uint64_t SerialNumberField::largest() const {
    switch (format) {
    case SerialFormat::le32:
    case SerialFormat::be32:
        return 0xFFFFFFFFu;
    case SerialFormat::le16:
    case SerialFormat::be16:
        return 0xFFFFu;
    case SerialFormat::ascii: {
        // Returns 10^digits - 1, so digits 3 gives 999. At the limit of 19 digits, 10^19 still
        // fits below the uint64 maximum of about 1.8e19.
        std::uint64_t top = 1;
        for (int i = 0; i < digits; ++i)
            top *= 10;
        return top - 1;
    }
    }
    return 0;
}

bool parseSerialNumberField(const std::string& text, SerialNumberField& field, std::string& error) {
    // Without a colon the whole text is the address and the format is le32, so "32512" gives
    // address 32512 with le32.
    const auto colon = text.find(':');
    const std::string addressText = text.substr(0, colon);
    const std::string formatText = colon == std::string::npos ? "le32" : text.substr(colon + 1);
    SerialNumberField parsed;
    std::uint64_t address = 0;
    if (!parseUnsigned(addressText, address)) {
        error = "\"" + text + "\": the address \"" + addressText +
                "\" is not a number (0x7f00 or 32512)";
        return false;
    }
    if (formatText == "le32") {
        parsed.format = SerialFormat::le32;
    } else if (formatText == "be32") {
        parsed.format = SerialFormat::be32;
    } else if (formatText == "le16") {
        parsed.format = SerialFormat::le16;
    } else if (formatText == "be16") {
        parsed.format = SerialFormat::be16;
    } else if (formatText.starts_with("ascii:")) {
        std::uint64_t digits = 0;
        const std::string count = formatText.substr(6);
        // The digit-only test keeps N decimal, because parseUnsigned alone would also accept
        // "ascii:0x5".
        if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
            !parseUnsigned(count, digits) || digits < 1 || digits > serialAsciiMaxDigits) {
            error = "\"" + text + "\": ascii:N needs N from 1 to " +
                    std::to_string(serialAsciiMaxDigits) + " digits";
            return false;
        }
        parsed.format = SerialFormat::ascii;
        parsed.digits = static_cast<int>(digits);
    } else {
        error = "\"" + text + "\": unknown format \"" + formatText +
                "\" (le32, be32, le16, be16 or ascii:N)";
        return false;
    }
    // Example: 0x7F00 with le32 gives end 0x7F03. The address is tested on its own too, because an
    // address near 2^64 would make this sum wrap to a small end.
    const std::uint64_t end = address + parsed.width() - 1;
    if (address > overlayAddressLast || end > overlayAddressLast) {
        error = "\"" + text + "\": bytes " + hex(address) + " - " + hex(end) +
                " do not lie in 0x0 - " + hex(overlayAddressLast) +
                " (the loader's area begins above)";
        return false;
    }
    parsed.address = static_cast<std::uint32_t>(address);
    field = parsed;
    return true;
}

bool fitsSerialField(const SerialNumberField& field, std::uint64_t number, std::string& error) {
    if (number <= field.largest())
        return true;
    error = "serial number " + std::to_string(number) + " does not fit " + serialFieldText(field) +
            " (at most " + std::to_string(field.largest()) + ")";
    return false;
}

ByteOverlay serialOverlay(const SerialNumberField& field, std::uint64_t number) {
    std::vector<std::uint8_t> bytes(field.width());
    const std::size_t n = bytes.size();
    switch (field.format) {
    case SerialFormat::le32:
    case SerialFormat::le16:
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
        break;
    case SerialFormat::be32:
    case SerialFormat::be16:
        for (std::size_t i = 0; i < n; ++i)
            bytes[n - 1 - i] = static_cast<std::uint8_t>(number >> (8 * i));
        break;
    case SerialFormat::ascii: {
        std::uint64_t rest = number;
        for (std::size_t i = 0; i < n; ++i) {
            // The digits are filled from the right, so 42 in ascii:4 becomes "0042".
            bytes[n - 1 - i] = static_cast<std::uint8_t>('0' + rest % 10);
            rest /= 10;
        }
        break;
    }
    }
    ByteOverlay overlay;
    overlay.put(field.address, bytes);
    overlay.note = "Serial number " + std::to_string(number) + ".";
    return overlay;
}

std::string serialFieldText(const SerialNumberField& field) {
    // The array is indexed by the enum value, so its order must match the SerialFormat
    // enumerators.
    static const char* const names[] = {"le32", "be32", "le16", "be16", "ascii"};
    std::string text = hex(field.address) + ":" + names[static_cast<int>(field.format)];
    if (field.format == SerialFormat::ascii)
        text += ":" + std::to_string(field.digits);
    return text;
}

} // namespace sorbel
