#include "loader/ProgrammingJob.h"

#include "loader/CommandPacket.h"
#include "loader/HexFile.h"
#include "loader/HostGuard.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace sorbel {

namespace {

// Record types that set a base for the addresses that follow, and the highest type Intel
// HEX defines (05, start linear address); start address records are skipped.
constexpr int extendedSegmentAddressType = 2;
constexpr int extendedLinearAddressType = 4;
constexpr int highestRecordType = 5;
// A base from 0x10000 on lies beyond what the loader's 16-bit addresses reach.
constexpr std::uint32_t addressSpace = 0x10000;
// Bytes the check keeps track of: the address space and the longest record starting at its
// top (a verify-only job sends such a record as it is).
constexpr std::size_t trackedBytes = addressSpace + hexDataSize;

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

bool addressFits(std::uint32_t address, int count) {
    return address <= flashAddressLimit &&
           address + static_cast<std::uint32_t>(count) <= flashAddressLimit;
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

class Job {
public:
    Job(WorkerHost& host, SerialPort& port, const DownloadSettings& settings, std::stop_token stop)
        : guard_(host, std::move(stop)), port_(port), massErase_(settings.massErase),
          program_(settings.program), verify_(settings.verify),
          addressTest_(checksAddresses(settings)) {}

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
    const bool massErase_;
    const bool program_;
    const bool verify_;
    const bool addressTest_; // the check's address test: mass erase or program on
    std::string path_;
    // The file as the check read it; every later pass must read the same.
    FileIdentity identity_;
    int retry_ = 0;
    // How the attempts of the last command sent were answered.
    PacketAnswers answers_;
    // The typed account of the job for front ends: failure kind, counts, retries.
    JobSummary summary_;
    std::array<bool, flashPageCount> pages_{};
    char line_[hexLineSize] = {};
    // parseHexRecord may store as many bytes as a record can declare.
    std::array<std::uint8_t, hexDataSize> data_{};
};

JobResult Job::run() {
    // Step 1: the path is taken once; a file chosen meanwhile applies to the next job.
    path_ = guard_.host().downloadPath();

    // Step 2: the opening, and the check of the whole file before any command.
    HexFile file = openHexFile(path_);
    const bool opened = !file.failed();
    if (!opened) {
        failOpening(file);
    } else {
        // A file that cannot be examined keeps an identity no file has: it counts as changed.
        identify(file, identity_);
        if (checkFile(file))
            fileUnchanged(file, " \n Download aborted.");
    }
    closeHexFile(file);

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
    retry_ = sendPacket(port_, packet, guard_, answers_);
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
    const HexFileCheck check = checkHexRecords(file, addressTest_);
    summary_.dataBytes = check.dataBytes;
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
    guard_.addStatusLine((write ? "Downloading ... " : "Verifying ... ") + std::to_string(total) +
                         " bytes");
    const ProgressScale scale(total);
    guard_.setProgressRange(scale.range());
    const JobPass pass = write ? JobPass::write : JobPass::verify;
    guard_.passStarted(pass, total);
    std::uint64_t sent = 0; // data bytes of the commands sent so far, the next one's included
    // ... and of those acknowledged: the job's count for this pass, which runs once a job.
    std::uint64_t& done = write ? summary_.bytesWritten : summary_.bytesVerified;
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
        // One command per maxCommandData bytes, at consecutive addresses.
        const auto bytes = static_cast<std::size_t>(count);
        for (std::size_t offset = 0; offset < bytes && goingOn(); offset += maxCommandData) {
            const std::size_t chunk = std::min(maxCommandData, bytes - offset);
            const std::uint32_t at = address + static_cast<std::uint32_t>(offset);
            const std::uint8_t* chunkData = data_.data() + offset;
            sent += chunk;
            guard_.setProgressPos(scale.position(sent));
            if (send(write ? writePacket(at, chunkData, chunk)
                           : verifyPacket(at, chunkData, chunk))) {
                done += chunk;
                guard_.passProgress(pass, done, total);
            } else {
                commandBox(addressRange("Error at ", at, at + static_cast<std::uint32_t>(chunk),
                                        abortedText(false, write)));
            }
        }
    }
    // A pass with nothing to send is done at once: its bar ends full too.
    if (endOfPass(file, abortedText(false, write)) && total == 0)
        guard_.setProgressPos(scale.range());
    closeHexFile(file);
}

} // namespace

HexFileCheck checkHexRecords(HexFile& file, bool addressTest) {
    HexFileCheck check;
    char line[hexLineSize];
    std::array<std::uint8_t, hexDataSize> data{};
    // The byte each address holds so far and the line that set it first (0: not set yet).
    std::vector<std::uint8_t> image(trackedBytes);
    std::vector<long> setBy(trackedBytes, 0);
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
                          info.base >= addressSpace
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
            } else if (image[at] != data[i]) {
                std::snprintf(text, sizeof text, "0x%04lx already set to 0x%02x by line %ld",
                              static_cast<unsigned long>(at), static_cast<unsigned>(image[at]),
                              setBy[at]);
                return refuse(text);
            }
        }
        if (count > 0) {
            check.dataBytes += static_cast<std::uint64_t>(count);
            ++check.dataRecords;
        }
    }
}

bool checksAddresses(const DownloadSettings& settings) {
    return settings.massErase || settings.program;
}

JobResult runProgrammingJob(WorkerHost& host, SerialPort& port, const DownloadSettings& settings,
                            std::stop_token stop) {
    // The line and record buffers live with the job, not on the worker's stack.
    auto job = std::make_unique<Job>(host, port, settings, std::move(stop));
    return job->run();
}

} // namespace sorbel
