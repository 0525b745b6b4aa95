// SPDX-License-Identifier: MIT
// Device names compare as the system compares them: Windows' ignore case,
// Linux's are bytes. The ids in a path follow one rule on both.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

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

// Every backend's paths and WM_DEVICECHANGE's, in any case; nothing from a
// path that does not name both ids in that form.
TEST(DevicePath, IdsOfInterfacePath)
{
    using Ids = std::optional<std::pair<uint16_t, uint16_t>>;
    const struct {
        const char* path;
        Ids ids;
    } cases[] = {
        // SetupAPI (lower case), WM_DEVICECHANGE (upper case), mixed.
        {"\\\\?\\hid#vid_1d79&pid_05c1&mi_00#7&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         Ids({0x1D79, 0x05C1})},
        {"\\\\?\\HID#VID_0738&PID_2217&Col02#8&1a2b3c&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         Ids({0x0738, 0x2217})},
        {"\\\\?\\HID#VID_1d79&PID_05C1#1", Ids({0x1D79, 0x05C1})},
        {"\\\\?\\hid#vid_1D79&pid_05c1#1", Ids({0x1D79, 0x05C1})},
        {"\\\\?\\hid#ViD_aBcD&pId_EfF0#1", Ids({0xABCD, 0xEFF0})},
        // The hidraw backend's and the virtual bus's.
        {"\\\\?\\HID#VID_046D&PID_C52B&MI_02&Col01#hidraw5", Ids({0x046D, 0xC52B})},
        {"\\\\?\\hid#vid_1d79&pid_05c1&mi_00#virtual3", Ids({0x1D79, 0x05C1})},
        {"\\\\?\\hid#vid_845e&pid_0001#0&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}", Ids({0x845E, 0x0001})},
        // Bluetooth LE names its ids otherwise.
        {"\\\\?\\HID#{00001812-0000-1000-8000-00805f9b34fb}_Dev_VID&02046d_PID&b021_REV&0007#9&3abb&0&0000#{4d1e55b2}",
         std::nullopt},
        {"\\\\?\\hid#vid_1d7g&pid_05c1#1", std::nullopt},  // not hex
        {"\\\\?\\hid#vid_1d79&pid_05", std::nullopt},      // cut short
        {"\\\\?\\hid#vid_1d79", std::nullopt},             // no product
        {"\\\\?\\hid#pid_05c1&vid_1d79#1", std::nullopt},  // product before vendor
        {"\\\\?\\hid#vid\x7f"
         "1d79&pid_05c1#1",
         std::nullopt},  // DEL is no underscore
        {"/dev/hidraw3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IdsOfInterfacePath(c.path), c.ids) << c.path;
}

}  // namespace
