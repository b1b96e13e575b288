// DeviceKey: what tells whether two port names given to sorbel-cli are one device
// (DeviceKeyPosix.cpp, DeviceKeyWin32.cpp).
//
//  deviceKey(port): one text for every name of one device; "" when it cannot be examined
#pragma once

#include <string>

namespace sorbel::cli {

// The same text for two names of one device and different for two devices; "" when the name
// cannot be examined (left for the port's own open to report). POSIX: the device number of a
// character device, else the file's device and inode, so that two paths, a symbolic link or
// /dev/../dev/pts/N are found out. Windows: the COM port's name in capitals without the
// \\.\ prefix ("com5" and "\\.\COM5" are one port).
std::string deviceKey(const std::string& port);

} // namespace sorbel::cli
