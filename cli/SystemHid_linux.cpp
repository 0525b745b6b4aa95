// SPDX-License-Identifier: MIT
#include "cli/SystemHid.h"

#include "device/hid/hidraw/HidrawPlatform.h"

// Each call makes a new hidraw platform, owned by the caller.
std::unique_ptr<IHidPlatform> CreateSystemHidPlatform()
{
    return std::make_unique<CHidrawPlatform>();
}
