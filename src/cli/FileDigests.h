// FileDigests: the SHA-256 of the file being programmed, for the records of each board.
//
//  get(hex, size): the file's digest and size now
//
// Blocks on the file's reads; any thread (one lock).
#pragma once

#include "system/Files.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace sorbel::cli {

class FileDigests {
public:
    explicit FileDigests(std::string path) : path_(std::move(path)) {}
    // Gives the file's digest (64 hex digits) and size now; the digest is read again only when
    // the file changed (another inode, size or modification time); "" and 0 when the file cannot
    // be read.
    void get(std::string& hex, std::uint64_t& size);

private:
    std::mutex mutex_;
    const std::string path_;
    bool known_ = false;
    files::FileIdentity key_{};
    std::string hex_;
};

} // namespace sorbel::cli
