// SPDX-License-Identifier: MIT
// Identity and path text of the hidraw backend, and the placement of read reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "device/hid/hidraw/HidrawNaming.h"

namespace {

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

TEST(HidrawNaming, ParsesTheHidIdProperty)
{
    struct Case {
        const char* text;
        std::optional<HidIdentity> want;
    } cases[] = {
        {"0003:00001D79:000005C1", HidIdentity{0x0003, 0x1D79, 0x05C1}},
        {"0003:00000738:00002217", HidIdentity{0x0003, 0x0738, 0x2217}},
        {"0005:0000045e:000002fd", HidIdentity{0x0005, 0x045E, 0x02FD}},  // Bluetooth, lower case
        {"", std::nullopt},
        {"0003:00001D79", std::nullopt},
        {"0003:00001D79:000005C1:7", std::nullopt},
        {"0003::000005C1", std::nullopt},
        {"0003:00011D79:000005C1", std::nullopt},  // beyond 16 bits
        {"0003:00001D7G:000005C1", std::nullopt},
        {"0003:00001D79:000005C1 ", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = ParseHidId(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
        if (got) {
            EXPECT_EQ(got->BusType, c.want->BusType) << c.text;
            EXPECT_EQ(got->VendorID, c.want->VendorID) << c.text;
            EXPECT_EQ(got->ProductID, c.want->ProductID) << c.text;
        }
    }
}

TEST(HidrawNaming, ParsesNodeAndInterfaceNumbers)
{
    EXPECT_EQ(ParseHidrawNumber("hidraw0"), 0u);
    EXPECT_EQ(ParseHidrawNumber("hidraw12"), 12u);
    EXPECT_EQ(ParseHidrawNumber("hidraw"), std::nullopt);
    EXPECT_EQ(ParseHidrawNumber("hidraw1a"), std::nullopt);
    EXPECT_EQ(ParseHidrawNumber("hiddev0"), std::nullopt);

    EXPECT_EQ(ParseInterfaceNumber("00"), 0);
    EXPECT_EQ(ParseInterfaceNumber("02"), 2);
    EXPECT_EQ(ParseInterfaceNumber("0a\n"), 10);  // sysfs values end in a line feed
    EXPECT_EQ(ParseInterfaceNumber(nullptr), 0);
    EXPECT_EQ(ParseInterfaceNumber("zz"), 0);
}

TEST(HidrawNaming, PathsFromUdevPropertiesAndBack)
{
    struct Case {
        const char* hidId;
        const char* ifNumber;  // null: no USB interface parent (uhid, Bluetooth)
        const char* sysname;
        size_t collection, count;
        const char* want;
    } cases[] = {
        {"0003:00001D79:000005C1", "00", "hidraw3", 0, 1, "\\\\?\\HID#VID_1D79&PID_05C1&MI_00#hidraw3"},
        {"0003:00001D79:000005C1", nullptr, "hidraw0", 0, 1, "\\\\?\\HID#VID_1D79&PID_05C1&MI_00#hidraw0"},
        {"0003:00000738:00002217", "01\n", "hidraw11", 0, 1, "\\\\?\\HID#VID_0738&PID_2217&MI_01#hidraw11"},
        {"0003:0000046d:0000c52b", "02", "hidraw5", 1, 3, "\\\\?\\HID#VID_046D&PID_C52B&MI_02&Col02#hidraw5"},
        {"0003:0000046d:0000c52b", "02", "hidraw5", 0, 3, "\\\\?\\HID#VID_046D&PID_C52B&MI_02&Col01#hidraw5"},
    };
    for (const Case& c : cases) {
        const auto path = InterfacePathFromUdev(c.hidId, c.ifNumber, c.sysname, c.collection, c.count);
        ASSERT_TRUE(path.has_value()) << c.want;
        EXPECT_EQ(*path, c.want);

        // Open() finds the node and collection again, also from an upper-cased copy.
        for (const std::string& text : {*path, Upper(*path)}) {
            const auto parsed = ParseInterfacePath(text);
            ASSERT_TRUE(parsed.has_value()) << text;
            EXPECT_EQ(parsed->sysname, c.sysname) << text;
            EXPECT_EQ(parsed->collection, c.collection) << text;
            EXPECT_EQ(parsed->VendorID, ParseHidId(c.hidId)->VendorID) << text;
            EXPECT_EQ(parsed->ProductID, ParseHidId(c.hidId)->ProductID) << text;
        }
    }
    // The device monitoring recognises the dongle by this text in the upper-cased path.
    const auto dongle = InterfacePathFromUdev("0003:00001d79:000005c1", nullptr, "hidraw7", 0, 1);
    ASSERT_TRUE(dongle);
    EXPECT_NE(Upper(*dongle).find("\\\\?\\HID#VID_1D79&PID_05C1"), std::string::npos);

    EXPECT_EQ(InterfacePathFromUdev(nullptr, "00", "hidraw3", 0, 1), std::nullopt);
    EXPECT_EQ(InterfacePathFromUdev("garbage", "00", "hidraw3", 0, 1), std::nullopt);
    EXPECT_EQ(InterfacePathFromUdev("0003:00001D79:000005C1", "00", "card0", 0, 1), std::nullopt);
}

TEST(HidrawNaming, RejectsPathsItDidNotMake)
{
    for (const char* path : {
             "",
             "/dev/hidraw0",
             "\\\\?\\hid#vid_1d79&pid_05c1&mi_00#virtual1",
             "\\\\?\\HID#VID_1D79&PID_05C1&MI_00#hidraw",
             "\\\\?\\HID#VID_1D79&PID_05C1&MI_00#hidraw3/../../etc",
             "\\\\?\\HID#VID_1D79&PID_05C1&MI_00&Col00#hidraw3",
             "\\\\?\\HID#VID_1D79&PID_05C1&MI_00&Col#hidraw3",
             "\\\\?\\HID#VID_1D7&PID_05C1&MI_00#hidraw3",
             "\\\\?\\HID#VID_1D79&PID_05C1#hidraw3",
         })
        EXPECT_EQ(ParseInterfacePath(path), std::nullopt) << path;
}

// The port names the socket, so it must come out the same whichever of udev's
// sources gave it, and never name a port when the text is not a USB location.
TEST(HidrawNaming, PortFromUdevPropertiesTheUsbDevpathOrThePhysicalLocation)
{
    struct Case {
        const char* idPath;      // the node's ID_PATH; null when udevd gave none
        const char* controller;  // the root hub's parent; null: no USB parent
        const char* devpath;     // the USB device's devpath attribute
        const char* phys;        // the HID device's HID_PHYS
        const char* want;
    } cases[] = {
        {"pci-0000:00:14.0-usb-0:1.3:1.0", "0000:00:14.0", "1.3", "usb-0000:00:14.0-1.3/input0",
         "usb-0000:00:14.0-1.3"},
        {"pci-0000:00:14.0-usb-0:1:1.2", nullptr, nullptr, nullptr, "usb-0000:00:14.0-1"},
        {"pci-0000:00:14.0-usb-0:2.4.1:1.0", nullptr, nullptr, nullptr, "usb-0000:00:14.0-2.4.1"},  // two hubs
        {"pci-0000:00:14.0-usb-0:1.3", nullptr, nullptr, nullptr, "usb-0000:00:14.0-1.3"},  // the USB device's own
        {"platform-xhci-hcd.0.auto-usb-0:1:1.0", nullptr, nullptr, nullptr, "usb-xhci-hcd.0.auto-1"},
        {"platform-fd500000.pcie-pci-0000:01:00.0-usb-0:1.2:1.0", nullptr, nullptr, nullptr, "usb-0000:01:00.0-1.2"},
        {"acpi-PNP0D10:00-usb-0:3:1.0", nullptr, nullptr, nullptr, "usb-PNP0D10:00-3"},
        // No udevd (a container): the kernel's own names.
        {nullptr, "0000:00:14.0", "1.3", nullptr, "usb-0000:00:14.0-1.3"},
        {nullptr, "0000:00:14.0", "1.3\n", nullptr, "usb-0000:00:14.0-1.3"},
        // ID_PATH that names no USB port falls back to the devpath.
        {"pci-0000:00:1f.3", "0000:00:14.0", "2", nullptr, "usb-0000:00:14.0-2"},
        {"pci-0000:00:14.0-usb-0:", "0000:00:14.0", "4", nullptr, "usb-0000:00:14.0-4"},
        {"pci-0000:00:14.0-usb-0:1..3:1.0", "0000:00:14.0", "5", nullptr, "usb-0000:00:14.0-5"},
        {"usb-0:1.3:1.0", "0000:00:14.0", "6", nullptr, "usb-0000:00:14.0-6"},  // no controller named
        // No USB parent (uhid): the location its maker gave, in the kernel's USB form only.
        {nullptr, nullptr, nullptr, "usb-0000:00:14.0-3/input0", "usb-0000:00:14.0-3"},
        {nullptr, nullptr, nullptr, "usb-0000:00:14.0-3", "usb-0000:00:14.0-3"},
        {nullptr, "0000:00:14.0", "1.x", "usb-0000:00:14.0-7/input1", "usb-0000:00:14.0-7"},
        {nullptr, nullptr, nullptr, "00:1a:7d:da:71:13", ""},  // Bluetooth: the adapter's address
        {nullptr, nullptr, nullptr, "q7-dongle-sim/virtual1", ""},
        // A uhid device writes its location freely: nothing of it reaches a screen as a command.
        {nullptr, nullptr, nullptr, "usb-\x1b]0;owned\x07\xE2\x80\xAE-3/input0",
         "usb-\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBD-3"},
        {nullptr, nullptr, nullptr, "usb-/input0", ""},
        {nullptr, nullptr, nullptr, "usb-0000:00:14.0-/input0", ""},
        {nullptr, nullptr, nullptr, nullptr, ""},
        {"", nullptr, nullptr, "", ""},
        {nullptr, "0000:00:14.0", "", nullptr, ""},
        {nullptr, "", "1.3", nullptr, ""},
    };
    for (const Case& c : cases) {
        const auto text = [](const char* s) { return s ? s : "(null)"; };
        EXPECT_EQ(PortFromUdev(c.idPath, c.controller, c.devpath, c.phys), c.want)
            << text(c.idPath) << " / " << text(c.controller) << " / " << text(c.devpath) << " / " << text(c.phys);
    }
}

TEST(HidrawNaming, ReadReportsAlwaysStartWithTheReportId)
{
    std::array<uint8_t, 65> out;
    std::vector<uint8_t> payload(64);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(0x40 + i);

    // No numbered reports: 64 payload bytes become id 0 + payload, 65 in all.
    out.fill(0xEE);
    ASSERT_TRUE(PlaceInputReport(payload.data(), 64, false, {}, out.data(), 65));
    EXPECT_EQ(out[0], 0x00);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 1));

    // A short report is zero-filled to the length asked for.
    out.fill(0xEE);
    ASSERT_TRUE(PlaceInputReport(payload.data(), 10, false, {}, out.data(), 65));
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[10], payload[9]);
    EXPECT_TRUE(std::all_of(out.begin() + 11, out.end(), [](uint8_t b) { return b == 0; }));

    // Numbered reports keep their id byte; nothing beyond the length is touched.
    std::vector<uint8_t> numbered = {0x03, 'V', 'e', 'r', 1, 2, 3, 4};
    out.fill(0xEE);
    ASSERT_TRUE(PlaceInputReport(numbered.data(), numbered.size(), true, {}, out.data(), 32));
    EXPECT_TRUE(std::equal(numbered.begin(), numbered.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 8, out.begin() + 32, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(out.begin() + 32, out.end(), [](uint8_t b) { return b == 0xEE; }));

    // On a node with several collections a handle takes only its collection's ids.
    const std::array<uint8_t, 2> ids = {0x01, 0x02};
    out.fill(0xEE);
    EXPECT_FALSE(PlaceInputReport(numbered.data(), numbered.size(), true, ids, out.data(), 32));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    numbered[0] = 0x02;
    EXPECT_TRUE(PlaceInputReport(numbered.data(), numbered.size(), true, ids, out.data(), 32));
    EXPECT_EQ(out[0], 0x02);

    EXPECT_FALSE(PlaceInputReport(payload.data(), 64, false, {}, out.data(), 0));
}

}  // namespace
