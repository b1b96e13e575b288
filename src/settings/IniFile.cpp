// IniFile: the INI reader and writer behind the settings store.
//
// The file is held as one text and walked line by line in place (each line a view of it,
// with its own line ending), so that reading costs the file's size once and a write changes
// exactly one line (or adds one or two) and hands every other byte back as it was.
//
// Reading rules:
//  - "[name]" starts a section; blanks inside the brackets and anything after ']' are
//    ignored. A line that begins with '[' but has no ']' still starts a section (its name is
//    the rest of the line), so keys below a broken header never slip into the section above.
//  - A line whose first non-blank character is ';' or '#' is a comment. A line without '='
//    is no key. Otherwise the key is the text before the first '=' and the value the text
//    after it, both without surrounding blanks; a ';' or '#' inside a value is part of it
//    (paths may hold them).
//  - When a key appears more than once, the first one counts, in the first section of that
//    name; writes change that same line.
//
// Writing: the whole file is rebuilt in a temporary file beside it, fsynced and renamed
// over the old one, then the folder is fsynced. Writers serialise on an flock of the
// settings file itself; as the rename swaps the inode under the lock, a writer that wins the
// lock re-checks that its descriptor still names the file at the path and starts again if not.
#include "settings/IniFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorbel {

namespace {

// A settings file larger than this is not one of ours: reading gives the defaults, writing
// refuses to rewrite it (rather than loading gigabytes into memory).
constexpr off_t profileFileLimit = 64 * 1024 * 1024;
// How long a writer waits for another copy of the program to finish its save.
constexpr auto profileLockWait = std::chrono::seconds(5);
constexpr auto profileLockPoll = std::chrono::milliseconds(5);
// How much more a read makes room for when a file grows while it is read.
constexpr std::size_t profileReadStep = 64 * 1024;

constexpr const char* blanks = " \t\r\v\f";
const char* const tempMarker = ".tmp-";

// One line of the file's text: [begin, end) without its line ending; next is where the
// following line begins (the text's size after the last line).
struct LineSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t next = 0;

    std::string_view text(const std::string& content) const {
        return std::string_view(content).substr(begin, end - begin);
    }
    std::string_view ending(const std::string& content) const {
        return std::string_view(content).substr(end, next - end);
    }
};

// The line that begins at start (start < content.size()).
LineSpan lineAt(const std::string& content, std::size_t start) {
    const auto newline = content.find('\n', start);
    if (newline == std::string::npos)
        return {start, content.size(), content.size()};
    const bool crlf = newline > start && content[newline - 1] == '\r';
    return {start, crlf ? newline - 1 : newline, newline + 1};
}

