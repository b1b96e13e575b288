// Sha256: the SHA-256 digest of a file, for the traceability log, the machine-readable
// results and the serial store's board rows, which name the file that went into each board by
// its digest. The digest itself is OpenSSL's (libcrypto, opened at the first digest) on POSIX,
// the system's CNG on Windows.
//
//  sha256File(path, hex, error): the file's digest as 64 lower-case hex digits; false on a fault
#pragma once

#include <string>

namespace sorbel {

// Reads the file in a stream of blocks and sets hex to its digest, 64 lower-case hex digits;
// false with the path and the system's reason in error when it cannot be opened or read.
// Where libcrypto cannot be opened, it fails with "PATH: the digest library is not available
// (REASON)". Blocks only on the file's reads; any thread.
bool sha256File(const std::string& path, std::string& hex, std::string& error);

} // namespace sorbel
