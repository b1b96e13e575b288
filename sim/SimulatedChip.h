// SimulatedChip: the flash and command execution of one simulated board, without its line.
//
//  execute(packet, busy): carries out a good framed command; acknowledged or not
//  replace(): a fresh board
//  setFlash(address, bytes), flash(): the flash
//  bytesProgrammed(), runStarted(): what the line did to the board
//
// execute() carries out a good framed command as the loader does and tells whether it is
// acknowledged and how long the chip is busy with it. Flash: targetFlashSize bytes, erased to
// 0xFF; a write can only clear bits; 0xF800-0xFFFF hold the loader and refuse erase and
// write; verify data arrive rotated left by three bits and are rotated back. The figures
// come from TargetOptions (chip times, maxCommandData, eraseAckAfter).
//
// A plain value with no I/O and no lock: its owner serialises every call.
#pragma once

#include "sim/PacketParser.h"
#include "sim/SimulatedTarget.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace sorbel::sim {

class SimulatedChip {
public:
    explicit SimulatedChip(const TargetOptions& options);

    // True when the command is acknowledged (and carried out); busy: the chip's time for it.
    bool execute(const ParsedPacket& packet, std::chrono::nanoseconds& busy);
    // A fresh board: flash erased, nothing written. runStarted() stays: it tells whether a run
    // command was ever acknowledged on this line.
    void replace();

    void setFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    // Bytes written by acknowledged write commands; one written again before an erase counts
    // once.
    std::uint64_t bytesProgrammed() const { return bytesProgrammed_; }
    bool runStarted() const { return runStarted_; }

private:
    std::chrono::microseconds pageEraseTime_;
    std::chrono::microseconds massEraseTime_;
    std::chrono::microseconds writeByteTime_;
    std::size_t maxCommandData_;
    int eraseAckAfter_;

    std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(targetFlashSize, 0xFF);
    std::vector<bool> written_ = std::vector<bool>(targetFlashSize, false); // since last erase
    std::uint64_t bytesProgrammed_ = 0;
    bool runStarted_ = false;
    int eraseRefusals_ = 0;
};

} // namespace sorbel::sim
