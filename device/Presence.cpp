// SPDX-License-Identifier: MIT
#include "device/Presence.h"

#include "device/DevicePath.h"

#include <algorithm>

bool StillPresent(IHidPlatform& platform, const std::string& path)
{
    const HidInterfaceList list = platform.ListInterfaces();
    // When the list cannot be read, the interface counts as present, so a failed run is never put
    // down to the dongle leaving on that evidence.
    if (!list.available)
        return true;
    return std::any_of(list.interfaces.begin(), list.interfaces.end(),
                       [&](const HidInterfaceInfo& i) { return SameDevicePath(i.path, path); });
}

bool LeftDuringRun(IHidPlatform& platform, const std::string& path, bool deviceError, IClock& clock)
{
    // About two seconds: the list is looked at every 100 ms.
    constexpr uint32_t LOOK_EVERY_MS = 100;
    constexpr int LATER_LOOKS = 20;
    // Without `deviceError`, one look decides. With it, look 0 plus 20 later looks, with 100 ms
    // pauses between them, give 21 looks and 2000 ms of pauses before false.
    for (int look = 0;; ++look) {
        if (!StillPresent(platform, path))
            return true;
        if (!deviceError || look == LATER_LOOKS)
            return false;
        clock.DelayMs(LOOK_EVERY_MS);
    }
}

bool FindListed(IHidPlatform& platform, const std::string& path, HidInterfaceInfo& found)
{
    // Entries with an empty path are skipped so they never match. The first match is copied out,
    // and `found` is left untouched when nothing matches.
    for (const HidInterfaceInfo& i : platform.ListInterfaces().interfaces)
        if (!i.path.empty() && SameDevicePath(i.path, path)) {
            found = i;
            return true;
        }
    return false;
}
