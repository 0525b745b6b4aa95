// SPDX-License-Identifier: MIT
#include "cli/SystemHid.h"

#include "device/hid/hidraw/HidrawPlatform.h"

const char SYSTEM_HID_NAME[] = "hidraw";

std::unique_ptr<IHidPlatform> CreateSystemHidPlatform()
{
    return std::make_unique<CHidrawPlatform>();
}
