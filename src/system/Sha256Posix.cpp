// The file digest through libcrypto's EVP interface, fed block by block. libcrypto is opened
// at the first digest (SharedLibrary.h), not at program start.
#include "system/Sha256.h"

#include "system/SharedLibrary.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace sorbel {

namespace {

// Bytes read per call; the digest is fed one block at a time, so memory use stays fixed whatever
// the file's size.
constexpr std::size_t readBlock = 64 * 1024;
// Opened by soname, so dlopen looks for it along the system's library search path.
constexpr const char* cryptoLibrary = "libcrypto.so.3";

// The EVP calls the digest makes, bound once for the process.
struct Crypto {
    decltype(&::EVP_MD_CTX_new) contextNew = nullptr;
    decltype(&::EVP_MD_CTX_free) contextFree = nullptr;
    decltype(&::EVP_sha256) sha256 = nullptr;
    decltype(&::EVP_DigestInit_ex) init = nullptr;
    decltype(&::EVP_DigestUpdate) update = nullptr;
    decltype(&::EVP_DigestFinal_ex) final = nullptr;
    std::string error; // empty when every call is bound
};

// Binds once per process in a function-local static, so concurrent first callers share one
// initialisation. A failure is kept as well: every later digest fails with the same error, and the
// library is not tried again.
const Crypto& crypto() {
    static const Crypto bound = [] {
        Crypto c;
        void* library = openSharedLibrary(cryptoLibrary, c.error);
        if (library == nullptr || !bindSymbol(library, "EVP_MD_CTX_new", c.contextNew, c.error) ||
            !bindSymbol(library, "EVP_MD_CTX_free", c.contextFree, c.error) ||
            !bindSymbol(library, "EVP_sha256", c.sha256, c.error) ||
            !bindSymbol(library, "EVP_DigestInit_ex", c.init, c.error) ||
            !bindSymbol(library, "EVP_DigestUpdate", c.update, c.error) ||
            !bindSymbol(library, "EVP_DigestFinal_ex", c.final, c.error)) {
            // The || chain stops at the first step that failed, so this wraps that step's reason
            // only.
            c.error = "the digest library is not available (" + c.error + ")";
        }
        return c;
    }();
    return bound;
}

// Calls through crypto(), which is already bound whenever a context exists, because contexts come
// only from contextNew.
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { crypto().contextFree(context); }
};

// The descriptor is held on the heap so that a unique_ptr closes it on every early return.
struct FileClose {
    void operator()(const int* fd) const {
        ::close(*fd);
        delete fd;
    }
};

} // namespace

bool sha256File(const std::string& path, std::string& hex, std::string& error) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Created before the library check, so the descriptor is closed on that failure path too.
    const std::unique_ptr<const int, FileClose> closer(new int(fd));
    const Crypto& c = crypto();
    if (!c.error.empty()) {
        error = path + ": " + c.error;
        return false;
    }
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(c.contextNew());
    if (!context || c.init(context.get(), c.sha256(), nullptr) != 1) {
        error = path + ": the digest could not be set up";
        return false;
    }
    std::array<unsigned char, readBlock> block;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        // A read cut short by a signal is retried, not reported.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        // Zero is end of file; an empty file yields the digest of no input.
        if (n == 0) {
            break;
        }
        if (c.update(context.get(), block.data(), static_cast<std::size_t>(n)) != 1) {
            error = path + ": the digest could not be computed";
            return false;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // length is set by the final call; for SHA-256 it is 32, so hex comes out at 64 characters.
    if (c.final(context.get(), digest.data(), &length) != 1) {
        error = path + ": the digest could not be computed";
        return false;
    }
    static constexpr char digits[] = "0123456789abcdef";
    // hex is touched only after every step succeeded, so on failure the caller's value is left as
    // it was.
    hex.clear();
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0x3a becomes "3a".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xf];
    }
    return true;
}

} // namespace sorbel
