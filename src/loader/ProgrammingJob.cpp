#include "loader/ProgrammingJob.h"

#include "loader/CommandPacket.h"
#include "loader/HexFile.h"
#include "loader/HexFileCheck.h"
#include "loader/HostGuard.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace sorbel {

namespace {

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// head + "0x<from> - 0x<to>" + tail, lower-case hexadecimal without leading zeros.
std::string addressRange(const std::string& head, std::uint32_t from, std::uint32_t to,
                         const char* tail) {
    char range[48];
    std::snprintf(range, sizeof range, "0x%lx - 0x%lx", static_cast<unsigned long>(from),
                  static_cast<unsigned long>(to));
    return head + range + tail;
}

// What tells one version of a file from another: the same path may name a new file (renamed
// over it) or the same file with new contents.
using FileIdentity = files::FileIdentity;

// The identity of the file a stream reads (not of the name it was opened by, which may
// name another file by now).
bool identify(const HexFile& file, FileIdentity& identity) {
    return hexFileIdentity(file, identity);
}

// The bar's range and positions for a pass of total data bytes: the bytes themselves up to
// the bar's 16 bits, scaled alike above them so that the last position is still the range.
class ProgressScale {
public:
    explicit ProgressScale(std::uint64_t total) : total_(total) {}
    int range() const {
        return total_ == 0 ? 1 : static_cast<int>(std::min(total_, progressRangeLimit));
    }
    int position(std::uint64_t bytes) const {
        const std::uint64_t scaled =
            total_ <= progressRangeLimit ? bytes : bytes * progressRangeLimit / total_;
        return static_cast<int>(std::min(scaled, progressRangeLimit));
    }

private:
    std::uint64_t total_;
};

// What each pass adds to its boxes: the step that the failure ends.
const char* abortedText(bool plan, bool write) {
    return plan ? " \n Erase aborted." : write ? " \n Download aborted." : " \n Verify aborted.";
}

// A write or verify pass under way: its bar, its counts and what it has sent.
struct DataPass {
    bool write;
    JobPass pass;
    std::uint64_t total;
    ProgressScale scale;
    std::uint64_t sent;  // data bytes of the commands sent so far, the next one's included
    std::uint64_t& done; // ... and of those acknowledged: the job's count for this pass
};

class Job {
public:
    Job(WorkerHost& host, SerialPort& port, const DownloadSettings& settings, std::stop_token stop,
        const ByteOverlay& overlay)
        : guard_(host, std::move(stop)), port_(port), wire_(port), sender_(wire_, guard_),
          massErase_(settings.massErase), program_(settings.program), verify_(settings.verify),
          join_(settings.joinRecords), addressTest_(checksAddresses(settings)), overlay_(overlay) {}

    JobResult run();

private:
    bool failed() const { return retry_ >= maxSendAttempts; }
    bool stopping() const { return guard_.stopping(); }
    // Loops over the file go on while this holds.
    bool goingOn() const { return !failed() && !stopping(); }

