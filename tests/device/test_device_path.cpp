// SPDX-License-Identifier: MIT
// Device names compare as the system compares them: Windows' ignore case,
// Linux's are bytes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ThisSystem.h"
#include "device/DevicePath.h"

namespace {

TEST(DevicePath, SameAsTheSystemSays)
{
    const struct {
        const char* a;
        const char* b;
        bool sameOnWindows;
        bool sameOnLinux;
    } cases[] = {
        // SetupAPI's listing and WM_DEVICECHANGE's name for one interface.
        {"\\\\?\\hid#vid_1d79&pid_05c1#7&2f8a5c1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         "\\\\?\\HID#VID_1D79&PID_05C1#7&2F8A5C1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true, false},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(3)", "pciroot(0)#pci(1400)#usbroot(0)#usb(1)#usb(3)", true, false},
        {"/dev/hidraw3", "/dev/hidraw3", true, true},
        {"/dev/hidraw3", "/dev/hidraw30", false, false},
        {"\\\\?\\hid#vid_1d79&pid_05c1#a", "\\\\?\\hid#vid_1d79&pid_05c1#b", false, false},
        {"", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const bool want = TESTS_RUN_ON_WINDOWS ? c.sameOnWindows : c.sameOnLinux;
        EXPECT_EQ(SameDevicePath(c.a, c.b), want);
        EXPECT_EQ(SameDevicePath(c.b, c.a), want);
        // The order keeps equal names in one place and tells different ones apart.
        const std::set<std::string, DevicePathLess> both{c.a, c.b};
        EXPECT_EQ(both.size(), want ? 1u : 2u);
    }
}

}  // namespace
