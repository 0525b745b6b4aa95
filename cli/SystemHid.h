// SPDX-License-Identifier: MIT
// The operating system's own HID platform, for the commands that reach real
// dongles: hidraw on Linux, SetupAPI and hid.dll on Windows. One file per platform.
#pragma once

#include <memory>

#include "device/hid/HidPlatform.h"

std::unique_ptr<IHidPlatform> CreateSystemHidPlatform();
