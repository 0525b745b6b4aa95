// SPDX-License-Identifier: MIT
// Whether two names of a device interface (a path, a node, a port) are the
// same. Windows' are case-insensitive: SetupAPI lists "\\?\hid#vid_1d79&..."
// while WM_DEVICECHANGE names the same interface "\\?\HID#VID_1D79&...".
// Linux's are bytes. One file per platform.
#pragma once

#include <string>

bool SameDevicePath(const std::string& a, const std::string& b);

// An order for sets and maps keyed by such names.
struct DevicePathLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
