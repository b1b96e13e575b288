// HexFileCheck: the check a HEX file passes before a job sends its first command, and that
// sorbel-cli and the window run before a port is opened (FileCheck), so that both refuse
// exactly what the job refuses.
//
//  checkHexRecords(file, addressTest, overlay): the job's check of a whole file
//  checksAddresses(settings): the job with these settings checks addresses
//  addressFits(address, count): the address test of one record
//
// Plain functions, any thread, no output.
#pragma once

#include "loader/ByteOverlay.h"
#include "loader/HexFile.h"
#include "settings/DownloadSettings.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorbel {

// The last address a record may reach: address <= flashAddressLimit and
// address + count <= flashAddressLimit. The top 2 KiB hold the loader.
inline constexpr std::uint32_t flashAddressLimit = 0xF7FF;
// Bytes a check or a job keeps track of: the 16-bit address space the loader's addresses
// reach, and the longest record starting at its top (a verify-only job sends such a record
// as it is).
inline constexpr std::uint32_t hexAddressSpace = 0x10000;
inline constexpr std::size_t trackedAddressBytes = hexAddressSpace + hexDataSize;

// What the job's check found in a file, read from its current position up to its end
// record: ok, or the line (from 1) and the fault, e.g. "checksum error", "line too long",
// "control character 0x00 in the record", "unknown record type 0x10", "address base 0x1000
// is not 0", "0x0001 already set to 0x12 by line 3", "wrong memory address 0xf7f0 - 0xf800
// (...)", "the file ends without an end record :00000001FF". Also counts the data records
// and their bytes (every data record's, repeats included: what the passes send).
struct HexFileCheck {
    bool ok = false;
    long line = 0;
    std::string fault;
    std::uint64_t dataBytes = 0;
    long dataRecords = 0;
    std::size_t longestRecord = 0; // data bytes of the longest data record
};

// The job's check, for callers that want to refuse a file before a port is opened. It
// refuses an overlong word, a control character inside a word, a malformed record or one
// with a bad checksum, a record type above 05, an extended address record that sets a
// non-zero base, two records that give one address different bytes, input without the end
// record (in any letter case) and, with addressTest, any record that fails the address
// test. Start address records (03, 05) are skipped. Reads one line and one record at a
// time, with a fixed table of the 64 KiB address space; no output.
// With an overlay, its bytes replace the file's at their addresses: records that give such an
// address different bytes do not conflict, and dataBytes counts the overlay's bytes that no
// record covers as well (the passes send them after the records).
HexFileCheck checkHexRecords(HexFile& file, bool addressTest, const ByteOverlay& overlay = {});

// True when the job with these settings erases or writes (mass erase or program on): its
// check then includes the address test.
bool checksAddresses(const DownloadSettings& settings);

// The address test of one record: its bytes lie below flashAddressLimit (the loader's own
// 2 KiB above it are never touched).
bool addressFits(std::uint32_t address, int count);

} // namespace sorbel
