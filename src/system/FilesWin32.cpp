// Files on Windows; the contract is in Files.h. Paths arrive in UTF-8 and go to the system
// through the wide-character calls; '/' and '\' both separate folders.
//
// The settings file is replaced by a temporary file beside it, flushed to the disk and moved
// over the old one with MoveFileEx (replace, write through). Writers serialise on a named
// mutex of the settings file's full path (letter case folded): a lock on the file itself
// would stand in the way of reading it and of the move that replaces it. A writer that dies
// leaves the mutex abandoned, and the next one takes it.
#include "system/Files.h"

#include "system/WideText.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <windows.h>

namespace sorbel::files {

namespace {

using win32::narrow;
using win32::widen;

// Reads, identifies and replaces a settings file on Windows behind the shared file functions,
// turning UTF-8 paths into wide-character system calls. openForReading is the common gate for
// openRegularFile, pathIdentity, readWholeFile and fileFault: it refuses folders, pipes and
// devices and fills an OpenRefusal with an errno value, a kind and a reason. A writer first takes
// a WriteLock, a named mutex keyed on the case-folded full path, and then calls replaceFile.
// replaceFile deletes leftover temporaries, writes a new temporary beside the target, flushes it
// and moves it over the target. The remaining functions report locations and convert text between
// UTF-8 and the ANSI code page.
const wchar_t* const tempMarker = L".tmp-";

// Another program opened the file without sharing it (an editor, a programmer of its own).
const char* const heldElsewhere = "another program holds it open; close it there and try again";

// Builds text from an errno value, so a reason reads the same whatever Windows error led to it.
std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The errno value nearest to a Windows error, for callers that speak errno.
int errnoOf(DWORD error) {
    // Any error not listed becomes EIO. Sharing and lock violations both become EACCES, so a
    // caller that needs to tell them apart must test the Windows code before mapping it, as
    // openForReading does.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

// Owns one HANDLE and closes it on destruction or reset. INVALID_HANDLE_VALUE marks it empty, so
// it suits handles whose failure value is that, such as CreateFileW's.
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Hands the handle to the caller without closing it.
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

// Opens path for reading without waiting on it; refuses what is not a regular file.
HANDLE openForReading(const std::string& path, OpenRefusal& refusal) {
    const std::wstring wide = widen(path);
    // A folder is caught here, before opening, because CreateFileW without backup semantics fails
    // on a folder with access denied, which would hide what it is. If the attributes cannot be
    // read, the open below decides.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        refusal.error = EISDIR;
        refusal.kind = "a folder";
        refusal.reason = systemReason(EISDIR);
        return INVALID_HANDLE_VALUE;
    }
    // Sharing read, write and delete lets other programs keep the file open and lets a replacing
    // move go on while this handle exists. OPEN_EXISTING makes an absent file fail, and errnoOf
    // maps that to ENOENT.
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        refusal.error = errnoOf(error);
        // Sharing and lock violations get their own message, because EACCES alone would read as a
        // permission problem.
        refusal.reason = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
                             ? heldElsewhere
                             : systemReason(refusal.error);
        return INVALID_HANDLE_VALUE;
    }
    // A device (NUL, CON, COM1) or a pipe is no file to read to its end.
    const DWORD type = ::GetFileType(handle);
    if (type != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        refusal.error = EINVAL;
        refusal.kind = type == FILE_TYPE_PIPE ? "a pipe" : "a device";
        refusal.reason = systemReason(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return ".";
    }
    // "C:\a\b.ini" gives "C:\a". When the only separator is the first character, as in "\b.ini",
    // the folder is that separator.
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(HANDLE handle, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // WriteFile takes a DWORD count, so each call writes at most 1 GiB; a 3 GiB part takes
        // three calls. A success that wrote zero bytes counts as failure, so the loop cannot spin.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(handle, data.data() + done, chunk, &put, nullptr) || put == 0) {
            return false;
        }
        done += put;
    }
    return true;
}

// Under the lock, a temporary file of ours beside the settings file was left by a writer
// that died before its move; remove it.
void removeStaleTemporaries(const std::string& folder, const std::string& name) {
    // FindFirstFileW matches the prefix followed by a wildcard, so every entry that starts with
    // ".<name>.tmp-" is deleted, whatever follows. A deletion that fails is passed over.
    const std::wstring prefix = L"." + widen(name) + tempMarker;
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileW((widen(folder) + L"\\" + prefix + L"*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    // This is a do-while because FindFirstFileW has already returned the first entry.
    do {
        ::DeleteFileW((widen(folder) + L"\\" + entry.cFileName).c_str());
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
}

} // namespace

std::FILE* openRegularFile(const std::string& path, OpenRefusal& refusal) {
    refusal = {};
    HANDLE handle = openForReading(path, refusal);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // On success _open_osfhandle takes the handle, and closing the descriptor later closes it too.
    // On failure the handle is still ours, so it is closed here and the refusal reports EMFILE.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        refusal.error = EMFILE;
        refusal.reason = systemReason(EMFILE);
        return nullptr;
    }
    // Once the stream exists, closing it closes the descriptor and the handle; if _fdopen fails,
    // _close(fd) frees both.
    std::FILE* stream = ::_fdopen(fd, "rb");
    if (stream == nullptr) {
        refusal.error = errno;
        refusal.reason = systemReason(refusal.error);
        ::_close(fd);
    }
    return stream;
}

namespace {

bool identityOfHandle(HANDLE handle, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    // Joins two 32-bit halves: high 1 and low 5 give 4294967301.
    const auto join = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    // The volume serial and the file index together name the file. They stay the same across
    // writes but change when the move puts the temporary in its place.
    identity.volume = info.dwVolumeSerialNumber;
    identity.object = join(info.nFileIndexHigh, info.nFileIndexLow);
    identity.size = static_cast<std::int64_t>(join(info.nFileSizeHigh, info.nFileSizeLow));
    // The system counts in units of 100 ns.
    identity.modifiedNs = static_cast<std::int64_t>(join(info.ftLastWriteTime.dwHighDateTime,
                                                         info.ftLastWriteTime.dwLowDateTime)) *
                          100;
    return true;
}

} // namespace

bool identityOf(std::FILE* stream, FileIdentity& identity) {
    // The handle behind the stream's descriptor still belongs to the stream and is not closed
    // here.
    return stream != nullptr &&
           identityOfHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))),
                            identity);
}

