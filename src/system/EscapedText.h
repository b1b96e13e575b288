// EscapedText: bytes that would be invisible or would disturb a terminal, written as \xNN, the
// one escaping that every message and output of SORBEL uses.
//
//  isControlByte(byte): a C0 control or DEL
//  appendEscapedByte(out, byte, digits): appends \xNN for byte
//  escapeControlBytes(text, digits): text with every control byte escaped
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace sorbel {

enum class HexDigits { lower, upper };

// The C0 controls 0x00-0x1F and DEL 0x7F.
bool isControlByte(unsigned char byte);
// Appends the four characters \xNN for byte, the two hexadecimal digits in the letter case
// that digits names ("\x1b" or "\x1B").
void appendEscapedByte(std::string& out, unsigned char byte, HexDigits digits);
// Text with every control byte escaped as appendEscapedByte does; every other byte (bytes
// above 0x7F included) kept as it is.
std::string escapeControlBytes(std::string_view text, HexDigits digits);

} // namespace sorbel
