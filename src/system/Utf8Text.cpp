/*
 * Decides validity one sequence at a time through utf8Length, which utf8Text and isUtf8 both use,
 * so the two always agree on which bytes are well formed. utf8Text copies each valid sequence and
 * re-encodes each byte that starts none as the code point of the same value. isUtf8 stops at the
 * first such byte.
 */
#include "system/Utf8Text.h"

#include <cstdint>

namespace sorbel {

namespace {

// Length of the well-formed UTF-8 sequence at the start of bytes, 0 when there is none.
std::size_t utf8Length(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 are left out, since any two-byte form they lead is overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of input is rejected, so its lead byte and then each
    // continuation byte are mapped alone.
    if (bytes.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(i) & 0x3Fu);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to 0xD800, a
    // surrogate. Both are rejected, and each of their bytes is then handled on its own.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

} // namespace

std::string utf8Text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8Length(bytes.substr(i));
        if (length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        // The byte's value as a code point from U+0080 to U+00FF, in two bytes.
        const auto c = static_cast<unsigned char>(bytes[i]);
        // A stray 0xE9 becomes C3 A9 (U+00E9), and 0x80 becomes C2 80.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
        ++i;
    }
    return out;
}

bool isUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8Length(bytes.substr(i));
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace sorbel