bool pathIdentity(const std::string& path, FileIdentity& identity) {
    OpenRefusal refusal;
    // Because it opens through openForReading, a folder, pipe or device gives false; the handle
    // closes when the function returns.
    Handle handle(openForReading(path, refusal));
    return handle.valid() && identityOfHandle(handle.get(), identity);
}

bool fileSize(const std::string& path, std::int64_t& size) {
    // Reads the attributes by path without opening the file, so folders are not refused here.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
        return false;
    }
    size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
    return true;
}

// Holds the C runtime lock on the stream for the object's whole life, which lets get read without
// locking on each character.
LockedStream::LockedStream(std::FILE* stream) : stream_(stream) {
    ::_lock_file(stream_);
}

LockedStream::~LockedStream() {
    ::_unlock_file(stream_);
}

int LockedStream::get() {
    return _getc_nolock(stream_); // a macro in the C runtime's header
}

std::optional<std::string> readWholeFile(const std::string& path, std::size_t limit,
                                         ReadFault& fault, std::string& reason) {
    // Starts as other, so each early return that sets no fault reports other.
    fault = ReadFault::other;
    OpenRefusal refusal;
    Handle handle(openForReading(path, refusal));
    if (!handle.valid()) {
        // ENOENT means absent. A refusal with a kind (folder, pipe or device) means notRegular.
        // Anything else, such as a sharing violation, is other with the refusal's reason.
        fault = refusal.error == ENOENT ? ReadFault::absent
                : refusal.kind.empty()  ? ReadFault::other
                                        : ReadFault::notRegular;
        reason = refusal.reason;
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle.get(), &size)) {
        reason = systemReason(EIO);
        return std::nullopt;
    }
    // With a limit of 100, a 150-byte file is refused here before anything is read.
    if (static_cast<std::uint64_t>(size.QuadPart) > limit) {
        fault = ReadFault::tooLarge;
        return std::nullopt;
    }
    // The one extra byte lets an unchanged file end with a ReadFile that returns 0 into spare
    // room. For a 10-byte file the buffer holds 11 bytes: the first read gets 10 and the next
    // returns 0.
    std::string content(static_cast<std::size_t>(size.QuadPart) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // A full buffer means the file grew. It grows in 64 KiB steps, capped at limit+1. With a
        // limit of 100 and a buffer of 11, it grows to 101; filling it makes got 101, which is
        // over the limit, so the file is tooLarge.
        if (got == content.size()) {
            if (got > limit) {
                fault = ReadFault::tooLarge;
                return std::nullopt;
            }
            content.resize(std::min(got + 64 * 1024, limit + 1));
        }
        DWORD n = 0;
        if (!::ReadFile(handle.get(), content.data() + got,
                        static_cast<DWORD>(content.size() - got), &n, nullptr)) {
            reason = systemReason(errnoOf(::GetLastError()));
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    content.resize(got);
    fault = ReadFault::none;
    return content;
}

std::string fileFault(const std::string& path) {
    // Gives empty text when the file opens for reading, otherwise a short description of why it
    // does not.
    OpenRefusal refusal;
    Handle handle(openForReading(path, refusal));
    if (handle.valid()) {
        return {};
    }
    if (refusal.error == ENOENT) {
        return "not found";
    }
    if (!refusal.kind.empty()) {
        return "not a regular file (" + refusal.kind + ")";
    }
    return refusal.reason;
}

// ReleaseMutex succeeds only on the thread that owns the mutex, so the lock must be destroyed on
// the thread that took it.
WriteLock::~WriteLock() {
    if (handle_ != invalid) {
        ::ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

bool WriteLock::lock(const std::string& path, std::chrono::milliseconds wait) {
    if (takeLock(path, wait))
        return true;
    // takeLock sets the last error on each false return. WAIT_TIMEOUT, which it sets on any wait
    // that does not end in ownership, reads as another program holding the lock.
    const DWORD error = ::GetLastError();
    reason_ = error == WAIT_TIMEOUT ? "another program holds the file locked"
                                    : systemReason(errnoOf(error));
    return false;
}

bool WriteLock::takeLock(const std::string& path, std::chrono::milliseconds wait) {
    const std::wstring wide = widen(path);
    // The mutex's name: the full path, folded to lower case, with '\' (not allowed in a
    // name) made '/'.
    std::wstring full(MAX_PATH, L'\0');
    // A longer path makes the first call return the size it needs. A 300-character full path
    // returns 301; the buffer becomes 302, and the second call returns 300.
    DWORD length =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length + 1);
        length =
            ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0) {
        return false;
    }
    full.resize(length);
    ::CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
    std::replace(full.begin(), full.end(), L'\\', L'/');
    // "Local\" places the mutex in the current session's namespace. If another writer already made
    // it, CreateMutexW opens that one; ownership comes only from the wait below.
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\sorbel-settings:" + full).c_str());
    if (mutex == nullptr) {
        return false;
    }
    // WAIT_ABANDONED still gives ownership. A writer that died holding the mutex may have left a
    // temporary, and replaceFile removes it.
    const DWORD r = ::WaitForSingleObject(mutex, static_cast<DWORD>(wait.count()));
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        ::CloseHandle(mutex);
        ::SetLastError(WAIT_TIMEOUT);
        return false;
    }
    // An absent file is created empty, as on POSIX, so that a failed first write can tell.
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // OPEN_ALWAYS reports ERROR_ALREADY_EXISTS when the file was already there. The code is read
    // before CloseHandle can change it, and created_ depends on it.
    const DWORD opened = ::GetLastError();
    // A device or pipe at the path fails as ERROR_INVALID_FUNCTION.
    const bool regular = file != INVALID_HANDLE_VALUE && ::GetFileType(file) == FILE_TYPE_DISK;
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
    if (!regular) {
        ::ReleaseMutex(mutex);
        ::CloseHandle(mutex);
        ::SetLastError(file == INVALID_HANDLE_VALUE ? opened : ERROR_INVALID_FUNCTION);
        return false;
    }
    // Only true when this call made the file, as on a first save.
    created_ = opened != ERROR_ALREADY_EXISTS;
    // The mutex handle is stored as an integer; the destructor casts it back.
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
    return true;
}

