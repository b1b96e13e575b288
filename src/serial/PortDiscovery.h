// PortDiscovery: the serial ports present on this machine, for the port lists of the
// command line and the configuration dialog, and for the message about an absent port.
//
//  discoverPorts(roots): the ports present, sorted; never opens a port, prints or throws
//  PortInfo::describe(): one line for a port, path first, as --list-ports prints it
//  PortInfo::summary(): the short form a message names the port with
#pragma once

#include <string>
#include <vector>

namespace sorbel {

struct DiscoveryRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
};

struct PortInfo {
    std::string path;         // "/dev/ttyUSB0"
    std::string driver;       // "ftdi_sio", "cdc_acm", "serial8250"; empty when unknown
    std::string vendorId;     // USB idVendor, "1a2b"; empty when not on USB
    std::string productId;    // USB idProduct, "3c4d"
    std::string manufacturer; // USB manufacturer text, "Acme"
    std::string product;      // USB product text, "USB Serial Adapter"
    std::string serialNumber; // USB serial number; empty when the device has none
    std::string byIdLink;     // "/dev/serial/by-id/usb-Acme_..."; empty when there is none

    // One line of text for a port, path first, the way --list-ports prints it (the same on
    // Linux and Windows): "/dev/ttyUSB0  Acme USB Serial Adapter (USB 1a2b:3c4d, serial
    // A50285BI, driver ftdi_sio, /dev/serial/by-id/usb-Acme_...)", all on one line.
    std::string describe() const;
    // The short form that a message names the port with: "/dev/ttyUSB0 (Acme USB Serial
    // Adapter)", or the path alone when nothing names it.
    std::string summary() const;
};

// Linux (PortDiscoveryLinux.cpp):
//  - Reads sysfs (<sys>/class/tty/*/device) and the links in <dev>/serial/by-id; it never
//    opens a port, never prints and never throws. A tty counts as a port when it has a device
//    behind it and its node exists under <dev>. Legacy 8250 ports (ttyS*) count only with
//    real hardware behind them: a non-zero UART type in <sys>/class/tty/ttySn/type, or,
//    where that file is missing, a device other than the platform "serial8250" placeholder
//    that the kernel registers for every possible port.
//  - The result is sorted by path, numbers compared as numbers (ttyUSB2 before ttyUSB10).
//    Each entry names the node as a program opens it (<dev>/ttyUSB0), the kernel driver, the
//    USB identity (vendor:product ids, manufacturer and product texts, serial number) when
//    the port sits on a USB device, and the /dev/serial/by-id link when there is one.
//  - Roots default to the machine's; tests point them at a fake tree in a temporary folder.
// Windows (PortDiscoveryWin32.cpp):
//  - Asks SetupAPI for the devices of the Ports class present, taking each COM port's name
//    from its device key (a printer port of the class is left out), its friendly name as
//    product, its maker text, its driver service, the USB ids of its hardware id and the
//    serial number of its instance id (a USB id, or a USB serial driver's bus id without the
//    port letter the driver appends; none when Windows made the id up). COM ports that
//    SetupAPI does not show (Wine's declared ports, drivers without an entry in the class)
//    come from HKLM\HARDWARE\DEVICEMAP\SERIALCOMM by name alone. Roots play no part; there
//    is no /dev/serial/by-id, so byIdLink stays empty.
//  - The result is sorted by COM number (COM2 before COM10); each path is the name as the
//    operator types it ("COM3"). It never opens a port, never prints and never throws.
std::vector<PortInfo> discoverPorts(const DiscoveryRoots& roots = {});

} // namespace sorbel
