// SPDX-License-Identifier: MIT
// --device: which interfaces a name lets through, and what a run says when
// the name leads to something other than a dongle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CliPlatform.h"
#include "KeepResult.h"
#include "cli/NodeFilter.h"
#include "cli/Reporter.h"
#include "cli/UpgradeRun.h"
#include "common/Subprocess.h"
#include "device/Clock.h"
#include "device/DebugLog.h"
#include "device/DeviceFixture.h"
#include "sim/VirtualDongle.h"

namespace {

namespace fs = std::filesystem;

// Files stand in for /dev/hidraw0 (a keyboard) and /dev/hidraw3 (a dongle),
// with a by-path link to the dongle's, as udev makes them; the bus names
// its interfaces by those files.
class NodeFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetDebugSink([](std::string_view) {});
        dir = fs::canonical(MakeTempDir("q7-node-filter")).string();
        fs::create_directories(dir + "/by-path");
        for (const char* name : {"hidraw0", "hidraw3", "sda"})
            std::ofstream(dir + "/" + name).put('\n');
        fs::create_symlink("../hidraw3", dir + "/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-hidraw");

        VirtualInterfaceInfo keyboard =
            Interface(0x046D, 0xC31C, {6, 1, 9, 2}, 0, 0, "\\\\?\\hid#vid_046d&pid_c31c&mi_00#" + dir + "/hidraw0");
        keyboard.port = "usb-0000:00:14.0-1";
        keyboard.serial = "KBD1";
        VirtualInterfaceInfo dongle = DongleInterface(0, 0, "\\\\?\\hid#vid_1d79&pid_05c1&mi_00#" + dir + "/hidraw3");
        dongle.port = "usb-0000:00:14.0-1.3";
        dongle.serial = "0001A2B3";
        bus.Plug(std::make_shared<CTestDevice>(std::vector{keyboard}));
        bus.Plug(std::make_shared<CTestDevice>(std::vector{dongle}));
        simulated = PlugDongle(bus);  // the bus names it virtual3, on port virtual-3
    }
    void TearDown() override
    {
        SetDebugSink({});
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string dir;
    CVirtualHidBus bus;
    std::shared_ptr<CVirtualDongle> simulated;
};

TEST_F(NodeFilterTest, ADeviceIsNamedByItsNodeALinkItsPortOrItsSerial)
{
    struct Case {
        std::string device;
        std::vector<std::string> nodes;  // what the filter lets through
        std::string miss;                // DescribeDeviceMiss
    };
    const std::vector<Case> cases = {
        {dir + "/hidraw3", {dir + "/hidraw3"}, ""},
        {"hidraw3", {dir + "/hidraw3"}, ""},
        {dir + "/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-hidraw", {dir + "/hidraw3"}, ""},
        {"usb-0000:00:14.0-1.3", {dir + "/hidraw3"}, ""},
        {"0001A2B3", {dir + "/hidraw3"}, ""},
        {"virtual3", {"virtual3"}, ""},
        {"virtual-3", {"virtual3"}, ""},
        {simulated->Serial(), {"virtual3"}, ""},
        // Named, but no dongle: the search would not open it, and the person is told.
        {dir + "/hidraw0", {dir + "/hidraw0"}, dir + "/hidraw0 is not a dongle interface (046D:C31C)"},
        {"usb-0000:00:14.0-1", {dir + "/hidraw0"}, "usb-0000:00:14.0-1 is not a dongle interface (046D:C31C)"},
        {dir + "/sda", {}, dir + "/sda is not a dongle interface"},
        // Nothing there by that name: the caller's "no dongle" stands.
        {"usb-0000:00:14.0-1.4", {}, ""},
        {"hidraw", {}, ""},
        {"0001A2B", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        CNodeFilterPlatform filter(bus, c.device);
        std::vector<std::string> nodes;
        for (const HidInterfaceInfo& i : filter.ListInterfaces().interfaces)
            nodes.push_back(bus.NodeOf(i.path));
        EXPECT_EQ(nodes, c.nodes);
        EXPECT_EQ(DescribeDeviceMiss(filter, c.device), c.miss);
    }
}

// Windows names ports and interfaces in any case (its device notifications
// upper-case what SetupAPI lists in lower case); Linux's names are bytes.
TEST_F(NodeFilterTest, ANameInAnotherCaseIsTheSameOnlyWhereTheSystemSaysSo)
{
    const std::vector<std::string> nodes = {dir + "/hidraw3"};
    for (const std::string device : {"USB-0000:00:14.0-1.3", "HIDRAW3"}) {
        SCOPED_TRACE(device);
        CNodeFilterPlatform filter(bus, device);
        std::vector<std::string> through;
        for (const HidInterfaceInfo& i : filter.ListInterfaces().interfaces)
            through.push_back(bus.NodeOf(i.path));
        EXPECT_EQ(through, DeviceNamesIgnoreCase() ? nodes : std::vector<std::string>{});
    }
}

TEST_F(NodeFilterTest, ARunSaysWhichPortItUsedOrThatThePathIsNoDongle)
{
    struct Case {
        std::string device;
        Outcome outcome;
        std::string port, serial, message;
    };
    const std::vector<Case> cases = {
        {"virtual-3", Outcome::Pass, "virtual-3", simulated->Serial(), ""},
        {dir + "/hidraw0", Outcome::NoDongle, "", "", dir + "/hidraw0 is not a dongle interface (046D:C31C)"},
        {"usb-0000:00:14.0-1.4", Outcome::NoDongle, "", "", "no dongle is plugged in (--wait waits for one)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        CNodeFilterPlatform filter(bus, c.device);
        CVirtualClock clock;
        CKeepResult reporter;
        CUpgradeRun run(filter, clock, reporter, nullptr);
        RunOptions options;
        options.readVersionOnly = true;
        options.node = c.device;
        const RunResult result = run.Run(options);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.port, c.port);
        EXPECT_EQ(result.serial, c.serial);
        EXPECT_EQ(result.message, c.message);
    }
}

}  // namespace
