/*
 * Builds the store row for one board's end: its number, result word, exit status, bytes written,
 * retries and seconds, plus the port, file and digest given, stamped with the UTC time now.
 */
#include "session/BoardEnd.h"

#include "system/Machine.h"

namespace sorbel::session {

store::BoardRecord BoardEnd::row(const std::string& port, const std::string& file,
                                 const std::string& fileSha256) const {
    store::BoardRecord r;
    r.time = machine::utcTimestamp();
    r.port = port;
    r.board = board;
    r.file = file;
    r.fileSha256 = fileSha256;
    r.result = resultWord(result);
    r.exitStatus = exitStatus();
    r.bytes = summary.bytesWritten;
    r.seconds = seconds;
    r.retries = summary.retries;
    return r;
}

} // namespace sorbel::session