    bool checkFile(HexFile& file);
    bool openPass(HexFile& file, const char* aborted);
    // "File Open Error" with the path and the reason on a second line.
    void failOpening(const HexFile& file) {
        fail("File Open Error \n " + path_ + ": " + file.openFailure());
    }
    // False, with a box, when the open file is not the one the check read: compared at each
    // pass's opening (another file now has the name) and after a pass has read through (the
    // file was rewritten where it is).
    bool fileUnchanged(const HexFile& file, const char* aborted);
    bool nextRecordLine(HexFile& file);
    bool endOfPass(HexFile& file, const char* aborted);
    bool planned(long line, std::uint32_t address, int count);
    void planPass();
    void eraseStep();
    void dataPass(bool write);
    // Puts the overlay's bytes into the record just parsed and marks them sent in this pass.
    void applyOverlay(std::uint32_t address, int count, std::vector<bool>& covered);
    // The overlay's bytes that no record covered, in runs of consecutive addresses.
    void overlayRest(DataPass& pass, const std::vector<bool>& covered);
    // One write or verify command of a pass, with its progress, its box and, in the write
    // pass, the overlay's typed reports. With joined commands, the write pass sends it
    // without its blank runs (as several commands, or none).
    void dataCommand(DataPass& pass, std::uint32_t at, const std::uint8_t* data, std::size_t n);
    // Sends one write or verify command; false, after its box, when it was given up.
    bool sendData(const DataPass& pass, std::uint32_t at, const std::uint8_t* data, std::size_t n);
    // Adds bytes to the run waiting to go out as one command, sending the run first where the
    // bytes do not follow it (count 0: a record without data), it is full or, with joined
    // commands, a page begins.
    void addToRun(DataPass& pass, std::uint32_t address, const std::uint8_t* data,
                  std::size_t count);
    void sendRun(DataPass& pass);
    // Sends one command; true when the target acknowledged it.
    bool send(const CommandPacket& packet);
    // Fails the job for a fault of the file (it did not open, was refused or changed).
    void fail(const std::string& box) {
        retry_ = maxSendAttempts;
        summary_.failure = JobFailure::file;
        guard_.showMessage(box);
    }
    JobResult finish(JobResult result);
    // The box for a command given up; then, when the target was at fault, the typed report
    // of how it answered.
    void commandBox(const std::string& text) {
        guard_.showMessage(text);
        if (summary_.failure == JobFailure::target)
            guard_.commandFailed({answers_.refused, answers_.unanswered});
    }

