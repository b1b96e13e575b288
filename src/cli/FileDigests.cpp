// The file's digest, kept while the file stays as it was.
#include "cli/FileDigests.h"

#include "system/Sha256.h"

#include "system/Files.h"

namespace sorbel::cli {

void FileDigests::get(std::string& hex, std::uint64_t& size) {
    std::lock_guard lock(mutex_);
    files::FileIdentity key;
    if (!files::pathIdentity(path_, key)) {
        hex.clear();
        size = 0;
        return;
    }
    if (!known_ || !(key == key_)) {
        std::string error;
        if (!sha256File(path_, hex_, error)) {
            hex_.clear();
        }
        key_ = key;
        known_ = true;
    }
    hex = hex_;
    size = static_cast<std::uint64_t>(key.size);
}

} // namespace sorbel::cli
