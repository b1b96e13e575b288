// EscapedText: bytes that would be invisible or would disturb a terminal, written as \xNN, the
// one escaping that every message and output of SORBEL uses.
//
// Contract (pure functions; any thread):
//  - isControlByte(byte): the C0 controls 0x00-0x1F and DEL 0x7F.
//  - appendEscapedByte(out, byte, digits): appends the four characters \xNN for byte, the two
//    hexadecimal digits in the letter case that digits names ("\x1b" or "\x1B").
//  - escapeControlBytes(text, digits): text with every control byte escaped so; every other
//    byte (bytes above 0x7F included) kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace sorbel {

enum class HexDigits { lower, upper };

bool isControlByte(unsigned char byte);
void appendEscapedByte(std::string& out, unsigned char byte, HexDigits digits);
std::string escapeControlBytes(std::string_view text, HexDigits digits);

} // namespace sorbel
