#include "loader/HexFileCheck.h"

#include "loader/CommandPacket.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace sorbel {

namespace {

// Record types that set a base for the addresses that follow, and the highest type Intel
// HEX defines (05, start linear address); start address records are skipped.
constexpr int extendedSegmentAddressType = 2;
constexpr int extendedLinearAddressType = 4;
constexpr int highestRecordType = 5;

} // namespace

bool addressFits(std::uint32_t address, int count) {
    return address <= flashAddressLimit &&
           address + static_cast<std::uint32_t>(count) <= flashAddressLimit;
}

HexFileCheck checkHexRecords(HexFile& file, bool addressTest, const ByteOverlay& overlay) {
    HexFileCheck check;
    char line[hexLineSize];
    std::array<std::uint8_t, hexDataSize> data{};
    // The byte each address holds so far and the line that set it first (0: not set yet).
    std::vector<std::uint8_t> image(trackedAddressBytes);
    std::vector<long> setBy(trackedAddressBytes, 0);
    const auto refuse = [&check](const std::string& fault) {
        check.fault = fault;
        return check;
    };
    char text[128];
    check.line = 1;
    for (;;) {
        if (readHexLine(file, line) != 1)
            return refuse("the file ends without an end record " + std::string(hexEndRecord));
        check.line = file.lineNumber();
        if (file.lastWordOverlong())
            return refuse(describeHexFault(HexFault::tooLong));
        // A zero would end the line for the decoder, and whatever followed it on the same
        // line (another record) would be left out without a word.
        if (file.lastWordControl() >= 0) {
            std::snprintf(text, sizeof text, "control character 0x%02x in the record",
                          static_cast<unsigned>(file.lastWordControl()));
            return refuse(text);
        }
        if (isEndRecord(line)) {
            // The board's own bytes that no record covers go out after the records.
            for (const auto& [at, byte] : overlay.bytes) {
                (void)byte;
                if (at >= trackedAddressBytes || setBy[at] == 0)
                    ++check.dataBytes;
            }
            check.ok = true;
            check.line = 0;
            return check;
        }
        std::uint32_t address = 0;
        int count = 0;
        const HexRecordInfo info = decodeHexRecord(line, address, count, data.data());
        if (info.kind == HexRecordKind::malformed || info.fault != HexFault::none)
            return refuse(info.fault != HexFault::none ? describeHexFault(info.fault)
                                                       : "malformed record");
        if (info.kind == HexRecordKind::otherType && info.type > highestRecordType) {
            std::snprintf(text, sizeof text, "unknown record type 0x%02x",
                          static_cast<unsigned>(info.type));
            return refuse(text);
        }
        if (info.kind == HexRecordKind::otherType &&
            (info.type == extendedSegmentAddressType || info.type == extendedLinearAddressType) &&
            info.base != 0) {
            std::snprintf(text, sizeof text,
                          info.base >= hexAddressSpace
                              ? "address base 0x%lx is beyond the 64 KiB the loader addresses"
                              : "address base 0x%lx is not 0",
                          static_cast<unsigned long>(info.base));
            return refuse(text);
        }
        // The plan pass's test, before anything is erased: refused there, a file would leave
        // a mass-erased chip behind.
        if (addressTest && !addressFits(address, count)) {
            std::snprintf(text, sizeof text,
                          "wrong memory address 0x%lx - 0x%lx (data must lie in 0x0 - 0x%lx)",
                          static_cast<unsigned long>(address),
                          static_cast<unsigned long>(address + static_cast<std::uint32_t>(count)),
                          static_cast<unsigned long>(flashAddressLimit - 1));
            return refuse(text);
        }
        // Two records may repeat a byte, never change it: flash would hold neither value.
        for (int i = 0; i < count; ++i) {
            const std::size_t at = address + static_cast<std::size_t>(i);
            if (setBy[at] == 0) {
                setBy[at] = check.line;
                image[at] = data[i];
            } else if (image[at] != data[i] &&
                       !overlay.bytes.contains(static_cast<std::uint32_t>(at))) {
                std::snprintf(text, sizeof text, "0x%04lx already set to 0x%02x by line %ld",
                              static_cast<unsigned long>(at), static_cast<unsigned>(image[at]),
                              setBy[at]);
                return refuse(text);
            }
        }
        if (count > 0) {
            check.dataBytes += static_cast<std::uint64_t>(count);
            ++check.dataRecords;
            check.longestRecord = std::max(check.longestRecord, static_cast<std::size_t>(count));
        }
    }
}

bool checksAddresses(const DownloadSettings& settings) {
    return settings.massErase || settings.program;
}

} // namespace sorbel