    HostGuard guard_;
    SerialPort& port_;
    // Every command of the job goes through one sender, which knows what the last one left.
    SerialPacketLine wire_;
    PacketSender sender_;
    const bool massErase_;
    const bool program_;
    const bool verify_;
    const bool join_;
    const bool addressTest_; // the check's address test: mass erase or program on
    const ByteOverlay& overlay_;
    // Overlay bytes the write pass has had acknowledged, and how many are still to come.
    std::vector<bool> overlayAcked_;
    std::size_t overlayLeft_ = 0;
    bool overlaySent_ = false;
    bool noteShown_ = false;
    std::string path_;
    // The file as the check read it; every later pass must read the same.
    FileIdentity identity_;
    int retry_ = 0;
    // How the attempts of the last command sent were answered.
    PacketAnswers answers_;
    // The typed account of the job for front ends: failure kind, counts, retries.
    JobSummary summary_;
    // The file's longest data record, as the check found it.
    std::size_t longestRecord_ = 0;
    // Bytes of consecutive addresses from runStart_ waiting to go out as one command.
    std::vector<std::uint8_t> run_;
    std::uint32_t runStart_ = 0;
    std::array<bool, flashPageCount> pages_{};
    char line_[hexLineSize] = {};
    // parseHexRecord may store as many bytes as a record can declare.
    std::array<std::uint8_t, hexDataSize> data_{};
};

JobResult Job::run() {
    // Step 1: the path is taken once; a file chosen meanwhile applies to the next job.
    path_ = guard_.host().downloadPath();

    // Step 2: the board's own bytes, then the opening and the check of the whole file before
    // any command.
    if (const std::string fault = overlayFault(overlay_); !fault.empty())
        fail("Board bytes refused \n " + fault);
    overlayAcked_.assign(trackedAddressBytes, false);
    overlayLeft_ = overlay_.bytes.size();
    bool opened = true;
    if (goingOn()) {
        HexFile file = openHexFile(path_);
        opened = !file.failed();
        if (!opened) {
            failOpening(file);
        } else {
            // A file that cannot be examined keeps an identity no file has: it counts as
            // changed.
            identify(file, identity_);
            if (checkFile(file))
                fileUnchanged(file, " \n Download aborted.");
        }
        closeHexFile(file);
    }

    if (massErase_ && goingOn()) {
        guard_.addStatusLine("Mass Erasing ");
        guard_.passStarted(JobPass::massErase, 0);
        send(massErasePacket());
        if (failed())
            commandBox("Mass erase not acknowledged \n Erase aborted.");
    }
    if (program_ && goingOn())
        planPass();
    if (program_ && goingOn())
        eraseStep();
    if (program_ && goingOn())
        dataPass(true);
    if (verify_ && goingOn())
        dataPass(false);

    if (stopping())
        return JobResult::stopped;
    if (!failed()) {
        guard_.addStatusLine("Download Complete.");
        guard_.addStatusLine("    Click Run to run program.");
        return finish(JobResult::complete);
    }
    guard_.addStatusLine("Flash error.");
    guard_.addStatusLine("    Check setup and try downloading again.");
    return finish(opened ? JobResult::failed : JobResult::fileOpenError);
}

JobResult Job::finish(JobResult result) {
    if (stopping())
        return JobResult::stopped;
    summary_.result = result;
    if (result == JobResult::complete)
        summary_.failure = JobFailure::none;
    guard_.jobEnded(summary_);
    return result;
}

bool Job::send(const CommandPacket& packet) {
    retry_ = sender_.send(packet, &answers_);
    summary_.retries += std::min(retry_, maxSendAttempts);
    if (!failed())
        return true;
    if (summary_.failure == JobFailure::none)
        summary_.failure =
            port_.hungUp() || port_.aborted() ? JobFailure::line : JobFailure::target;
    return false;
}

// The check before the first command: a fault that the passes would skip without a word, or
// data where the loader cannot take it, refuses the file.
bool Job::checkFile(HexFile& file) {
    const HexFileCheck check = checkHexRecords(file, addressTest_, overlay_);
    summary_.dataBytes = check.dataBytes;
    longestRecord_ = check.longestRecord;
    if (!check.ok)
        fail(baseName(path_) + " line " + std::to_string(check.line) + ": " + check.fault);
    return check.ok;
}

// Each pass reads the file that was checked, or fails the job: a file replaced, cut short
// or rewritten since then would be erased for, written or verified only in part.
bool Job::openPass(HexFile& file, const char* aborted) {
    file = openHexFile(path_);
    if (file.failed()) {
        failOpening(file);
        return false;
    }
    return fileUnchanged(file, aborted);
}

bool Job::fileUnchanged(const HexFile& file, const char* aborted) {
    FileIdentity now;
    if (identify(file, now) && now == identity_)
        return true;
    fail(baseName(path_) + " changed during the download" + aborted);
    return false;
}

// Reads the next word; false at the end record or at the end of the input.
bool Job::nextRecordLine(HexFile& file) {
    return readHexLine(file, line_) == 1 && !isEndRecord(line_);
}

// After a pass's record loop: unless the job already failed, the pass must have stopped at
// the end record of the file it began with. Input that ends without it is a file cut short
// since the check; nothing that follows may report the chip as programmed.
bool Job::endOfPass(HexFile& file, const char* aborted) {
    if (!goingOn())
        return false;
    if (!isEndRecord(line_)) {
        const long line = std::max(file.lineNumber(), 1L);
        fail(baseName(path_) + " line " + std::to_string(line) +
             ": the file ends without an end record " + hexEndRecord);
        return false;
    }
    return fileUnchanged(file, aborted);
}

// True when every page the record covers was erased for it. After a mass erase the whole
// flash below the loader is erased, and the address test has kept the record below it.
bool Job::planned(long line, std::uint32_t address, int count) {
    if (massErase_ || count <= 0)
        return true;
    const auto last = (address + static_cast<std::uint32_t>(count) - 1) / flashPageSize;
    for (auto page = address / flashPageSize; page <= last; ++page) {
        if (!pages_[page]) {
            fail(addressRange(baseName(path_) + " changed during the download: line " +
                                  std::to_string(line) + " at ",
                              address, address + static_cast<std::uint32_t>(count),
                              " was not in the erase plan \n Download aborted."));
            return false;
        }
    }
    return true;
}

void Job::planPass() {
    HexFile file;
    if (!openPass(file, abortedText(true, false)))
        return;
    pages_.fill(false);
    std::uint32_t address = 0;
    for (bool more = nextRecordLine(file); more && goingOn(); more = nextRecordLine(file)) {
        int count = 0;
        parseHexRecord(line_, address, count, data_.data());
        if (!addressFits(address, count)) {
            fail(addressRange("Wrong memory address ", address, address + count,
                              " \n Erase aborted."));
        } else if (count > 0) {
            // Every page the record touches, from its first byte to its last.
            const auto last = (address + static_cast<std::uint32_t>(count) - 1) / flashPageSize;
            for (auto page = address / flashPageSize; page <= last; ++page)
                pages_[page] = true;
        }
    }
    // Pages that only the board's own bytes touch are erased too.
    for (const auto& [at, byte] : overlay_.bytes) {
        (void)byte;
        pages_[at / flashPageSize] = true;
    }
    endOfPass(file, abortedText(true, false));
    closeHexFile(file);
}

void Job::eraseStep() {
    if (!massErase_) {
        const auto marked = std::count(pages_.begin(), pages_.begin() + erasablePageCount, true);
        char text[64];
        std::snprintf(text, sizeof text, "Erasing %d pages of 512 bytes each.",
                      static_cast<int>(marked));
        guard_.addStatusLine(text);
        guard_.passStarted(JobPass::pageErase, 0);
    } else {
        // The mass erase cleared the flash; only the highest marked page is erased again.
        // With no page marked, nothing follows the mass erase.
        const auto highest = std::find(pages_.rbegin(), pages_.rend(), true);
        const bool any = highest != pages_.rend();
        const auto page = any ? pages_.rend() - highest - 1 : 0;
        pages_.fill(false);
        if (any)
            pages_[page] = true;
    }
    for (int page = 0; page < erasablePageCount && goingOn(); ++page) {
        if (!pages_[page])
            continue;
        const auto address = static_cast<std::uint32_t>(page) * flashPageSize;
        send(pageErasePacket(address));
        if (failed()) {
            char text[80];
            std::snprintf(text, sizeof text, "Erase not acknowledged at 0x%lx \n Erase aborted.",
                          static_cast<unsigned long>(address));
            commandBox(text);
        }
    }
}

void Job::dataPass(bool write) {
    HexFile file;
    if (!openPass(file, abortedText(false, write)))
        return;
    bool more = nextRecordLine(file);
    const std::uint64_t total = summary_.dataBytes;
    if (!overlay_.note.empty() && !noteShown_) {
        guard_.addStatusLine(overlay_.note);
        noteShown_ = true;
    }
    guard_.addStatusLine((write ? "Downloading ... " : "Verifying ... ") + std::to_string(total) +
                         " bytes");
    const JobPass kind = write ? JobPass::write : JobPass::verify;
    DataPass pass{write, kind,
                  total, ProgressScale(total),
                  0,     write ? summary_.bytesWritten : summary_.bytesVerified};
    guard_.setProgressRange(pass.scale.range());
    guard_.passStarted(kind, total);
    // The overlay's addresses that a record of this pass has carried.
    std::vector<bool> covered(overlay_.empty() ? 0 : trackedAddressBytes, false);
    std::uint32_t address = 0;
    for (; more && goingOn(); more = nextRecordLine(file)) {
        int count = 0;
        parseHexRecord(line_, address, count, data_.data());
        if (write && !addressFits(address, count)) {
            fail(addressRange("Wrong memory address ", address, address + count,
                              " \n Download aborted."));
            break;
        }
        if (write && !planned(file.lineNumber(), address, count))
            break;
        applyOverlay(address, count, covered);
        const auto bytes = static_cast<std::size_t>(count);
        if (join_) {
            addToRun(pass, address, data_.data(), bytes);
            continue;
        }
        // One command per maxCommandData bytes, at consecutive addresses.
        for (std::size_t offset = 0; offset < bytes && goingOn(); offset += maxCommandData) {
            const std::size_t chunk = std::min(maxCommandData, bytes - offset);
            dataCommand(pass, address + static_cast<std::uint32_t>(offset), data_.data() + offset,
                        chunk);
        }
    }
    // The whole file went out: then the board's bytes it did not cover.
    if (goingOn() && isEndRecord(line_)) {
        sendRun(pass);
        overlayRest(pass, covered);
    }
    run_.clear();
    // A pass with nothing to send is done at once: its bar ends full too.
    if (endOfPass(file, abortedText(false, write)) && total == 0)
        guard_.setProgressPos(pass.scale.range());
    closeHexFile(file);
}

void Job::applyOverlay(std::uint32_t address, int count, std::vector<bool>& covered) {
    if (overlay_.empty() || count <= 0)
        return;
    const std::uint32_t end = address + static_cast<std::uint32_t>(count);
    for (auto it = overlay_.bytes.lower_bound(address);
         it != overlay_.bytes.end() && it->first < end; ++it) {
        data_[it->first - address] = it->second;
        covered[it->first] = true;
    }
}

void Job::addToRun(DataPass& pass, std::uint32_t address, const std::uint8_t* data,
                   std::size_t count) {
    // A record without data (an extended address record) or bytes that do not begin where
    // the run ends (a gap, an overlap) end the run.
    if (count == 0 || address != runStart_ + static_cast<std::uint32_t>(run_.size()))
        sendRun(pass);
    for (std::size_t i = 0; i < count && goingOn(); ++i) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(i);
        if (!run_.empty() && (run_.size() == maxCommandData || (join_ && at % flashPageSize == 0)))
            sendRun(pass);
        if (run_.empty())
            runStart_ = at;
        run_.push_back(data[i]);
    }
}

