// FileCheck: looks at a HEX file before any port is opened, so that a file the download
// would refuse is reported at once (exit status 4) instead of after the target answered.
//
//  checkHexFile(settings): the job's own check of settings.hexFile, and its data bytes
#pragma once

#include "settings/DownloadSettings.h"

#include <cstdint>
#include <string>

namespace sorbel::cli {

struct FileCheckResult {
    bool ok = false;
    std::string message;
    std::uint64_t dataBytes = 0;
    long dataRecords = 0;
};

// Refuses settings.hexFile when it does not open (or is not a regular file), and then runs
// the programming job's own check (checkHexRecords, with the address test exactly when the
// job has it: checksAddresses(settings)), so it refuses exactly what the job refuses before
// its first command: an overlong word, a control character, a malformed record or one with a
// bad checksum, an unknown record type, an extended address record that sets a non-zero base,
// two records that set one address to different bytes, data beyond the loader's limit when
// the job erases or writes, and input that ends without the end record ":00000001FF". On
// refusal, message names the file and, where there is one, the line: "<path> line <n>:
// <fault>" or "<path>: cannot open: <reason>". On success it also counts the data bytes of
// the file (for the closing table).
FileCheckResult checkHexFile(const DownloadSettings& settings);

} // namespace sorbel::cli
