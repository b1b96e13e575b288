// The up-front look at the HEX file: the programming job's own check, before any port opens.
#include "cli/FileCheck.h"

#include "loader/HexFile.h"
#include "loader/ProgrammingJob.h"

namespace sorbel::cli {

FileCheckResult checkHexFile(const DownloadSettings& settings) {
    FileCheckResult result;
    const std::string& path = settings.hexFile;
    // The reader opens without blocking and refuses a folder, a FIFO or a device: a FIFO
    // would block the reading until another program writes to it, /dev/zero never end it.
    HexFile file = openHexFile(path);
    if (file.failed()) {
        result.message = path + ": cannot open: " + file.openFailure();
        return result;
    }
    // The job's own check, so that the two never disagree about a file.
    const HexFileCheck check = checkHexRecords(file, checksAddresses(settings));
    closeHexFile(file);
    if (!check.ok) {
        result.message = path + " line " + std::to_string(check.line) + ": " + check.fault;
        return result;
    }
    result.ok = true;
    result.dataBytes = check.dataBytes;
    result.dataRecords = check.dataRecords;
    return result;
}

} // namespace sorbel::cli
