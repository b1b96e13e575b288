// The file's digest, kept while the file stays as it was.
#include "cli/FileDigests.h"

#include "cli/Sha256.h"

#include <sys/stat.h>

namespace sorbel::cli {

void FileDigests::get(std::string& hex, std::uint64_t& size) {
    std::lock_guard lock(mutex_);
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) {
        hex.clear();
        size = 0;
        return;
    }
    const Key key{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                  info.st_mtim.tv_nsec};
    if (!known_ || !(key == key_)) {
        std::string error;
        if (!sha256File(path_, hex_, error)) {
            hex_.clear();
        }
        key_ = key;
        known_ = true;
    }
    hex = hex_;
    size = static_cast<std::uint64_t>(info.st_size);
}

} // namespace sorbel::cli
