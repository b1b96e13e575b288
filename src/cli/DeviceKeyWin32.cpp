// DeviceKey on Windows; the contract is in DeviceKey.h.
#include "cli/DeviceKey.h"

#include "serial/SerialPort.h"

namespace sorbel::cli {

std::string deviceKey(const std::string& port) {
    std::string name = SerialPort::deviceName(port); // "\\.\COM5"
    name.erase(0, 4);
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

} // namespace sorbel::cli
