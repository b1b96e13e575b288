// Files: what the engine asks of the file system where POSIX and Windows differ. One
// header, a POSIX side (FilesPosix.cpp) and a Win32 side (FilesWin32.cpp), chosen by the
// build. Paths are UTF-8 on both sides; the Win32 side hands them to the wide-character calls.
//
//  openRegularFile(path, refusal): a binary C stream reading a regular file, or nullptr
//  identityOf(stream, identity): what tells one version of the open file from another
//  fileSize(path, size): the size of the file at path
//  pathIdentity(path, identity): the identity of the file the path names now
//  LockedStream: holds a stream's lock; get() is getc without taking it again
//  readWholeFile(path, limit, fault, reason): the whole content of a regular file
//  fileFault(path): "" for a regular file that opens for reading, or what is wrong
//  WriteLock: the writers' lock of one settings file
//  writeTarget(path): where writes go (a symbolic link followed)
//  replaceFile(target, parts, lock, reason): a new file put in target's place in one step
//  removeFile(path): deletes the file
//  executableDirectory(): the running program's folder
//  isWritableFolder(folder): the running user may create files in it
//  workingDirectory(): the current folder
//  homeFolder(): the user's home (POSIX), or the roaming application data (Windows)
//  isAbsolutePath(path): the path starts at a root
//  newFileLineEnding(): how the lines of a text file this program makes end
//  fromAnsiCodePage(bytes), toAnsiCodePage(text, bytes, reason): the ANSI code page and UTF-8
//  absoluteFilePath(path): the file's path from the root
//  nativeSeparators(path): the path with the platform's own separators
//  pathOf(text), textOf(path): a UTF-8 text as a std::filesystem path and back
//
// Plain functions, callable from any thread; none prints, none throws.
#pragma once

#include "system/Utf8Text.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel::files {

struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t object = 0;
    std::int64_t size = -1;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct OpenRefusal {
    int error = 0;
    std::string kind;   // for EINVAL: what the path names instead of a file
    std::string reason; // the system's text for error
};

// A binary C stream reading the file, or nullptr. Anything but a regular file is refused
// without blocking on it (a FIFO or a device is never read): refusal.error is then EISDIR for
// a folder, EINVAL for another kind (refusal.kind: "a FIFO", "a socket", "a device"), or the
// system's errno value (ENOENT, EACCES, ...) when the file does not open; refusal.reason is the
// system's text for that value, or on Windows, for a file another program holds open without
// sharing it, "another program holds it open; close it there and try again".
std::FILE* openRegularFile(const std::string& path, OpenRefusal& refusal);
// What tells one version of the file the stream reads from another (volume, file number,
// size, modification time), taken from the open file, not from its name; false when the
// system will not tell.
bool identityOf(std::FILE* stream, FileIdentity& identity);
// The size of the file at path; false when it cannot be examined.
bool fileSize(const std::string& path, std::int64_t& size);
// The identity of the file the path names now; false when it cannot be examined.
bool pathIdentity(const std::string& path, FileIdentity& identity);

// Holds the stream's lock for its lifetime; get() is getc without taking the lock again (the
// stream is read by one thread at a time).
class LockedStream {
public:
    explicit LockedStream(std::FILE* stream);
    ~LockedStream();
    LockedStream(const LockedStream&) = delete;
    LockedStream& operator=(const LockedStream&) = delete;
    int get();

private:
    std::FILE* stream_;
};

enum class ReadFault { none, absent, notRegular, tooLarge, other };

// The whole content of a regular file of at most limit bytes; nullopt otherwise, fault saying
// why (absent, notRegular, tooLarge, or other with the system's text in reason).
std::optional<std::string> readWholeFile(const std::string& path, std::size_t limit,
                                         ReadFault& fault, std::string& reason);
// "" for a regular file that opens for reading; otherwise "not found", "not a regular file (a
// folder)" (a FIFO, a socket, a device) or the system's text.
std::string fileFault(const std::string& path);

