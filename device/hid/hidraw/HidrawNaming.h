// SPDX-License-Identifier: MIT
// Pure helpers of the hidraw backend: identity text from udev, interface
// paths, and the placement of a read report. No udev or kernel headers here,
// so all of it is testable without a device.
//
// Path scheme, one interface per top-level collection as the Windows HID stack
// shows them:
//   \\?\HID#VID_1D79&PID_05C1&MI_00#hidraw3           node with one collection
//   \\?\HID#VID_046D&PID_C52B&MI_02&Col01#hidraw5      first of several collections
// VID/PID in upper-case hex from the hid parent's HID_ID; MI_xx the USB
// interface number (00 when the device has no USB interface, e.g. uhid or
// Bluetooth); &ColNN counts collections from 01 and appears only when the node
// has several; the part after '#' is the hidraw node's name. The same text is
// produced at enumeration, arrival and removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct HidIdentity {
    uint16_t BusType = 0;
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
};

// "0003:00001D79:000005C1" (the HID_ID property of the hid parent) -> ids.
std::optional<HidIdentity> ParseHidId(std::string_view text);

// "hidraw12" -> 12.
std::optional<uint32_t> ParseHidrawNumber(std::string_view sysname);

// The USB interface's bInterfaceNumber attribute ("01", hex) -> 1; 0 when absent or unreadable.
uint8_t ParseInterfaceNumber(const char* bInterfaceNumber);

struct HidrawNodeName {
    HidIdentity identity;
    uint8_t interfaceNumber = 0;
    std::string sysname;  // "hidraw3"
};

// Path of collection `collection` (0-based) of a node with `collectionCount`
// top-level collections.
std::string MakeInterfacePath(const HidrawNodeName& node, size_t collection, size_t collectionCount);

// The whole way from what udev gives (HID_ID text, the USB interface number
// attribute or null, the node's sysname) to the path; nullopt when HID_ID or
// the sysname cannot be read.
std::optional<std::string> InterfacePathFromUdev(const char* hidId, const char* bInterfaceNumber, const char* sysname,
                                                 size_t collection, size_t collectionCount);

// The physical USB port of a node, in the kernel's form for a USB device's
// location, "usb-" controller "-" port chain ("usb-0000:00:14.0-1.3"): the
// same before and after a re-plug into that port, whichever node it gets.
// From udev's ID_PATH of the node ("pci-0000:00:14.0-usb-0:1.3:1.0"); empty
// when it names no USB port.
std::string PortFromIdPath(std::string_view idPath);
// From the USB device's devpath attribute ("1.3") and the name of the host
// controller its root hub hangs on ("0000:00:14.0"); empty when either is missing.
std::string PortFromUsbDevpath(std::string_view controller, std::string_view devpath);
// From the HID device's HID_PHYS as the kernel writes it for USB HID
// ("usb-0000:00:14.0-1.3/input0"); empty for other buses (Bluetooth gives the
// adapter's address, shared by all its devices).
std::string PortFromPhys(std::string_view phys);
// ID_PATH when it names the port (udevd may not run, e.g. in a container),
// otherwise the USB device's devpath, otherwise HID_PHYS (a device made
// through uhid has no USB parent, only the location its maker gave it); any
// argument may be null.
std::string PortFromUdev(const char* idPath, const char* controller, const char* devpath, const char* hidPhys);

struct ParsedInterfacePath {
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
    size_t collection = 0;  // 0-based
    std::string sysname;
};

// Inverse of MakeInterfacePath, case-insensitive; nullopt for a path this
// backend did not make.
std::optional<ParsedInterfacePath> ParseInterfacePath(std::string_view path);

// Places one report as read from a hidraw node into the caller's buffer in the
// layout callers expect: byte 0 the report id, then the payload, zero-filled to
// `outLen`. A node without numbered reports delivers the payload alone, which
// was read to `raw` with room for outLen - 1 bytes; a numbered one delivers
// the id first and was read with room for outLen. When `acceptIds` is not
// empty, a report whose id is not in it belongs to another collection of the
// node: returns false and leaves `out` untouched.
bool PlaceInputReport(const uint8_t* raw, size_t rawLen, bool numbered, std::span<const uint8_t> acceptIds,
                      uint8_t* out, size_t outLen);
