// Files on POSIX; the contract is in Files.h.
//
// The settings file is replaced by a temporary file beside it, fsynced and renamed over the
// old one, then the folder is fsynced. Writers serialise on an flock of the settings file
// itself; as the rename swaps the inode under the lock, a writer that wins the lock re-checks
// that its descriptor still names the file at the path and starts again if not.
#include "system/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorbel::files {

namespace {

// How often a writer looks again while another holds the lock.
constexpr auto lockPoll = std::chrono::milliseconds(5);
// How much more a read makes room for when a file grows while it is read.
constexpr std::size_t readStep = 64 * 1024;
const char* const tempMarker = ".tmp-";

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

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

const char* kindOf(mode_t mode) {
    return S_ISDIR(mode)    ? "a folder"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
                            : "a device";
}

bool writeAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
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

} // namespace

std::FILE* openRegularFile(const std::string& path, OpenRefusal& refusal) {
    refusal = {};
    // Opened without waiting, so that a FIFO in the file's place cannot block the caller
    // until some other program writes to it; not inherited by programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        refusal.error = errno;
        refusal.reason = systemReason(refusal.error);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        refusal.error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        refusal.kind = kindOf(status.st_mode);
        refusal.reason = systemReason(refusal.error);
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = ::fdopen(fd, "r");
    if (stream == nullptr) {
        refusal.error = errno;
        refusal.reason = systemReason(refusal.error);
        ::close(fd);
    }
    return stream;
}

namespace {

FileIdentity identityOfStatus(const struct stat& status) {
    // The status-change time is left out: renaming, unlinking or a new mode change it while
    // the contents a stream reads stay the same.
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

} // namespace

bool pathIdentity(const std::string& path, FileIdentity& identity) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    identity = identityOfStatus(status);
    return true;
}

bool identityOf(std::FILE* stream, FileIdentity& identity) {
    struct stat status {};
    if (stream == nullptr || ::fstat(::fileno(stream), &status) != 0)
        return false;
    identity = identityOfStatus(status);
    return true;
}

bool fileSize(const std::string& path, std::int64_t& size) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    size = status.st_size;
    return true;
}

LockedStream::LockedStream(std::FILE* stream) : stream_(stream) {
    ::flockfile(stream_);
}

LockedStream::~LockedStream() {
    ::funlockfile(stream_);
}

int LockedStream::get() {
    return ::getc_unlocked(stream_);
}

std::optional<std::string> readWholeFile(const std::string& path, std::size_t limit,
                                         ReadFault& fault, std::string& reason) {
    fault = ReadFault::other;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        fault = errno == ENOENT ? ReadFault::absent : ReadFault::other;
        reason = systemReason(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fault = ReadFault::notRegular;
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        fault = ReadFault::tooLarge;
        return std::nullopt;
    }
    // Read straight into a text of the file's size: no copy, no growth by doubling. A file
    // that grows meanwhile is read on in steps, up to the limit.
    std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t size = 0;
    for (;;) {
        if (size == content.size()) {
            if (size > limit) {
                fault = ReadFault::tooLarge;
                return std::nullopt;
            }
            content.resize(std::min(size + readStep, limit + 1));
        }
        const ssize_t got = ::read(fd.get(), content.data() + size, content.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            reason = systemReason(errno);
            return std::nullopt;
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    content.resize(size);
    fault = ReadFault::none;
    return content;
}

std::string fileFault(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return errno == ENOENT ? "not found" : std::strerror(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::strerror(errno);
    if (!S_ISREG(info.st_mode))
        return std::string("not a regular file (") + kindOf(info.st_mode) + ")";
    return {};
}

WriteLock::~WriteLock() {
    if (handle_ != invalid)
        ::close(static_cast<int>(handle_));
}

bool WriteLock::lock(const std::string& path, std::chrono::milliseconds wait) {
    if (takeLock(path, wait))
        return true;
    reason_ = errno == EWOULDBLOCK ? "another program holds the file locked"
                                   : std::strerror(errno != 0 ? errno : EIO);
    return false;
}

bool WriteLock::takeLock(const std::string& path, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (;;) {
        created_ = false;
        Descriptor fd(::open(path.c_str(), flags));
        if (fd.get() < 0 && errno == ENOENT) {
            fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666));
            created_ = fd.get() >= 0;
            if (fd.get() < 0 && errno == EEXIST && std::chrono::steady_clock::now() < deadline)
                continue; // another writer created it first
        }
        if (fd.get() < 0)
            return false;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0)
            return false;
        if (!S_ISREG(held.st_mode)) {
            errno = EINVAL;
            return false;
        }
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (std::chrono::steady_clock::now() >= deadline) {
                errno = EWOULDBLOCK;
                return false;
            }
            std::this_thread::sleep_for(lockPoll);
        }
        // The previous holder may have renamed a new file over the one we locked, or
        // removed the empty file it had created.
        struct stat current {};
        if (::stat(path.c_str(), &current) == 0 && current.st_dev == held.st_dev &&
            current.st_ino == held.st_ino) {
            handle_ = fd.release();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
    }
}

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

bool replaceFile(const std::string& target, std::initializer_list<std::string_view> parts,
                 const WriteLock& lock, std::string& reason) {
    // What failed is kept in errno for the reason; the clean-up must not change it.
    const auto failed = [&reason](int error) {
        reason = std::strerror(error != 0 ? error : EIO);
        return false;
    };
    // A file the operator made read-only is left as it is, although the folder would let a
    // new file be renamed over it.
    if (!lock.created() && ::access(target.c_str(), W_OK) != 0)
        return failed(errno);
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
            return failed(errno);
    }
    if (out.get() < 0)
        return failed(EEXIST);

    // The new file keeps the mode of the one it replaces.
    struct stat old {};
    if (lock.held() && ::fstat(static_cast<int>(lock.handle()), &old) == 0)
        ::fchmod(out.get(), old.st_mode & 07777);

    const auto discard = [&] {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed(error);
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

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

std::string executableDirectory() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const auto slash = buffer.rfind('/');
    return slash == std::string::npos ? std::string() : buffer.substr(0, slash + 1);
}

bool isWritableFolder(const std::string& folder) {
    return ::access(folder.c_str(), W_OK) == 0;
}

std::string workingDirectory() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr)
            return buffer.c_str();
        if (errno != ERANGE)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::string homeFolder() {
    std::vector<char> buffer(1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || entry.pw_dir == nullptr)
            return {};
        return entry.pw_dir;
    }
}

std::string absoluteFilePath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path given = pathOf(path);
    const fs::path folder = fs::canonical(
        given.has_parent_path() ? given.parent_path() : fs::current_path(error), error);
    if (error || !given.has_filename()) {
        const fs::path absolute = fs::absolute(given, error);
        return error ? path : textOf(absolute);
    }
    return textOf(folder / given.filename());
}

std::string fromAnsiCodePage(std::string_view bytes) {
    return std::string(bytes);
}

bool toAnsiCodePage(std::string_view text, std::string& bytes, std::string& reason) {
    bytes.assign(text);
    reason.clear();
    return true;
}

std::string nativeSeparators(std::string path) {
    return path;
}

std::string_view newFileLineEnding() {
    return "\n";
}

bool isAbsolutePath(const std::string& path) {
    return path.starts_with('/');
}

} // namespace sorbel::files