void Job::sendRun(DataPass& pass) {
    if (!run_.empty() && goingOn())
        dataCommand(pass, runStart_, run_.data(), run_.size());
    run_.clear();
}

void Job::overlayRest(DataPass& pass, const std::vector<bool>& covered) {
    for (const auto& [at, byte] : overlay_.bytes) {
        if (!covered[at])
            addToRun(pass, at, &byte, 1);
    }
    sendRun(pass);
}

void Job::dataCommand(DataPass& pass, std::uint32_t at, const std::uint8_t* data, std::size_t n) {
    const std::uint32_t end = at + static_cast<std::uint32_t>(n);
    const auto first = overlay_.bytes.lower_bound(at);
    const bool carriesOverlay = first != overlay_.bytes.end() && first->first < end;
    if (pass.write && carriesOverlay && !overlaySent_) {
        overlaySent_ = true;
        guard_.overlaySent();
    }
    pass.sent += n;
    guard_.setProgressPos(pass.scale.position(pass.sent));
    bool acknowledged = true;
    if (pass.write && join_) {
        // The pieces between blank runs; a blank run is left to the erase.
        std::size_t piece = 0;
        for (std::size_t i = 0; i <= n && acknowledged;) {
            std::size_t blank = i;
            while (blank < n && data[blank] == 0xFF)
                ++blank;
            if (i == n || blank - i >= blankRunMinimum) {
                if (i > piece)
                    acknowledged = sendData(pass, at + static_cast<std::uint32_t>(piece),
                                            data + piece, i - piece);
                piece = blank;
            }
            i = std::max(blank, i + 1);
        }
    } else {
        acknowledged = sendData(pass, at, data, n);
    }
    if (acknowledged) {
        pass.done += n;
        guard_.passProgress(pass.pass, pass.done, pass.total);
        if (pass.write && carriesOverlay && overlayLeft_ > 0) {
            for (auto it = first; it != overlay_.bytes.end() && it->first < end; ++it) {
                if (!overlayAcked_[it->first]) {
                    overlayAcked_[it->first] = true;
                    --overlayLeft_;
                }
            }
            if (overlayLeft_ == 0)
                guard_.overlayWritten();
        }
    }
}

bool Job::sendData(const DataPass& pass, std::uint32_t at, const std::uint8_t* data,
                   std::size_t n) {
    if (send(pass.write ? writePacket(at, data, n) : verifyPacket(at, data, n)))
        return true;
    std::string box = addressRange("Error at ", at, at + static_cast<std::uint32_t>(n),
                                   abortedText(false, pass.write));
    if (join_ && n > longestRecord_ && answers_.refused > 0)
        box += " \n Joined commands may be too long for this loader: try again without joining "
               "(JoinRecords=No, or without --join).";
    commandBox(box);
    return false;
}

} // namespace

JobResult runProgrammingJob(WorkerHost& host, SerialPort& port, const DownloadSettings& settings,
                            std::stop_token stop, const ByteOverlay& overlay) {
    // The line and record buffers live with the job, not on the worker's stack.
    auto job = std::make_unique<Job>(host, port, settings, std::move(stop), overlay);
    return job->run();
}

} // namespace sorbel
