/*
 * Simulates the loader's flash commands on one board's memory. The constructor copies the chip
 * times and limits from TargetOptions; execute() then checks the data size, bounds-checks the
 * command, updates flash_ and written_, and reports through busy how long the chip works.
 * eraseRefusals_ carries across erase commands until an erase is acknowledged or replace() runs.
 */
#include "sim/SimulatedChip.h"

#include "loader/CommandPacket.h"

#include <algorithm>

namespace sorbel::sim {

namespace {

// An erase whose page count is this value clears all flash below loaderAreaStart instead of a page
// range.
constexpr std::uint8_t massErasePages = 0;

// Rotates right by three bits, undoing the sender's left rotation; for example 0x01 becomes 0x20.
std::uint8_t rotateBack(std::uint8_t b) {
    return static_cast<std::uint8_t>((b >> 3) | (b << 5));
}

} // namespace

SimulatedChip::SimulatedChip(const TargetOptions& options)
    : pageEraseTime_(options.pageEraseTime), massEraseTime_(options.massEraseTime),
      writeByteTime_(options.writeByteTime), maxCommandData_(options.maxCommandData),
      eraseAckAfter_(options.eraseAckAfter) {}

void SimulatedChip::replace() {
    std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
    // Only the write marks and erase refusals restart; bytesProgrammed_ and runStarted_ keep
    // counting across boards.
    written_.assign(targetFlashSize, false);
    eraseRefusals_ = 0;
}

void SimulatedChip::setFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    // Bytes that would fall past targetFlashSize are dropped without error.
    for (std::size_t i = 0; i < bytes.size() && address + i < targetFlashSize; ++i) {
        flash_[address + i] = bytes[i];
    }
}

bool SimulatedChip::execute(const ParsedPacket& p, std::chrono::nanoseconds& busy) {
    const std::size_t n = p.data.size();
    // Zero means no limit on data per command.
    if (maxCommandData_ > 0 && n > maxCommandData_) {
        return false;
    }
    switch (p.command) {
    case commandErase: {
        if (n != 1) {
            return false;
        }
        // A negative eraseAckAfter_ refuses every erase; with 2, two erases are refused and the
        // third is acknowledged, after which the count starts again.
        if (eraseAckAfter_ < 0 || eraseRefusals_ < eraseAckAfter_) {
            ++eraseRefusals_;
            return false;
        }
        eraseRefusals_ = 0;
        const std::uint8_t pages = p.data[0];
        if (pages == massErasePages) {
            std::fill(flash_.begin(), flash_.begin() + loaderAreaStart, 0xFF);
            std::fill(written_.begin(), written_.begin() + loaderAreaStart, false);
            busy = massEraseTime_;
            return true;
        }
        // Computed in 64 bits so a large address plus pages cannot wrap past the loader-area
        // check.
        const std::uint64_t end = std::uint64_t{p.address} + std::uint64_t{pages} * targetPageSize;
        if (p.address % targetPageSize != 0 || end > loaderAreaStart) {
            return false;
        }
        std::fill(flash_.begin() + p.address, flash_.begin() + static_cast<std::ptrdiff_t>(end),
                  0xFF);
        std::fill(written_.begin() + p.address, written_.begin() + static_cast<std::ptrdiff_t>(end),
                  false);
        busy = pageEraseTime_ * pages;
        return true;
    }
    case commandWrite: {
        if (std::uint64_t{p.address} + n > loaderAreaStart) {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            flash_[p.address + i] &= p.data[i]; // flash bits can only be cleared
            // A byte counts once until an erase clears its mark.
            if (!written_[p.address + i]) {
                written_[p.address + i] = true;
                ++bytesProgrammed_;
            }
        }
        busy = writeByteTime_ * static_cast<long>(n);
        return true;
    }
    case commandVerify: {
        // Verify may read into the loader area, up to the end of flash.
        if (std::uint64_t{p.address} + n > targetFlashSize) {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (flash_[p.address + i] != rotateBack(p.data[i])) {
                return false;
            }
        }
        return true;
    }
    case commandRun:
        runStarted_ = true;
        return true;
    default:
        return false;
    }
}

} // namespace sorbel::sim
