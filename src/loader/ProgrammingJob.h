// The programming job: erase what a HEX file needs, write its data records, verify them.
//
// Contract:
//  - runProgrammingJob(host, port, settings, stop) runs on the thread that owns the port,
//    with the port open and the target loader listening; it blocks until the job is over.
//    It reads host.downloadPath() once and uses that path for every pass, and the massErase,
//    program and verify switches of settings.
//  - A file that does not open: the box "File Open Error \n <path>: <reason>", then
//    "Flash error." and "    Check setup and try downloading again.", nothing sent, and
//    JobResult::fileOpenError.
//  - Before the first command it reads the whole file up to its end record with
//    checkHexRecords (the address test on when the job erases or writes, checksAddresses)
//    and refuses a file the check refuses: a box "<file> line <n>: <fault>", then the
//    "Flash error." lines, and nothing is sent.
//  - Then: optional mass erase, a plan pass that marks every 512-byte page a record covers,
//    the page erases, the write pass and the optional verify pass, each pass reading the
//    file anew, one line and one record at a time. Records longer than maxCommandData bytes
//    go out as several commands at consecutive addresses.
//  - Joined commands (settings.joinRecords): in both data passes, data bytes that follow each
//    other in the file (a record that starts where the one before ended) go out as one
//    command of up to maxCommandData bytes. A command never crosses a flashPageSize page
//    boundary (a record that crosses one is split there) and never joins bytes across a gap,
//    an overlap or a record without data (an extended address record). The board's own bytes
//    join the same way. In the write pass, a run of at least blankRunMinimum bytes 0xFF is
//    not written (every page the write pass writes was erased by this job, so the flash
//    holds them already); the verify pass checks them. Counts, progress and status lines stay
//    those of the file. A joined command longer than the file's longest record that the
//    target refuses adds "Joined commands may be too long for this loader: try again without
//    joining (JoinRecords=No, or without --join)." to its box.
//  - The write and verify passes each say "Downloading ... <n> bytes" / "Verifying ... <n>
//    bytes" with the exact number of data bytes the check counted, set the progress range
//    to it and, before each command, the position to the bytes sent so far with that
//    command's: the last position is the range. Counts above progressRangeLimit scale range
//    and positions alike so that the range is progressRangeLimit; the range is never 0 (a
//    pass without data has range 1 and ends with position 1).
//  - Every pass must read the file that was checked, whole (the identity of the open file:
//    device, inode, size and times). The job fails ("Flash error.") with a box when a pass
//    finds the file changed since the check ("<file> changed during the download \n <step>
//    aborted."), when a pass reaches the end of the input without the end record ("<file>
//    line <n>: the file ends without an end record :00000001FF"), or when the write pass
//    meets a record that covers a page the plan did not erase (without mass erase; that
//    record is not written).
//  - An erase that the target never acknowledges fails the job with a box: "Mass erase not
//    acknowledged \n Erase aborted." or "Erase not acknowledged at 0x<page> \n Erase
//    aborted.".
//  - overlay: the board's own bytes (ByteOverlay.h), part of the file for the check, the plan
//    and both passes; an overlay with a byte beyond overlayAddressLast fails the job at once
//    ("Board bytes refused \n byte at 0x... is outside ..."), nothing sent. Its note is the
//    status line before the first data pass. In the write pass the job reports overlaySent()
//    before the first command that carries an overlay byte and overlayWritten() once the
//    command with the last of them was acknowledged; neither when the job ends before.
//  - It reports only through the host (status lines, progress, boxes, typed reports), never
//    touches the host's flags or buttons, and returns the outcome. Once stop is requested it
//    sends no further command, calls the host no more and returns JobResult::stopped.
#pragma once

#include "loader/ByteOverlay.h"
#include "loader/HexFile.h"
#include "loader/WorkerEvents.h"
#include "loader/WorkerHost.h"
#include "serial/SerialPort.h"
#include "settings/DownloadSettings.h"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

namespace sorbel {

// The last address a record may reach: address <= flashAddressLimit and
// address + count <= flashAddressLimit. The top 2 KiB hold the loader.
inline constexpr std::uint32_t flashAddressLimit = 0xF7FF;
// Page flags of the 64 KiB address space, and how many of them (from page 0) may be erased.
inline constexpr int flashPageCount = 128;
inline constexpr int erasablePageCount = 124;
// The progress bar's largest range (its 16 bits); larger byte counts are scaled to it.
inline constexpr std::uint64_t progressRangeLimit = 0xFFFF;
// The most data bytes one write or verify command carries; longer records are split.
inline constexpr std::size_t maxCommandData = 128;
// With joined commands, the shortest run of 0xFF bytes that the write pass leaves to the
// erase: a shorter one costs more to skip (a command's framing and answer) than to send.
inline constexpr std::size_t blankRunMinimum = 16;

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

JobResult runProgrammingJob(WorkerHost& host, SerialPort& port, const DownloadSettings& settings,
                            std::stop_token stop = {}, const ByteOverlay& overlay = {});

} // namespace sorbel
