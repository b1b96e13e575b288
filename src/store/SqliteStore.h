// SqliteStore: the serial store in an SQLite file on one machine (see SerialStore.h).
//
// Contract:
//  - openSqliteStore(path, request, error): opens or creates the file in WAL mode with a
//    bounded busy wait (busyWait); refuses a file on a network file system (statfs: NFS,
//    SMB, CIFS, ...) with "use a PostgreSQL store to share numbers between machines", since
//    WAL and its locks hold only on one machine.
//  - A reservation names its process by host, process id and start time (with the boot's
//    id); a reservation whose process is gone on this host is voided by the next reserve() or
//    reclaim() of any process.
#pragma once

#include "store/SerialStore.h"

namespace sorbel::store {

std::unique_ptr<SerialStore> openSqliteStore(const std::string& path,
                                             const SequenceRequest& request, std::string& error);

// Empty when the folder that holds path lies on a local file system, else the fault.
std::string networkFileSystemFault(const std::string& path);

} // namespace sorbel::store
