// The serial ports of a Windows machine; the contract is in PortDiscovery.h.
//
// SetupAPI's Ports class gives each port's name (the PortName value of its device key), its
// friendly name, the USB ids in its hardware id and the serial number in its instance id.
// Ports that SetupAPI does not show (drivers without an entry in the class, Wine's declared
// ports) come from HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, by name alone.
#include "serial/PortDiscovery.h"

#include "system/WideText.h"

#include <algorithm>
#include <cctype>

#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

namespace sorbel {

namespace {

using win32::narrow;

std::string upperCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// "COM12" -> 12 for sorting; 0 for other names.
unsigned long comNumber(const std::string& name) {
    const std::string upper = upperCase(name);
    if (upper.size() < 4 || upper.rfind("COM", 0) != 0 ||
        upper.find_first_not_of("0123456789", 3) != std::string::npos || upper.size() > 12) {
        return 0;
    }
    return std::stoul(upper.substr(3));
}

std::wstring registryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD type = 0;
    DWORD size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(
            set, &device, property, &type, reinterpret_cast<BYTE*>(value.data()), size, nullptr)) {
        return {};
    }
    value.resize(std::wcslen(value.c_str())); // a multi-string: its first entry
    return value;
}

// "VID_0403&PID_6001" inside a hardware id -> the two ids.
void usbIds(const std::string& hardwareId, std::string& vendor, std::string& product) {
    const std::string upper = upperCase(hardwareId);
    const auto field = [&upper](const char* tag) -> std::string {
        const auto at = upper.find(tag);
        if (at == std::string::npos || at + 8 > upper.size()) {
            return {};
        }
        return upper.substr(at + 4, 4);
    };
    vendor = field("VID_");
    product = field("PID_");
    for (char& c : vendor) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (char& c : product) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

// The serial number is the last part of a USB instance id ("USB\VID_0403&PID_6001\A50285BI"),
// or the third '+' field of an FTDI bus id ("FTDIBUS\VID_0403+PID_6001+A50285BIA\0000").
// Windows makes up ids with '&' in them for devices without a serial number.
std::string serialNumberOf(const std::string& instanceId) {
    const std::string upper = upperCase(instanceId);
    if (upper.rfind("FTDIBUS\\", 0) == 0) {
        const auto second = upper.find('+', upper.find('+') + 1);
        const auto end = upper.find('\\', second);
        if (second != std::string::npos && end != std::string::npos && end > second + 1) {
            std::string serial = instanceId.substr(second + 1, end - second - 1);
            if (serial.size() > 1) {
                serial.pop_back(); // the driver appends the port letter (A, B, ...)
            }
            return serial;
        }
        return {};
    }
    if (upper.rfind("USB\\", 0) != 0) {
        return {};
    }
    const auto slash = instanceId.rfind('\\');
    std::string serial = slash == std::string::npos ? std::string() : instanceId.substr(slash + 1);
    return serial.find('&') == std::string::npos ? serial : std::string();
}

void addSetupApiPorts(std::vector<PortInfo>& ports) {
    HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        wchar_t name[256] = {};
        DWORD size = sizeof name - sizeof(wchar_t);
        DWORD type = 0;
        const LONG r = ::RegQueryValueExW(key, L"PortName", nullptr, &type,
                                          reinterpret_cast<BYTE*>(name), &size);
        ::RegCloseKey(key);
        if (r != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        PortInfo info;
        info.path = narrow(name, std::wcslen(name));
        if (comNumber(info.path) == 0) {
            continue; // a printer port (LPT1) of the same class
        }
        info.product = narrow(registryProperty(set, device, SPDRP_FRIENDLYNAME));
        info.manufacturer = narrow(registryProperty(set, device, SPDRP_MFG));
        info.driver = narrow(registryProperty(set, device, SPDRP_SERVICE));
        usbIds(narrow(registryProperty(set, device, SPDRP_HARDWAREID)), info.vendorId,
               info.productId);
        wchar_t instance[512] = {};
        if (::SetupDiGetDeviceInstanceIdW(set, &device, instance, 511, nullptr)) {
            info.serialNumber = serialNumberOf(narrow(instance, std::wcslen(instance)));
        }
        ports.push_back(info);
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

void addSerialCommPorts(std::vector<PortInfo>& ports) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                        &key) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256] = {};
        DWORD nameLength = 255;
        wchar_t data[256] = {};
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG r = ::RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type,
                                       reinterpret_cast<BYTE*>(data), &dataSize);
        if (r == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (r != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        const std::string name = narrow(data, std::wcslen(data));
        const bool known = std::any_of(ports.begin(), ports.end(), [&name](const PortInfo& port) {
            return upperCase(port.path) == upperCase(name);
        });
        if (!known && comNumber(name) != 0) {
            PortInfo info;
            info.path = upperCase(name);
            ports.push_back(info);
        }
    }
    ::RegCloseKey(key);
}

} // namespace

std::string PortInfo::describe() const {
    std::string line = path;
    if (!product.empty()) {
        line += "  " + product;
    }
    std::string details;
    const auto add = [&details](const std::string& part) {
        details += (details.empty() ? "" : ", ") + part;
    };
    if (!vendorId.empty()) {
        add("USB " + vendorId + ":" + productId);
    }
    if (!serialNumber.empty()) {
        add("serial " + serialNumber);
    }
    if (!driver.empty()) {
        add("driver " + driver);
    }
    if (!details.empty()) {
        line += (product.empty() ? "  (" : " (") + details + ")";
    }
    return line;
}

std::string PortInfo::summary() const {
    return product.empty() ? path : path + " (" + product + ")";
}

std::vector<PortInfo> discoverPorts(const DiscoveryRoots&) {
    std::vector<PortInfo> ports;
    addSetupApiPorts(ports);
    addSerialCommPorts(ports);
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        return comNumber(a.path) < comNumber(b.path);
    });
    return ports;
}

} // namespace sorbel
