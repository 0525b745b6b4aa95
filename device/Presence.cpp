// SPDX-License-Identifier: MIT
#include "device/Presence.h"

#include "device/DevicePath.h"

#include <algorithm>
#include <chrono>
#include <thread>

bool StillPresent(IHidPlatform& platform, const std::string& path)
{
    const HidInterfaceList list = platform.ListInterfaces();
    if (!list.available)
        return true;
    return std::any_of(list.interfaces.begin(), list.interfaces.end(),
                       [&](const HidInterfaceInfo& i) { return SameDevicePath(i.path, path); });
}

bool LeftDuringRun(IHidPlatform& platform, const std::string& path, bool deviceError)
{
    constexpr auto LIST_LAG = std::chrono::seconds(2);
    constexpr auto LOOK_EVERY = std::chrono::milliseconds(100);
    const auto until = std::chrono::steady_clock::now() + (deviceError ? LIST_LAG : std::chrono::seconds(0));
    for (;;) {
        if (!StillPresent(platform, path))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(LOOK_EVERY);
    }
}

bool FindListed(IHidPlatform& platform, const std::string& path, HidInterfaceInfo& found)
{
    for (const HidInterfaceInfo& i : platform.ListInterfaces().interfaces)
        if (!i.path.empty() && SameDevicePath(i.path, path)) {
            found = i;
            return true;
        }
    return false;
}
