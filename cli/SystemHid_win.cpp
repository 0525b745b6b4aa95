// SPDX-License-Identifier: MIT
#include "cli/SystemHid.h"

#include "device/hid/win/WinHidPlatform.h"

// Each call makes a new Windows HID platform, owned by the caller.
std::unique_ptr<IHidPlatform> CreateSystemHidPlatform()
{
    return std::make_unique<CWinHidPlatform>();
}