// Paths are used as given, and no link is resolved before writing.
std::string writeTarget(const std::string& path) {
    return path;
}

bool replaceFile(const std::string& target, std::initializer_list<std::string_view> parts,
                 const WriteLock&, std::string& reason) {
    // Each false return that sets no reason of its own carries EIO's text.
    reason = systemReason(EIO);
    const std::string folder = folderOf(target);
    const std::string name = nameOf(target);
    removeStaleTemporaries(folder, name);

    static std::atomic<unsigned> counter{0};
    std::wstring temporary;
    Handle out;
    // Names have the form ".<name>.tmp-<pid>-<count>". CREATE_NEW fails on a name that exists, so
    // up to 100 counts are tried, and any other error ends the save. Share mode 0 keeps others out
    // of the temporary while it is written.
    for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
        temporary = widen(folder) + L"\\." + widen(name) + tempMarker +
                    std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
        out.reset(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.valid() && ::GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    if (!out.valid()) {
        return false;
    }
    bool written = true;
    for (const std::string_view part : parts) {
        written = written && writeAll(out.get(), part);
    }
    // The data is flushed to the disk before the move makes this file the target.
    if (!written || !::FlushFileBuffers(out.get())) {
        out.reset();
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    // The handle is closed before the move, because a file open with no sharing cannot be moved.
    out.reset();
    // A read-only file stays read-only: it is not replaced.
    const DWORD attributes = ::GetFileAttributesW(widen(target).c_str());
    // When the target is absent its attributes are invalid, so a first save goes on to the move.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::DeleteFileW(temporary.c_str());
        reason = systemReason(EACCES);
        return false;
    }
    // The existing target is replaced by the move, and write-through returns only once the move
    // has reached the disk.
    if (!::MoveFileExW(temporary.c_str(), widen(target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

bool removeFile(const std::string& path) {
    return ::DeleteFileW(widen(path).c_str()) != 0;
}

std::string executableDirectory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        // When the path is cut short, the returned length equals the buffer size, so the buffer
        // doubles from MAX_PATH (260, 520, 1040) and the call repeats.
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::string path = narrow(buffer);
    std::replace(path.begin(), path.end(), '\\', '/');
    const auto slash = path.rfind('/');
    // "C:\app\x.exe" gives "C:/app/", keeping the trailing slash.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool isWritableFolder(const std::string& folder) {
    // Windows answers the question only by trying: create a file that goes with its handle.
    const std::wstring probe =
        widen(folder) + L"\\.sorbel-write-probe-" + std::to_wstring(::GetCurrentProcessId());
    // FILE_FLAG_DELETE_ON_CLOSE removes the probe when its handle closes, so a successful check
    // leaves nothing behind.
    HANDLE handle = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(handle);
    return true;
}

std::string workingDirectory() {
    // With a zero buffer the call returns the size needed, terminator included; the second call
    // returns the length without it.
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) {
        return {};
    }
    std::wstring buffer(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, buffer.data());
    buffer.resize(length);
    std::string path = narrow(buffer);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string homeFolder() {
    PWSTR folder = nullptr;
    std::string path;
    // The roaming application-data folder serves as the home folder. CoTaskMemFree is called in
    // every case, and it accepts null.
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) {
        path = narrow(folder);
        std::replace(path.begin(), path.end(), '\\', '/');
    }
    ::CoTaskMemFree(folder);
    return path;
}

std::string absoluteFilePath(const std::string& path) {
    // GetFullPathNameW knows every form (a drive, a share, \\?\ and \\.\ names) and turns
    // '/' into '\\'; std::filesystem would read "\\server" as a folder of the current drive.
    std::wstring wide = widen(path);
    // Turning '/' into '\' first makes "//server/share" read as a share.
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return path;
    }
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    // If the result no longer fits the size measured, the path is given back as it was.
    if (length == 0 || length >= size) {
        return path;
    }
    full.resize(length);
    return narrow(full);
}

std::string fromAnsiCodePage(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    // The count is capped at INT_MAX because the call takes an int. The first call measures and
    // the second converts; if measuring fails, the bytes come back unchanged.
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int wide = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    if (wide <= 0) {
        return std::string(bytes);
    }
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, text.data(), wide);
    return narrow(text);
}

bool toAnsiCodePage(std::string_view text, std::string& bytes, std::string& reason) {
    bytes.clear();
    reason.clear();
    const std::wstring wide = widen(std::string(text));
    const std::string page = "the ANSI code page (" + std::to_string(::GetACP()) + ")";
    // One character at a time, so that the first one the code page lacks can be named.
    for (std::size_t i = 0; i < wide.size();) {
        // A high surrogate followed by another unit is converted as a pair, so U+1F600 (D83D DE00)
        // goes as one character.
        const bool pair = i + 1 < wide.size() && wide[i] >= 0xD800 && wide[i] <= 0xDBFF;
        const int units = pair ? 2 : 1;
        char out[8] = {};
        BOOL defaulted = FALSE;
        // WC_NO_BEST_FIT_CHARS stops a missing character from being swapped for a look-alike, and
        // defaulted reports a default character. Either one fails the conversion and names the
        // character.
        const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data() + i, units,
                                            out, static_cast<int>(sizeof out), nullptr, &defaulted);
        if (n <= 0 || defaulted) {
            reason = "the file is in " + page + ", which has no \"" +
                     narrow(wide.substr(i, static_cast<std::size_t>(units))) + "\"";
            bytes.clear();
            return false;
        }
        bytes.append(out, static_cast<std::size_t>(n));
        i += static_cast<std::size_t>(units);
    }
    return true;
}

std::string nativeSeparators(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string_view newFileLineEnding() {
    // New files get CRLF line endings.
    return "\r\n";
}

bool isAbsolutePath(const std::string& path) {
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                       path[1] == ':' && (path[2] == '/' || path[2] == '\\');
    const bool share = path.size() >= 2 && (path[0] == '/' || path[0] == '\\') &&
                       (path[1] == '/' || path[1] == '\\');
    return drive || share;
}

} // namespace sorbel::files