// RAII holder of a file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Reads a whole regular file. Absent file: an empty optional with errno ENOENT. A FIFO, a
// device or a folder is not read (a FIFO would block for ever).
std::optional<std::string> readWholeFile(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > profileFileLimit) {
        errno = EINVAL;
        return std::nullopt;
    }
    // Read straight into a text of the file's size: no copy, no growth by doubling. A file
    // that grows meanwhile is read on in steps, up to the limit.
    std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t size = 0;
    for (;;) {
        if (size == content.size()) {
            if (size > static_cast<std::size_t>(profileFileLimit)) {
                errno = EINVAL;
                return std::nullopt;
            }
            content.resize(
                std::min(size + profileReadStep, static_cast<std::size_t>(profileFileLimit) + 1));
        }
        const ssize_t got = ::read(fd.get(), content.data() + size, content.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    content.resize(size);
    return content;
}

// Where the last line of a non-empty text begins (a final line ending ends the last line;
// it does not begin an empty one).
std::size_t lastLineStart(const std::string& content) {
    const std::size_t searchFrom = content.back() == '\n' ? content.size() - 1 : content.size();
    if (searchFrom == 0)
        return 0;
    const auto newline = content.rfind('\n', searchFrom - 1);
    return newline == std::string::npos ? 0 : newline + 1;
}

// What one line means to the reader.
struct LineMeaning {
    enum Kind { other, section, key } kind = other;
    std::string_view name;  // section or key name, trimmed
    std::string_view value; // key lines: the raw value, trimmed (quotes not yet removed)
};

LineMeaning parseLine(std::string_view text, bool firstLine) {
    if (firstLine && text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3); // UTF-8 byte order mark written by some editors
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    text.remove_prefix(start);
    if (text.front() == ';' || text.front() == '#')
        return {};
    if (text.front() == '[') {
        const auto close = text.find(']');
        const auto inside = text.substr(1, close == std::string_view::npos ? text.npos : close - 1);
        return {LineMeaning::section, trim(inside), {}};
    }
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        return {};
    const auto name = trim(text.substr(0, equals));
    if (name.empty())
        return {};
    return {LineMeaning::key, name, trim(text.substr(equals + 1))};
}

// Where a key lives in the file, or where it should go.
struct KeyPlace {
    std::optional<LineSpan> keyLine;     // the line holding the key
    std::optional<LineSpan> sectionLine; // the first section of that name
    LineSpan insertAfter;                // last key (or header) line of that section
    std::string_view value;              // raw value of the key line
};

KeyPlace findKey(const std::string& content, const std::string& section, const std::string& key) {
    KeyPlace place;
    bool inSection = false;
    for (std::size_t start = 0; start < content.size();) {
        const LineSpan line = lineAt(content, start);
        const auto meaning = parseLine(line.text(content), start == 0);
        if (meaning.kind == LineMeaning::section) {
            if (place.sectionLine)
                break; // only the first section of that name counts
            inSection = sameName(meaning.name, section);
            if (inSection) {
                place.sectionLine = line;
                place.insertAfter = line;
            }
        } else if (meaning.kind == LineMeaning::key && inSection) {
            place.insertAfter = line;
            if (sameName(meaning.name, key)) {
                place.keyLine = line;
                place.value = meaning.value;
                break;
            }
        }
        start = line.next;
    }
    return place;
}

bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// A value as the reader hands it out: one pair of surrounding quotes removed, cut at a NUL
// byte, at most profileValueLimit characters.
std::string finishValue(std::string_view value) {
    if (value.size() >= 2 && isQuote(value.front()) && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    value = value.substr(0, value.find('\0'));
    return std::string(value.substr(0, profileValueLimit));
}

// A value as the writer stores it. Values that the reader would change (surrounding blanks,
// a surrounding pair of quotes) are wrapped in double quotes so that they read back as
// written; every other value is stored as it stands.
std::string storedValue(const std::string& value) {
    const bool blankEdge =
        !value.empty() && (std::string_view(blanks).find(value.front()) != std::string_view::npos ||
                           std::string_view(blanks).find(value.back()) != std::string_view::npos);
    const bool quoted =
        value.size() >= 2 && isQuote(value.front()) && value.back() == value.front();
    return (blankEdge || quoted) ? "\"" + value + "\"" : value;
}

bool safeForLine(const std::string& text) {
    return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

bool writeAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put == 0)
            errno = ENOSPC;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// The path writes go to: a symbolic link is followed, so that the rename replaces the file
// it points at rather than the link itself.
std::string writeTarget(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            std::string resolved(real);
            std::free(real);
            return resolved;
        }
    }
    return path;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the writers' lock: an exclusive flock on the settings file itself. An absent file is
// created empty for the purpose (an empty file reads as an absent one) and `created` is set,
// so that a write that then fails can remove it again. Returns the locked descriptor, or -1
// when the file cannot be opened or another writer holds it longer than profileLockWait.
int lockProfile(const std::string& path, bool& created) {
    const auto deadline = std::chrono::steady_clock::now() + profileLockWait;
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (;;) {
        created = false;
        Descriptor fd(::open(path.c_str(), flags));
        if (fd.get() < 0 && errno == ENOENT) {
            fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666));
            created = fd.get() >= 0;
            if (fd.get() < 0 && errno == EEXIST && std::chrono::steady_clock::now() < deadline)
                continue; // another writer created it first
        }
        if (fd.get() < 0)
            return -1;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0)
            return -1;
        if (!S_ISREG(held.st_mode)) {
            errno = EINVAL;
            return -1;
        }
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return -1;
            if (std::chrono::steady_clock::now() >= deadline) {
                errno = EWOULDBLOCK;
                return -1;
            }
            std::this_thread::sleep_for(profileLockPoll);
        }
        // The previous holder may have renamed a new file over the one we locked, or
        // removed the empty file it had created.
        struct stat current {};
        if (::stat(path.c_str(), &current) == 0 && current.st_dev == held.st_dev &&
            current.st_ino == held.st_ino)
            return fd.release();
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return -1;
        }
    }
}

