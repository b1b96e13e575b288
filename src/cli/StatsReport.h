// StatsReport: sorbel-cli --stats SOURCE: the figures of a line of boards from its serial
// store or from its --log file, for a person or (--json) as one JSON object.
//
//  reportStatistics(source, json, out, err): the figures on out; 0, or 2 with the cause on err
//
// Controlling thread; blocks on the file or the store.
#pragma once

#include <cstdio>
#include <string>

namespace sorbel::cli {

// SOURCE is a postgresql:// URI (a store), a file that begins as an SQLite database does (a
// store), or any other file (a --log file, JSON Lines). Prints the figures on out and returns
// 0; names the source and the cause on err and returns 2 when it cannot be read (a missing
// file or store is never created: a database without a store is refused). A store is only
// read: opened read-only (a file, folder or database user without write access will do),
// nothing in it changes, an SQLite file keeps its journal mode; numbers whose reserver is
// gone are shown apart ("reserved by a station that is gone: N"), and the next line that
// opens the store voids them. A password in a URI is shown as ***.
int reportStatistics(const std::string& source, bool json, std::FILE* out, std::FILE* err);

} // namespace sorbel::cli
