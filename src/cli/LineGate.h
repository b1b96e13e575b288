// LineGate: whether any port of one sorbel-cli run may begin another board. Shared by every
// port of the run; each port's worker asks it (LinePolicy::mayBeginBoard) just before an
// identified board's job and before it waits for the next board.
//
//  LineGate(say): the gate; say tells the operator a changed file
//  pinFile(path, shownName, digest): the file the line programs, and its digest at the start
//  mayBeginBoard(): any port may begin another board
//  markRecordLost(): a board's record could not be written
//  recordLost(), fileChanged(): what closed the gate
//  exitStatus(): what the gate adds to the run's exit status
//
// Every member may be called from any thread.
#pragma once

#include "system/Files.h"

#include <functional>
#include <mutex>
#include <string>

#include <sys/types.h>

namespace sorbel::cli {

class LineGate {
public:
    explicit LineGate(std::function<void(const std::string&)> say = {});

    // The file that the line programs, with the SHA-256 digest (64 hex digits) it had when the
    // line started. From then on mayBeginBoard() reads the file's digest again (only when its
    // inode, size or times changed since the last reading) and, when it differs or the file
    // cannot be read, says no for good, and hands "<shownName> changed since the line started;
    // restart to program the new file" to the `say` function given at construction, once, on
    // the thread that asked.
    void pinFile(const std::string& path, const std::string& shownName, const std::string& digest);
    bool mayBeginBoard();
    // A board's record (a log line, a JSON line) could not be written. From then on
    // mayBeginBoard() says no on every port: no further board is begun; boards already in their
    // job finish.
    void markRecordLost();
    bool recordLost() const;
    bool fileChanged() const;
    // exitFile (4) once the pinned file changed, else 0. A lost record's status (5) is the
    // reporters' to give.
    int exitStatus() const;

private:
    bool fileStillPinnedLocked();

    const std::function<void(const std::string&)> say_;
    mutable std::mutex mutex_;
    bool recordLost_ = false;
    bool fileChanged_ = false;
    bool pinned_ = false;
    std::string path_;
    std::string shownName_;
    std::string digest_;
    bool keyKnown_ = false;
    files::FileIdentity key_;
};

} // namespace sorbel::cli
