// SqliteStore: the serial store in an SQLite file on one machine (see SerialStore.h).
//
// Contract:
//  - openSqliteStore(path, request, error): opens or creates the file in WAL mode with a
//    bounded busy wait (busyWait); refuses a file on a network file system (statfs: NFS,
//    SMB, CIFS, ...) with "use a PostgreSQL store to share numbers between machines", since
//    WAL and its locks hold only on one machine. The file system is the file's own, after
//    every symbolic link on the way is followed; FUSE (sshfs) counts as a network one.
//  - A readOnly open writes nothing and makes no file: while a line has the store open (its
//    -wal journal is beside the file) it reads through that journal without write access;
//    otherwise it reads the file alone as immutable (SQLite would else make the journal's
//    files, which needs a folder it may write). An SQLite file that holds no store is left as
//    it is, in its own journal mode.
//  - A reservation names its process by host, process id and start time (with the boot's
//    id); a reservation whose process is gone on this host is voided by the next open,
//    reserve() or reclaim() of any process.
#pragma once

#include "store/SerialStore.h"

#include <functional>
#include <optional>
#include <string>

namespace sorbel::store {

std::unique_ptr<SerialStore> openSqliteStore(const std::string& path,
                                             const SequenceRequest& request, std::string& error);

// Empty when the file at path (or, before it is made, its folder), links followed, lies on a
// local file system, else the fault. typeOf gives the statfs type of the file system that
// holds a path (nullopt when there is no such path); the first form asks statfs.
using FileSystemType = std::function<std::optional<long>(const std::string&)>;
std::string networkFileSystemFault(const std::string& path);
std::string networkFileSystemFault(const std::string& path, const FileSystemType& typeOf);

} // namespace sorbel::store