// The name of a temporary file: ".<name>.tmp-<pid>-<count>".
std::string temporaryName(const std::string& name, unsigned count) {
    return "." + name + tempMarker + std::to_string(::getpid()) + "-" + std::to_string(count);
}

bool isTemporaryOf(const std::string& entry, const std::string& name) {
    const std::string prefix = "." + name + tempMarker;
    if (!entry.starts_with(prefix))
        return false;
    const auto rest = std::string_view(entry).substr(prefix.size());
    const auto dash = rest.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(rest.substr(0, dash)) &&
           digits(rest.substr(dash + 1));
}

// Under the lock, any temporary file of ours beside the settings file was left by a writer
// that died before its rename; remove it.
void removeStaleTemporaries(const std::string& folder, const std::string& name) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const auto entry = it->path().filename().string();
        if (isTemporaryOf(entry, name))
            ::unlink((folder + "/" + entry).c_str());
    }
}

// Writes the parts, one after the other, to a new file beside target and renames it over
// target.
bool replaceFile(const std::string& target, std::initializer_list<std::string_view> parts,
                 int lockedFd) {
    const std::string folder = folderOf(target);
    const std::string name = nameOf(target);
    removeStaleTemporaries(folder, name);

    static std::atomic<unsigned> counter{0};
    std::string temporary;
    Descriptor out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        temporary = folder + "/" + temporaryName(name, counter++);
        out.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (out.get() < 0 && errno != EEXIST)
            return false;
    }
    if (out.get() < 0) {
        errno = EEXIST;
        return false;
    }

    // The new file keeps the mode of the one it replaces.
    struct stat old {};
    if (::fstat(lockedFd, &old) == 0)
        ::fchmod(out.get(), old.st_mode & 07777);

    // What failed is kept in errno for the caller's reason; the clean-up must not change it.
    const auto discard = [&temporary] {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    };
    bool written = true;
    for (const std::string_view part : parts)
        written = written && writeAll(out.get(), part);
    if (!written || ::fsync(out.get()) != 0)
        return discard();
    if (::close(out.release()) != 0) // a file system that reports a full disk only here
        return discard();
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return discard();
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return true;
}

} // namespace

std::string readProfileString(const std::string& path, const std::string& section,
                              const std::string& key, const std::string& fallback) {
    const auto content = readWholeFile(path);
    if (!content)
        return fallback;
    const auto place = findKey(*content, section, key);
    if (!place.keyLine)
        return fallback;
    return finishValue(place.value);
}

