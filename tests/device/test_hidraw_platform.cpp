// The hidraw backend against this machine's kernel. Machines without HID
// devices (like the build machines) see only the empty list and the refusals;
// the end-to-end suite drives it through a real uhid device.
#include <gtest/gtest.h>

#include <poll.h>

#include "device/hid/hidraw/HidrawNaming.h"
#include "device/hid/hidraw/HidrawPlatform.h"

namespace {

TEST(HidrawPlatform, ListsPathsItCanParseAndEndsTheList)
{
    CHidrawPlatform platform;
    std::string path;
    uint32_t position = 0;
    HidListResult result;
    while ((result = platform.InterfacePath(position, path)) == HidListResult::Ok) {
        EXPECT_TRUE(ParseInterfacePath(path).has_value()) << path;
        ASSERT_LT(++position, 10'000u);
    }
    EXPECT_EQ(result, HidListResult::NoInterface) << "after " << position << " interfaces";
}

TEST(HidrawPlatform, RefusesWhatItCannotOpenAndHandlesItNeverGave)
{
    CHidrawPlatform platform;
    for (const char* path : {"", "/dev/null", "\\\\?\\HID#VID_1D79&PID_05C1&MI_00#hidraw4095",
                             "\\\\?\\hid#vid_1d79&pid_05c1&mi_00#virtual1"})
        EXPECT_EQ(platform.Open(path), INVALID_HANDLE_VALUE) << path;

    const HidHandle never = 12345;
    HidAttributes a;
    HidCaps c;
    uint8_t report[65] = {};
    EXPECT_FALSE(platform.GetAttributes(never, a));
    EXPECT_FALSE(platform.GetCaps(never, c));
    EXPECT_FALSE(platform.Write(never, report, sizeof report));
    EXPECT_FALSE(platform.Read(never, report, sizeof report));
    platform.CancelIo(never);
    platform.Close(never);
}

TEST(HidrawPlatform, TheMonitorGivesAWatchableDescriptor)
{
    CHidrawPlatform platform;
    auto monitor = platform.CreateMonitor();
    ASSERT_TRUE(monitor);
    if (monitor->Fd() < 0)
        GTEST_SKIP() << "no netlink uevent socket here";
    pollfd p{monitor->Fd(), POLLIN, 0};
    ASSERT_GE(poll(&p, 1, 0), 0);
    EXPECT_FALSE(p.revents & POLLNVAL) << "the descriptor is open";
    // Nothing is plugged while the test runs; a stray event would still be a well-formed path.
    for (const HidNotification& n : monitor->TakeNotifications())
        EXPECT_TRUE(ParseInterfacePath(n.path).has_value()) << n.path;
}

}  // namespace
