// The programming job: erase what a HEX file needs, write its data records, verify them.
//
//  runProgrammingJob(host, port, settings, stop, overlay): the job, on the port's thread
#pragma once

#include "loader/ByteOverlay.h"
#include "loader/HexFile.h"
#include "loader/HexFileCheck.h"
#include "loader/WorkerEvents.h"
#include "loader/WorkerHost.h"
#include "serial/SerialPort.h"
#include "settings/DownloadSettings.h"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

namespace sorbel {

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

// Runs on the thread that owns the port, with the port open and the target loader listening;
// it blocks until the job is over. It reads host.downloadPath() once and uses that path for
// every pass, and the massErase, program and verify switches of settings.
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
JobResult runProgrammingJob(WorkerHost& host, SerialPort& port, const DownloadSettings& settings,
                            std::stop_token stop = {}, const ByteOverlay& overlay = {});

} // namespace sorbel