ProfileFileCheck checkProfileFile(const std::string& path, const std::string& section) {
    const auto unusable = [](std::string fault) {
        return ProfileFileCheck{ProfileFileState::unusable, std::move(fault)};
    };
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return errno == ENOENT ? ProfileFileCheck{ProfileFileState::missing, "not found"}
                               : unusable(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return unusable(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) {
        const char* kind = S_ISDIR(info.st_mode)    ? "a folder"
                           : S_ISFIFO(info.st_mode) ? "a FIFO"
                           : S_ISSOCK(info.st_mode) ? "a socket"
                                                    : "a device";
        return unusable(std::string("not a regular file (") + kind + ")");
    }
    fd.reset();
    errno = 0;
    const auto content = readWholeFile(path);
    if (!content) {
        if (errno == EINVAL)
            return unusable("larger than " + std::to_string(profileFileLimit / (1024 * 1024)) +
                            " MB");
        return unusable(std::strerror(errno));
    }
    if (!findKey(*content, section, {}).sectionLine)
        return {ProfileFileState::noSection, "has no [" + section + "] section"};
    return {};
}

std::string profileFileFault(const std::string& path, const std::string& section) {
    return checkProfileFile(path, section).fault;
}

namespace {

// A line break or NUL byte would split the line and plant other keys or sections; a name
// with '=' or ']' or blanks at its ends could not be read back as written.
bool writableEntry(const std::string& section, const std::string& key, const std::string& value) {
    return safeForLine(section) && safeForLine(key) && safeForLine(value) && !section.empty() &&
           !key.empty() && trim(section) == section && trim(key) == key &&
           section.find(']') == std::string::npos && key.find('=') == std::string::npos &&
           key.front() != '[' && key.front() != ';' && key.front() != '#';
}

// One key's change to a file's text: [from, to) is replaced by insert.
struct KeyEdit {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string insert;
};

KeyEdit editForKey(const std::string& text, const std::string& section, const std::string& key,
                   const std::string& value) {
    // New lines end as the file's first line does.
    const std::string ending =
        !text.empty() && lineAt(text, 0).ending(text) == "\r\n" ? "\r\n" : "\n";
    // A last line without a line ending gets one before anything is added after it.
    const bool openLastLine = !text.empty() && text.back() != '\n';

    const auto place = findKey(text, section, key);
    const std::string stored = storedValue(value);
    KeyEdit edit{text.size(), text.size(), {}};
    if (place.keyLine) {
        // Keep the line's indentation and the key's spelling. (A key line is never the
        // first line: a section header comes before it.)
        const auto line = place.keyLine->text(text);
        const auto name = parseLine(line, false).name;
        edit.from = place.keyLine->begin;
        edit.to = place.keyLine->end;
        edit.insert = std::string(line.substr(0, line.find_first_not_of(blanks)));
        edit.insert.append(name).append("=").append(stored);
        return edit;
    }
    if (place.sectionLine) {
        edit.from = edit.to = place.insertAfter.next;
    } else if (!text.empty()) {
        // A blank line before the new section, unless the file ends in one.
        if (!trim(lineAt(text, lastLineStart(text)).text(text)).empty())
            edit.insert = ending;
    }
    if (edit.from == text.size() && openLastLine)
        edit.insert.insert(0, ending);
    if (!place.sectionLine)
        edit.insert.append("[").append(section).append("]").append(ending);
    edit.insert.append(key).append("=").append(stored).append(ending);
    return edit;
}

std::string systemReason(int error) {
    if (error == EWOULDBLOCK)
        return "another program holds the file locked";
    return std::strerror(error != 0 ? error : EIO);
}

// Locks the file, reads it, lets change() build the new text's parts from the old text and
// replaces the file with them. False with the system's reason when the file could not be
// written.
template <class Change>
bool rewriteProfile(const std::string& path, std::string& reason, Change change) {
    const std::string target = writeTarget(path);
    bool created = false;
    Descriptor lock(lockProfile(target, created));
    if (lock.get() < 0) {
        reason = systemReason(errno);
        return false;
    }
    // A failed first write leaves no empty file behind (we still hold the lock).
    const auto fail = [&] {
        reason = systemReason(errno);
        if (created)
            ::unlink(target.c_str());
        return false;
    };
    // A file the operator made read-only is left as it is, although the folder would let a
    // new file be renamed over it.
    if (!created && ::access(target.c_str(), W_OK) != 0)
        return fail();
    const auto content = readWholeFile(target);
    if (!content)
        return fail(); // never rewrite a file we could not read: its keys would be lost
    if (!change(*content, [&](std::initializer_list<std::string_view> parts) {
            return replaceFile(target, parts, lock.get());
        }))
        return fail();
    reason.clear();
    return true;
}

} // namespace

bool writeProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value, std::string& reason) {
    if (path.empty() || !writableEntry(section, key, value)) {
        reason = "the value cannot be stored in the file";
        return false;
    }
    return rewriteProfile(path, reason, [&](const std::string& text, const auto& replace) {
        const KeyEdit edit = editForKey(text, section, key, value);
        // Written straight from the old text, so a save holds the file once, not twice.
        const std::string_view old(text);
        return replace({old.substr(0, edit.from), edit.insert, old.substr(edit.to)});
    });
}

bool writeProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
    std::string reason;
    return writeProfileString(path, section, key, value, reason);
}

} // namespace sorbel
