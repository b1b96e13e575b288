// The file digest on Windows: SHA-256 from the system's own CNG (BCryptHashData, fed the file
// in chunks), behind the call that POSIX builds answer from their own code. The contract is
// in Sha256.h.
#include "system/Sha256.h"

#include "system/WideText.h"

#include <vector>

#include <windows.h>

#include <bcrypt.h>

namespace sorbel {

namespace {

using win32::systemText;
using win32::widen;

constexpr DWORD fileChunk = 64 * 1024;
// SHA-256's digest size, the length BCryptFinishHash is asked to fill.
constexpr ULONG digestBytes = 32;

} // namespace

bool sha256File(const std::string& path, std::string& hex, std::string& error) {
    // Opened with every share mode, so a file that another handle holds for writing or deleting
    // can still be read; the sequential-scan flag suits a front-to-back read.
    HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = path + ": " + systemText(::GetLastError());
        return false;
    }
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The provider is opened on each call and closed again below.
    bool ok = BCRYPT_SUCCESS(
                  ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
              BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    if (!ok) {
        error = path + ": the system's SHA-256 is not available";
    }
    std::vector<UCHAR> buffer(fileChunk);
    // ok carries any failure out of the loop, so the cleanup below runs on every path; a hash
    // failure ends the loop at its next test.
    while (ok) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer.data(), fileChunk, &n, nullptr)) {
            error = path + ": " + systemText(::GetLastError());
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        if (!BCRYPT_SUCCESS(::BCryptHashData(hash, buffer.data(), n, 0))) {
            error = path + ": the system's SHA-256 failed";
            ok = false;
        }
    }
    UCHAR digest[digestBytes] = {};
    // Finished only when every chunk went in.
    if (ok && !BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, digestBytes, 0))) {
        error = path + ": the system's SHA-256 failed";
        ok = false;
    }
    // Released whatever happened, in reverse order of creation: hash, provider, then file.
    if (hash != nullptr) {
        ::BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    ::CloseHandle(file);
    // hex is left untouched on failure.
    if (ok) {
        static const char digits[] = "0123456789abcdef";
        hex.clear();
        for (const UCHAR byte : digest) {
            hex += digits[byte >> 4];
            hex += digits[byte & 0xF];
        }
    }
    return ok;
}

} // namespace sorbel
