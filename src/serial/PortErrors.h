// PortErrors: the second line of "Communication Port Error." when the device will not open,
// telling the operator why and what to do about it.
//
//  deviceGroup(path): the device's group, and how the running user stands with it
//  permissionReason(label, group): permission denied, and what to do
//  busyReason(label): another program holds the port
//  absentReason(label, systemText, found): the device is absent; the ports found
//  isAbsentError(errno): the open's error says the device is absent
//
// Plain functions, no state; deviceGroup() and the lookups only read the user and group
// databases and stat() the device.
#pragma once

#include "serial/PortDiscovery.h"

#include <string>
#include <vector>

namespace sorbel {

struct DeviceGroup {
    bool known = false;        // false when the device could not be examined
    unsigned gid = 0;          // the device's group
    std::string name;          // its name; empty when the group database has none
    bool processHasIt = false; // this process runs with that group
    bool userIsListed = false; // the user is a member in the group database
    std::string path;          // the device examined
    std::string owner;         // its owner's name, or number when the user has no name
    unsigned mode = 0;         // its permission bits
};

// The group of the device at path, and how the running user stands with it.
DeviceGroup deviceGroup(const std::string& path);

// Permission denied. When the device's group is one a user can join (it has a name and is
// not root's), names it and says how to join it ("sudo usermod -aG <group> $USER", then log
// out and in again); says instead that a new login is needed when the user has joined the
// group but this session started before, and that the device refuses its own group when the
// process already has it. Any other group is not named: "ask an administrator for access to
// DEV (owner root, mode 0600)".
std::string permissionReason(const std::string& label, const DeviceGroup& group);
// Another program holds the port.
std::string busyReason(const std::string& label);
// The device is absent; lists the ports found (PortInfo::summary()) or says that none were
// found.
std::string absentReason(const std::string& label, const std::string& systemText,
                         const std::vector<PortInfo>& found);
// ENOENT, ENODEV and ENXIO (a legacy port with no UART behind it).
bool isAbsentError(int error);

} // namespace sorbel
