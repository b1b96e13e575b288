// The \xNN escaping of control bytes; the contract is in EscapedText.h.
#include "system/EscapedText.h"

namespace sorbel {

namespace {

constexpr unsigned char firstPrintable = 0x20;
constexpr unsigned char deleteByte = 0x7f;
constexpr char lowerDigits[] = "0123456789abcdef";
constexpr char upperDigits[] = "0123456789ABCDEF";

} // namespace

bool isControlByte(unsigned char byte) {
    // Bytes above 0x7F are not controls here, so UTF-8 sequences pass through unchanged.
    return byte < firstPrintable || byte == deleteByte;
}

void appendEscapedByte(std::string& out, unsigned char byte, HexDigits digits) {
    const char* table = digits == HexDigits::upper ? upperDigits : lowerDigits;
    out += "\\x";
    // The high nibble is written first: byte 0x1b with lower digits gives "\x1b".
    out += table[byte >> 4];
    out += table[byte & 0xf];
}

std::string escapeControlBytes(std::string_view text, HexDigits digits) {
    std::string out;
    // The output is at least as long as the input, and each escaped byte adds three more
    // characters.
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isControlByte(byte)) {
            appendEscapedByte(out, byte, digits);
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace sorbel
