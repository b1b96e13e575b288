// SqliteStore: the serial store in an SQLite file on one machine (see NumberStore.h).
//
//  openSqliteStore(path, request, error): opens the store's file; makes it for a create request
//  networkFileSystemFault(path[, typeOf]): "" when the file lies on a local file system
//
// A station proves it lives by a lock the kernel holds for it: opening the store (not
// read-only) takes the lowest free slot, a write lock on one byte of STORE-stations beside the
// file (made with the store file's permissions), held by the open file description until the
// store object ends or its process does in any way (killed, crashed; a killed process that is
// not yet reaped holds no file), and not passed to a program it starts. A reservation names
// its station's slot; one whose slot no one holds belongs to a station that is gone and is
// voided by the next open, reserve() or reclaim() of any process (an opener that takes a free
// slot voids what that slot still held). Host names, machine ids and process ids play no part:
// containers on one machine have their own. A reservation made before stations held locks (no
// slot) is judged as it was then: by host, process id and start time, and only on its own
// host.
#pragma once

#include "store/NumberStore.h"

#include <functional>
#include <optional>
#include <string>

namespace sorbel::store {

// Opens the file in WAL mode (makes it only for a create request; a line's open of a missing
// file, or of a file without the store's tables, changes nothing, not even its journal mode)
// with a bounded busy wait (busyWait); refuses a file on a network file system (statfs: NFS,
// SMB, CIFS, ...) with "use a PostgreSQL store to share numbers between machines", since WAL
// and its locks hold only on one machine. The file system is the file's own, after every
// symbolic link on the way is followed; FUSE (sshfs) counts as a network one.
// A readOnly open writes nothing and makes no file: while a line has the store open (its -wal
// journal is beside the file) it reads through that journal without write access; otherwise
// it reads the file alone as immutable (SQLite would else make the journal's files, which
// needs a folder it may write). It looks at the stations' locks without making their file. An
// SQLite file that holds no store is left as it is, in its own journal mode.
// A store made before stations held locks gets its station_lock column, and one made before
// stores had an identity its identity column and identity, the first time a line opens it (in
// the open's write transaction, the store's lock); a read-only open reads it as it is.
std::unique_ptr<NumberStore> openSqliteStore(const std::string& path,
                                             const SequenceRequest& request, std::string& error);

// Empty when the file at path (or, before it is made, its folder), links followed, lies on a
// local file system, else the fault. typeOf gives the statfs type of the file system that
// holds a path (nullopt when there is no such path); the first form asks statfs.
using FileSystemType = std::function<std::optional<long>(const std::string&)>;
std::string networkFileSystemFault(const std::string& path);
std::string networkFileSystemFault(const std::string& path, const FileSystemType& typeOf);

} // namespace sorbel::store
