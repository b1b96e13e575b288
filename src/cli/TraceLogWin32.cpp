// TraceLog on Windows; the contract is in TraceLog.h. The file is opened for appending alone
// (FILE_APPEND_DATA: every write lands at the end, whoever else writes), and each line is
// written whole under an exclusive LockFileEx of the whole file, so that the lines of several
// sorbel-cli on one bench never interleave.
#include "cli/TraceLog.h"

#include "system/WideText.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <io.h>
#include <windows.h>

namespace sorbel::cli {

namespace {

using win32::systemText;
using win32::widen;

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (with any extension, in any letter case, also the
// superscript digits) name devices in every folder: never a log.
bool isReservedDeviceName(const std::string& path) {
    const auto slash = path.find_last_of("/\\:");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    while (!name.empty() && (name.back() == ' ')) {
        name.pop_back();
    }
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" ||
        name == "CONOUT$") {
        return true;
    }
    const bool numbered =
        name.size() >= 4 && (name.rfind("COM", 0) == 0 || name.rfind("LPT", 0) == 0);
    if (!numbered) {
        return false;
    }
    const std::string digit = name.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

HANDLE handleOf(int fd) {
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

} // namespace

TraceLog::~TraceLog() {
    if (fd_ >= 0) {
        ::_close(fd_);
    }
}

bool TraceLog::open(const std::string& path, std::string& error) {
    if (isReservedDeviceName(path) || path.rfind("\\\\.\\", 0) == 0) {
        error = path + ": a device name, not a file: the log must be a regular file";
        return false;
    }
    // Reading (to see whether the log ends in a fragment) and cutting back a line not written
    // whole need more than appending; a log that may only be appended to is taken as it is.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = ::CreateFileW(widen(path).c_str(),
                                  FILE_APPEND_DATA | FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE,
                                  share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
        handle = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        error = path + ": cannot open it for appending (" + systemText(::GetLastError()) + ")";
        return false;
    }
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        error = path + ": not a regular file";
        return false;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
        ::CloseHandle(handle);
        error = path + ": cannot open it for appending (too many open files)";
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    identity_ = {};
    if (::GetFileInformationByHandle(handle, &information)) {
        identity_.volume = information.dwVolumeSerialNumber;
        identity_.object = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                           information.nFileIndexLow;
    }
    if (fd_ >= 0) {
        ::_close(fd_);
    }
    fd_ = fd;
    path_ = path;
    return true;
}

bool TraceLog::append(const std::string& line, std::string& error) {
    HANDLE handle = handleOf(fd_);
    if (handle == INVALID_HANDLE_VALUE) {
        error = "the log is not open";
        return false;
    }
    const std::string whole = line + "\n";
    // The writers' lock for the line, waited for at most lockLimit; past that the line is
    // not written.
    OVERLAPPED range{};
    const auto deadline = std::chrono::steady_clock::now() + lockLimit;
    bool locked = false;
    while (!(locked = ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                   MAXDWORD, MAXDWORD, &range)) &&
           std::chrono::steady_clock::now() < deadline) {
        ::Sleep(5);
    }
    if (!locked) {
        error = path_ + ": another program held the log locked for " +
                std::to_string(lockLimit.count()) + " s";
        return false;
    }
    const bool ok = appendLocked(line, error);
    ::UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &range);
    return ok;
}

bool TraceLog::appendLocked(const std::string& line, std::string& error) {
    HANDLE handle = handleOf(fd_);
    LARGE_INTEGER size{};
    const bool sized = ::GetFileSizeEx(handle, &size) != 0;
    // A fragment at the end (a line an earlier writer left without its newline) is closed
    // with one, never removed.
    std::string whole;
    if (sized && size.QuadPart > 0) {
        OVERLAPPED last{};
        last.Offset = static_cast<DWORD>((size.QuadPart - 1) & 0xFFFFFFFF);
        last.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        char end = '\n';
        DWORD got = 0;
        if (::ReadFile(handle, &end, 1, &got, &last) && got == 1 && end != '\n') {
            whole = "\n";
        }
    }
    whole += line + "\n";
    // At the end of the file, as FILE_APPEND_DATA writes.
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFF;
    atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    const bool ok =
        ::WriteFile(handle, whole.data(), static_cast<DWORD>(whole.size()), &written, &atEnd);
    const DWORD failure = ok ? 0 : ::GetLastError();
    if (ok && written == whole.size()) {
        return true;
    }
    // Not written whole: cut off again, so the log never holds a torn line of ours.
    if (sized) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile = size;
        ::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end);
    }
    error = !ok ? path_ + ": " + systemText(failure)
                : path_ + ": only " + std::to_string(written) + " of " +
                      std::to_string(whole.size()) + " bytes of the line were written (disk full?)";
    return false;
}

} // namespace sorbel::cli
