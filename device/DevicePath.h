// SPDX-License-Identifier: MIT
// Whether two names of a device interface (a path, a node, a port) are the
// same. Windows' are case-insensitive: SetupAPI lists "\\?\hid#vid_1d79&..."
// while WM_DEVICECHANGE names the same interface "\\?\HID#VID_1D79&...".
// Linux's are bytes. One file per platform, but for the ids of a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

bool SameDevicePath(const std::string& a, const std::string& b);

// An order for sets and maps keyed by such names.
struct DevicePathLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Vendor and product named in an interface path: "VID_" and four hex digits,
// then "PID_" and four, in any case ("\\?\hid#vid_1d79&pid_05c1&mi_00#...",
// "\\?\HID#VID_1D79&PID_05C1&MI_00#hidraw3"). The same rule on every
// platform; nullopt for a path that does not name them so (Bluetooth LE's
// "VID&02046d_PID&b021", a product before its vendor, a digit that is not hex).
std::optional<std::pair<uint16_t, uint16_t>> IdsOfInterfacePath(std::string_view path);
