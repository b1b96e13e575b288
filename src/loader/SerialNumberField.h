// SerialNumberField: where and how a board's serial number is written into its flash
// ("ADDR[:FORMAT]", the value of --serial and Serial=), and the bytes a number becomes.
//
//  parseSerialNumberField(text, field, error): "ADDR[:FORMAT]" into a field; false on a fault
//  fitsSerialField(field, number, error): the number fits the format
//  serialOverlay(field, number): the number's bytes as a ByteOverlay
//  serialFieldText(field): the canonical text, "0x7f00:le32"
//
// Plain functions: no state, no blocking, any thread.
#pragma once

#include "loader/ByteOverlay.h"

#include <cstdint>
#include <string>

namespace sorbel {

enum class SerialFormat { le32, be32, le16, be16, ascii };

inline constexpr int serialAsciiMaxDigits = 19;

struct SerialNumberField {
    std::uint32_t address = 0;
    SerialFormat format = SerialFormat::le32;
    int digits = 0; // ascii only

    // Bytes the number takes in the flash.
    std::uint32_t width() const;
    // The largest number the format holds.
    std::uint64_t largest() const;
    bool operator==(const SerialNumberField&) const = default;
};

// ADDR is hexadecimal with 0x (0x7F00) or decimal (32512); FORMAT is le32 (the default), be32,
// le16, be16 or ascii:N (N decimal digits, zero-padded, N from 1 to 19). False with error
// naming the value and the cause when the text is malformed or the field's bytes do not all
// lie in 0x0000 - overlayAddressLast.
bool parseSerialNumberField(const std::string& text, SerialNumberField& field, std::string& error);
// False with the cause when the number needs more than the format holds (above 0xFFFF for
// le16, 99 for ascii:2, ...).
bool fitsSerialField(const SerialNumberField& field, std::uint64_t number, std::string& error);
// The ByteOverlay with the number's bytes at the field's address and the note "Serial number
// <number>."; the number must fit.
ByteOverlay serialOverlay(const SerialNumberField& field, std::uint64_t number);
// The canonical text, "0x7f00:le32".
std::string serialFieldText(const SerialNumberField& field);

} // namespace sorbel