// The writers' lock of one settings file: an exclusive lock on the file itself, which is
// created empty when absent (created() then says so).
class WriteLock {
public:
    WriteLock() = default;
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    // Takes the lock within wait or fails, reason() then saying why ("another program holds
    // the file locked" or the system's text); held() tells. On POSIX a writer that wins the
    // lock checks that the file at the path is still the one it locked (a rename may have
    // replaced it) and tries again if not.
    bool lock(const std::string& path, std::chrono::milliseconds wait);
    bool held() const { return handle_ != invalid; }
    bool created() const { return created_; }
    std::intptr_t handle() const { return handle_; }
    const std::string& reason() const { return reason_; }

private:
    bool takeLock(const std::string& path, std::chrono::milliseconds wait);

    std::string reason_;
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t handle_ = invalid; // a descriptor on POSIX, a HANDLE on Windows
    bool created_ = false;
};

// Where writes go: a symbolic link is followed to its file.
std::string writeTarget(const std::string& path);
// Writes the parts one after the other to a new temporary file beside target (removing any
// such file a writer killed earlier left), flushes it to the disk and puts it in target's
// place in one step (rename on POSIX, ReplaceFile / MoveFileEx with write-through on Windows);
// the old file's permissions are kept. A file that already existed and that its owner made
// read-only is not replaced. False, with nothing left beside target and the system's text in
// reason, when any step fails.
bool replaceFile(const std::string& target, std::initializer_list<std::string_view> parts,
                 const WriteLock& lock, std::string& reason);
// Deletes the file; false when it cannot.
bool removeFile(const std::string& path);

// The running program's folder, ending in the separator '/' (Windows paths use '/' inside
// too); "" when the system will not tell.
std::string executableDirectory();
// The running user may create files in it.
bool isWritableFolder(const std::string& folder);
// The current folder, "" when unknown.
std::string workingDirectory();
// The user's home from the user database, for a process without HOME (POSIX); "" when
// unknown. On Windows the folder of roaming application data (%APPDATA%), where an installed
// copy keeps its settings.
std::string homeFolder();
// "/x" on POSIX; "C:/x", "C:\x", "\\server\x" on Windows.
bool isAbsolutePath(const std::string& path);
// How the lines of a text file this program makes end: "\n" on POSIX, "\r\n" on Windows (a
// file that exists keeps its own).
std::string_view newFileLineEnding();
// A text in the system's ANSI code page (the one Windows' own profile functions read a file
// in) as UTF-8; on POSIX, which has none, the bytes as they stand.
std::string fromAnsiCodePage(std::string_view bytes);
// A UTF-8 text in the ANSI code page; false, with reason naming the code page and the first
// character it cannot hold, when it cannot hold them all (never a '?' in their place). On
// POSIX the text as it stands.
bool toAnsiCodePage(std::string_view text, std::string& bytes, std::string& reason);
// The file's path from the root, for naming it in messages and records and for opening it
// after the working folder changed. POSIX: its folder resolved as the system resolves it (so
// that "../fw.hex" through a symbolic link names the same file), its own name as given.
// Windows: the system's full path name, every form Windows takes kept as it is meant (C:\x,
// \\server\share\x, \\?\C:\x, \\?\UNC\server\x) and written with backslashes
// ("//server/share/x" is "\\server\share\x"). The path as given when it cannot be resolved.
std::string absoluteFilePath(const std::string& path);
// The path with the platform's own separators, as the operator types and reads it: every '/'
// a '\\' on Windows; as it stands on POSIX.
std::string nativeSeparators(std::string path);

// A UTF-8 text as a std::filesystem path, and textOf() back. Plain narrow strings would go
// through the ANSI code page on Windows and garble every letter beyond ASCII; on POSIX both are
// the text as it stands.
inline std::filesystem::path pathOf(const std::string& text) {
    // A text that is not UTF-8 cannot be converted (the library would throw): its stray
    // bytes are taken as the characters U+0080-U+00FF, so the path names no file that exists
    // rather than ending the program.
    const std::string valid = isUtf8(text) ? text : utf8Text(text);
    return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
}

inline std::string textOf(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace sorbel::files
