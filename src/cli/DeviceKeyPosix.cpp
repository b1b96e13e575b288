// DeviceKey on POSIX; the contract is in DeviceKey.h.
#include "cli/DeviceKey.h"

#include "serial/SerialPort.h"

#include <sys/stat.h>

namespace sorbel::cli {

std::string deviceKey(const std::string& port) {
    struct stat status {};
    if (::stat(SerialPort::deviceName(port).c_str(), &status) != 0) {
        return {};
    }
    if (S_ISCHR(status.st_mode)) {
        return "char " + std::to_string(status.st_rdev);
    }
    return "file " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

} // namespace sorbel::cli
