// ByteOverlay: bytes that one board gets on top of the HEX file, such as its serial number.
//
//  bytes: flash address to the byte the board gets there, on top of the file
//  note: a status line the job adds just before the write pass
//  empty(): no byte
//  put(address, data): puts data at consecutive addresses
//  overlayFault(overlay): "" when every byte lies in the flash the loader writes
//
// A plain value: copy it freely; no call blocks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sorbel {

// The highest address a byte of the overlay may have: the loader's area begins above it.
inline constexpr std::uint32_t overlayAddressLast = 0xF7FE;

struct ByteOverlay {
    // Maps a flash address to the byte the board gets there. The programming job treats them as
    // part of the file in its check, its page plan, its write pass and its verify pass: an overlay
    // byte replaces the file's own at its address (a placeholder in the file, never a conflict),
    // and a page that only the overlay touches is erased and written too. Bytes that no record of
    // the file covers are sent after the file's records, in runs of consecutive addresses. Every
    // address must lie in 0x0000 - overlayAddressLast; the job refuses an overlay with a byte
    // beyond it (overlayFault names the first) before it sends anything.
    std::map<std::uint32_t, std::uint8_t> bytes;
    // A status line the job adds just before the write pass ("Serial number 1042."), or nothing
    // when empty.
    std::string note;

    bool empty() const { return bytes.empty(); }
    // Puts data at consecutive addresses from `address` on.
    void put(std::uint32_t address, const std::vector<std::uint8_t>& data) {
        for (std::size_t i = 0; i < data.size(); ++i)
            bytes[address + static_cast<std::uint32_t>(i)] = data[i];
    }
};

// Empty when every byte lies in 0x0000 - overlayAddressLast, else the fault for the first
// that does not: "byte at 0xf7ff is outside the flash the loader writes (0x0 - 0xf7fe)".
std::string overlayFault(const ByteOverlay& overlay);

} // namespace sorbel
