/*
 * Decides, for every port of one run, whether another board may begin; a lost record or a change
 * to the pinned file closes the gate for good. All state sits under one mutex. pinFile records the
 * path, the shown name and the starting digest. mayBeginBoard then checks the two closing flags,
 * and only when the file's identity differs from the last one that matched does it hash the file
 * again. The `say` callback runs after the lock is released.
 */
#include "cli/LineGate.h"

#include "cli/CliApp.h"
#include "system/Sha256.h"

#include "system/Files.h"

namespace sorbel::cli {

LineGate::LineGate(std::function<void(const std::string&)> say) : say_(std::move(say)) {}

void LineGate::pinFile(const std::string& path, const std::string& shownName,
                       const std::string& digest) {
    std::lock_guard lock(mutex_);
    pinned_ = true;
    path_ = path;
    shownName_ = shownName;
    digest_ = digest;
    // Cleared so that the first check after pinning hashes the file in full instead of trusting an
    // identity taken before this pin.
    keyKnown_ = false;
}

bool LineGate::mayBeginBoard() {
    std::string message;
    {
        std::lock_guard lock(mutex_);
        if (recordLost_ || fileChanged_)
            return false;
        if (!pinned_ || fileStillPinnedLocked())
            return true;
        // Set under the lock, so only the first asker builds the message; every later call returns
        // false at the flag check above without saying anything.
        fileChanged_ = true;
        message = shownName_ + " changed since the line started; restart to program the new file";
    }
    if (say_)
        say_(message);
    return false;
}

// The file's digest again, when anything the system keeps about it changed.
bool LineGate::fileStillPinnedLocked() {
    files::FileIdentity key;
    if (!files::pathIdentity(path_, key))
        return false;
    // The file's identity equals the one taken when the digest last matched, so the costly hash is
    // skipped.
    if (keyKnown_ && key == key_)
        return true;
    std::string hex;
    std::string error;
    // A file that cannot be identified or hashed counts as changed, the same as a differing
    // digest.
    if (!sha256File(path_, hex, error) || hex != digest_)
        return false;
    // The identity is remembered only after the digest matched, so a changed file never refreshes
    // it.
    key_ = key;
    keyKnown_ = true;
    return true;
}

void LineGate::markRecordLost() {
    std::lock_guard lock(mutex_);
    recordLost_ = true;
}

bool LineGate::recordLost() const {
    std::lock_guard lock(mutex_);
    return recordLost_;
}

bool LineGate::fileChanged() const {
    std::lock_guard lock(mutex_);
    return fileChanged_;
}

// Only the changed-file case sets a status here; a lost record does not change what this returns.
int LineGate::exitStatus() const {
    return fileChanged() ? exitFile : 0;
}

} // namespace sorbel::cli
