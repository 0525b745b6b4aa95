// SPDX-License-Identifier: MIT
#include "device/DevicePath.h"

// Linux names are bytes: they are equal only when every byte matches, case included.
bool SameDevicePath(const std::string& a, const std::string& b)
{
    return a == b;
}

bool DevicePathLess::operator()(const std::string& a, const std::string& b) const
{
    return a < b;
}
