// SPDX-License-Identifier: MIT
// Finding and opening the dongle among the present interfaces, with retries.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "DeviceFixture.h"
#include "OpenAdviceCases.h"
#include "common/RecordingObserver.h"
#include "device/HidDevice.h"
#include "device/hid/ForwardingPlatform.h"
#include "protocol/Downloader.h"
#include "sim/VirtualDongle.h"

namespace {

class SearchTest : public DeviceTest {
protected:
    // The product id of the variant the search opened: the observer hears of each open.
    int32_t OpenedProduct() const
    {
        const auto opened = observer.Connections();
        return opened.empty() ? 0 : static_cast<int32_t>(opened.back().variant->productId);
    }
    // The interface the last successful search opened, as the observer heard of it.
    OpenedInterface Opened() const
    {
        const auto opened = observer.Connections();
        return opened.empty() ? OpenedInterface{} : opened.back();
    }

    CRecordingObserver observer;
    CDownloader downloader{bus, clock, observer};
};

TEST_F(SearchTest, OpensOnlyTheMatchingInterfaceOfADongleWithSeveral)
{
    Plug({KeyboardInterface()});
    uint32_t id;
    Plug({Interface(VID_1D79, PID_05C1, {0x06, 0x01, 9, 2}, 0),       // its keyboard
          DongleInterface(1),                                         // the upgrade interface
          Interface(VID_1D79, PID_05C1, {0x01, 0xFF00, 65, 65}, 2)},  // vendor page
         &id);

    ASSERT_TRUE(downloader.OpenDevice());
    EXPECT_EQ(OpenedProduct(), PID_05C1);
    ASSERT_EQ(observer.Connections().size(), 1u);
    EXPECT_TRUE(observer.Stages().empty()) << "opening is no stage of the download";
    EXPECT_EQ(bus.OpenHandleCount(), 1u) << "every examined interface but the match is closed again";
    const OpenedInterface opened = Opened();
    EXPECT_EQ(opened.path, bus.PathsOf(id)[1]);
    EXPECT_EQ(opened.node, bus.NodeOf(bus.PathsOf(id)[1]));
    EXPECT_EQ(opened.caps.UsagePage, DONGLE_USAGE_PAGE);
    EXPECT_EQ(opened.caps.InputReportByteLength, VARIANT_05C1.reportLen);
    EXPECT_EQ(opened.variant, &VARIANT_05C1);
    ASSERT_EQ(clock.Waits().size(), 1u) << "even a present dongle is opened after one 5 ms wait";
    EXPECT_EQ(clock.Waits()[0].ms, 5u);
}

struct CapsCase {
    const char* name;
    VirtualInterfaceInfo iface;
    int32_t wantProduct;  // 0: not taken
};

class CapsTest : public SearchTest, public ::testing::WithParamInterface<CapsCase> {};

TEST_P(CapsTest, TakesAnInterfaceOnlyWhenItsVariantsCapabilityTestPasses)
{
    const CapsCase& c = GetParam();
    Plug({c.iface});
    EXPECT_EQ(downloader.OpenDevice(), c.wantProduct != 0);
    EXPECT_EQ(OpenedProduct(), c.wantProduct);
    EXPECT_EQ(bus.OpenHandleCount(), c.wantProduct != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, CapsTest,
    ::testing::Values(CapsCase{"dongle", DongleInterface(), PID_05C1},
                      CapsCase{"input_64", Interface(VID_1D79, PID_05C1, {0x01, 0x0C, 64, 65}), 0},
                      CapsCase{"page_1", Interface(VID_1D79, PID_05C1, {0x01, 0x01, 65, 65}), 0},
                      CapsCase{"usage_2", Interface(VID_1D79, PID_05C1, {0x02, 0x0C, 65, 65}), 0},
                      CapsCase{"dongle_ids_with_short_output_only", Interface(VID_1D79, PID_05C1, {0x05, 0x01, 32, 32}),
                               0},
                      CapsCase{"short_any_usage", Interface(VID_0738, PID_2217, {0x05, 0x01, 20, 32}), PID_2217},
                      CapsCase{"short_no_usage", Interface(VID_0738, PID_2217, {0, 0, 0, 32}), PID_2217},
                      CapsCase{"short_with_dongle_caps", Interface(VID_0738, PID_2217, {0x01, 0x0C, 65, 65}), 0},
                      CapsCase{"short_output_33", Interface(VID_0738, PID_2217, {0x01, 0x0C, 32, 33}), 0},
                      CapsCase{"vendor_mismatch", Interface(VID_1D79, PID_2217, {0x01, 0x0C, 65, 32}), 0},
                      CapsCase{"product_mismatch", Interface(VID_0738, PID_05C1, {0x01, 0x0C, 65, 32}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTest, PrefersTheLongVariantWhenBothArePresent)
{
    Plug({ShortInterface()});  // listed first
    Plug({DongleInterface()});
    ASSERT_TRUE(downloader.OpenDevice());
    EXPECT_EQ(OpenedProduct(), PID_05C1);
    EXPECT_EQ(Opened().variant->vendorId, VID_1D79);
}

TEST_F(SearchTest, PassesOverAnInterfaceThatCannotBeOpened)
{
    uint32_t id;
    Plug({DongleInterface(0, EBUSY), DongleInterface(1)}, &id);
    ASSERT_TRUE(downloader.OpenDevice());
    EXPECT_EQ(Opened().path, bus.PathsOf(id)[1]);
    EXPECT_EQ(clock.Waits().size(), 1u);
}

// A dongle that is there but will not open says why; other devices that
// refuse (a keyboard held by the desktop) are not the dongle's reason.
TEST_F(SearchTest, AFailedSearchKeepsWhyTheDongleWouldNotOpen)
{
    for (const OpenAdviceCase& c : OpenAdviceCases()) {
        SCOPED_TRACE(c.error);
        uint32_t keyboard, dongle;
        Plug({Interface(0x046D, 0xC31C, {6, 1, 9, 2}, 0, EACCES)}, &keyboard);
        Plug({DongleInterface(0, c.error)}, &dongle);
        EXPECT_FALSE(downloader.OpenDevice());
        const auto& failure = downloader.LastOpenFailure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->path, bus.PathsOf(dongle)[0]);
        EXPECT_EQ(KindOf(*failure), c.kind);
        const std::string text = DescribeOpenFailure(*failure);
        EXPECT_NE(text.find(bus.NodeOf(bus.PathsOf(dongle)[0])), std::string::npos) << text;
        for (const std::string& s : c.says)
            EXPECT_NE(text.find(s), std::string::npos) << text;
        bus.Unplug(dongle);
        bus.Unplug(keyboard);
    }
    // Only a dongle that failed counts: the next search starts clean.
    Plug({Interface(0x046D, 0xC31C, {6, 1, 9, 2}, 0, EACCES)});
    EXPECT_FALSE(downloader.OpenDevice());
    EXPECT_FALSE(downloader.LastOpenFailure().has_value());
}

TEST_F(SearchTest, FindsADonglePluggedInWhileTheRetriesRun)
{
    Plug({KeyboardInterface()});
    clock.SetOnDelay([this](uint64_t nowMs) {
        if (nowMs == 4 * OPEN_PASS_DELAY_MS)
            Plug({DongleInterface()});
    });
    ASSERT_TRUE(downloader.OpenDevice());
    EXPECT_EQ(OpenedProduct(), PID_05C1);
    EXPECT_EQ(clock.Waits().size(), 4u) << "found in the pass that follows the plug-in, no later";
}

TEST_F(SearchTest, TwentyOneFailedPassesLeaveTheVariantAsItWas)
{
    for (const DeviceVariant* before : {&VARIANT_05C1, &VARIANT_2217}) {
        SCOPED_TRACE(before->productId);
        // The search opens the variant first, so a failed search has one to keep.
        Plug({before == &VARIANT_2217 ? ShortInterface() : DongleInterface()});
        // A device of its own, whose variant the test can see; the downloader's search is the same walk.
        CHidDevice device(bus);
        ASSERT_TRUE(device.OpenMatching(*before, bus.ListInterfaces()));
        device.Close();
        bus.UnplugAll();
        observer.Clear();
        clock.ClearWaits();
        Plug({KeyboardInterface(), DongleInterface(1, EBUSY)});
        const size_t linesBefore = DebugLines().size();

        EXPECT_FALSE(downloader.OpenDevice());
        EXPECT_TRUE(observer.Connections().empty()) << "a failed search reports no connection";
        EXPECT_EQ(bus.OpenHandleCount(), 0u);

        const auto waits = clock.Waits();
        ASSERT_EQ(waits.size(), OPEN_PASSES);
        for (size_t i = 0; i < waits.size(); ++i)
            EXPECT_EQ(waits[i].ms, OPEN_PASS_DELAY_MS) << "wait " << i;

        // Every one of the 42 walks ends past the last interface.
        const auto lines = DebugLines();
        ASSERT_EQ(lines.size() - linesBefore, 2 * OPEN_PASSES);
        for (size_t i = linesBefore; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], DBG_NO_INTERFACE);

        for (const DeviceVariant& v : DEVICE_VARIANTS)
            EXPECT_FALSE(device.OpenMatching(v, bus.ListInterfaces()));
        EXPECT_EQ(&device.Variant(), before);
        EXPECT_FALSE(device.IsOpen());
        bus.UnplugAll();
    }
}

TEST_F(SearchTest, AnUnreadableListEndsTheWalkThere)
{
    Plug({KeyboardInterface(), KeyboardInterface(), DongleInterface()});
    bus.FailListing(true);
    EXPECT_FALSE(downloader.OpenDevice());
    const auto lines = DebugLines();
    ASSERT_EQ(lines.size(), 2 * OPEN_PASSES);
    for (const auto& line : lines)
        EXPECT_EQ(line, DBG_NO_DEVICE_LIST);

    bus.FailListing(false);
    EXPECT_TRUE(downloader.OpenDevice());
}

// One scan a pass, and other people's devices are never opened: a failed
// search among 20 foreign interfaces (one of them a look-alike on another
// variant's ids) costs 21 scans and no open.
TEST_F(SearchTest, AFailedSearchScansOnceAPassAndOpensNoForeignInterface)
{
    for (int i = 0; i < 19; ++i)
        Plug({Interface(0x046D, static_cast<uint16_t>(0xC000 + i), {6, 1, 9, 2})});
    Plug({Interface(0x1234, 0x5678, {DONGLE_USAGE, DONGLE_USAGE_PAGE, 65, 65})});
    const size_t scansBefore = bus.ListCount(), opensBefore = bus.OpenCount();

    EXPECT_FALSE(downloader.OpenDevice());
    EXPECT_EQ(bus.ListCount() - scansBefore, OPEN_PASSES);
    EXPECT_EQ(bus.OpenCount() - opensBefore, 0u);
    // The walks still end where they always did: 42 "past the last interface" lines.
    EXPECT_EQ(DebugLines().size(), 2 * OPEN_PASSES);

    // With the dongle among them, only the dongle is opened.
    Plug({DongleInterface()});
    const size_t opens = bus.OpenCount();
    ASSERT_TRUE(downloader.OpenDevice());
    EXPECT_EQ(bus.OpenCount() - opens, 1u);
}

TEST_F(SearchTest, AQueryThatFailsNeverMatchesOnThePreviousInterfacesData)
{
    // A platform whose attribute or capability query fails for chosen paths.
    class CFailingQueries : public CForwardingPlatform {
    public:
        CFailingQueries(CVirtualHidBus& bus) : CForwardingPlatform(bus) {}
        HidHandle Open(const std::string& path, HidOpenError& error) override
        {
            const HidHandle h = m_inner.Open(path, error);
            m_paths[h] = path;
            return h;
        }
        bool GetAttributes(HidHandle h, HidAttributes& a) override
        {
            return failAttributes.count(m_paths[h]) ? false : m_inner.GetAttributes(h, a);
        }
        bool GetCaps(HidHandle h, HidCaps& c) override
        {
            return failCaps.count(m_paths[h]) ? false : m_inner.GetCaps(h, c);
        }

        std::set<std::string> failAttributes, failCaps;

    private:
        std::map<HidHandle, std::string> m_paths;
    };

    // Right ids with wrong caps, then right caps whose attributes cannot be read.
    uint32_t a;
    Plug({Interface(VID_1D79, PID_05C1, {0x01, 0x0C, 64, 65}, 0), DongleInterface(1)}, &a);
    // Right caps under other ids, then right ids whose caps cannot be read.
    uint32_t b;
    Plug({Interface(0x1234, 0x5678, {0x01, 0x0C, 65, 65}, 0), DongleInterface(2)}, &b);

    CFailingQueries platform(bus);
    platform.failAttributes.insert(bus.PathsOf(a)[1]);
    platform.failCaps.insert(bus.PathsOf(b)[1]);
    CHidDevice dev(platform);
    EXPECT_FALSE(dev.OpenMatching(VARIANT_05C1, platform.ListInterfaces()));
    EXPECT_FALSE(dev.IsOpen());

    // The same interfaces answer once their queries work.
    platform.failAttributes.clear();
    EXPECT_TRUE(dev.OpenMatching(VARIANT_05C1, platform.ListInterfaces()));
    EXPECT_STREQ(dev.Path(), bus.PathsOf(a)[1].c_str());
    dev.Close();
}

TEST_F(SearchTest, ALongPathNeverOverrunsThePathBuffer)
{
    const std::string head = "\\\\?\\hid#vid_1d79&pid_05c1&mi_00#";
    for (size_t length : {259u, 260u, 261u, 300u, 4096u}) {
        SCOPED_TRACE(length);
        const std::string path = head + std::string(length - head.size(), 'x');
        uint32_t id;
        Plug({DongleInterface(0, 0, path)}, &id);

        // The buffer as OpenDeviceInterface sees it, with guard bytes after it.
        char buffer[DEVICE_PATH_CAPACITY + 32];
        std::memset(buffer, 0x5A, sizeof buffer);
        HidOpenError error;
        const HidHandle h = OpenDeviceInterface(bus, bus.ListInterfaces(), 0, VARIANT_05C1, buffer, error);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        bus.Close(h);
        const size_t kept = std::min(length, DEVICE_PATH_CAPACITY - 1);
        EXPECT_EQ(std::strlen(buffer), kept);
        EXPECT_EQ(std::string(buffer), path.substr(0, kept));
        for (size_t i = DEVICE_PATH_CAPACITY; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 0x5A) << "byte " << i << " past the buffer was written";

        // And the search still opens the interface behind the long path.
        ASSERT_TRUE(downloader.OpenDevice());
        EXPECT_EQ(Opened().path.size(), kept);
        downloader.Close();
        bus.Unplug(id);
    }
}

// The port and serial go into results and records: they must be the opened
// interface's, never a neighbour's, and never a previous open's.
TEST_F(SearchTest, TheOpenedInterfaceCarriesItsListedPortAndSerial)
{
    auto keyboard = KeyboardInterface();
    keyboard.port = "usb-0000:00:14.0-1";
    keyboard.serial = "KBD1";
    Plug({keyboard});
    auto vendorPage = Interface(VID_1D79, PID_05C1, {0x01, 0xFF00, 65, 65}, 0);
    auto dongle = DongleInterface(1);
    for (auto* i : {&vendorPage, &dongle}) {
        i->port = "usb-0000:00:14.0-1.3";
        i->serial = "SN\x9Bm";  // a raw 8-bit CSI, which the bus sanitises as a real backend does
    }
    Plug({vendorPage, dongle});

    ASSERT_TRUE(downloader.OpenDevice());
    EXPECT_EQ(Opened().port, "usb-0000:00:14.0-1.3");
    EXPECT_EQ(Opened().serial, "SN\xEF\xBF\xBDm") << "the open handle's serial, as the list has it";

    // The device itself forgets them when a search fails.
    CHidDevice device(bus);
    ASSERT_TRUE(device.OpenMatching(VARIANT_05C1, bus.ListInterfaces()));
    EXPECT_EQ(device.Port(), "usb-0000:00:14.0-1.3");
    EXPECT_EQ(device.Serial(), "SN\xEF\xBF\xBDm");
    device.Close();
    downloader.Close();
    bus.UnplugAll();
    EXPECT_FALSE(device.OpenMatching(VARIANT_05C1, bus.ListInterfaces()));
    EXPECT_EQ(device.Port(), "");
    EXPECT_EQ(device.Serial(), "");
}

TEST(VirtualBus, SimulatedDonglesShowAPortAndAFixedSerial)
{
    EXPECT_EQ(VirtualPortOf("virtual3"), "virtual-3");
    EXPECT_EQ(VirtualPortOf("virtual"), "virtual-virtual");
    EXPECT_EQ(VirtualPortOf("sim2"), "virtual-sim2");

    CVirtualHidBus bus;
    const auto a = PlugDongle(bus);
    const auto b = PlugDongle(bus, DongleVariant::Gamepad2217);
    HidInterfaceList list = bus.ListInterfaces();
    ASSERT_EQ(list.interfaces.size(), 2u);
    EXPECT_EQ(list.interfaces[0].port, "virtual-1");
    EXPECT_EQ(list.interfaces[1].port, "virtual-2");
    EXPECT_EQ(list.interfaces[0].serial, a->Serial());
    EXPECT_EQ(list.interfaces[1].serial, b->Serial());
    EXPECT_NE(a->Serial(), b->Serial());
    EXPECT_FALSE(a->Serial().empty());

    // Plugged again into a fixed port, a dongle keeps its port and serial under a new bus id.
    bus.Unplug(a->BusId());
    a->SetPort("usb-0000:00:14.0-4");
    a->AttachTo(bus, bus.Plug(a));
    list = bus.ListInterfaces();
    ASSERT_EQ(list.interfaces.size(), 2u);
    EXPECT_EQ(bus.NodeOf(list.interfaces[1].path), "virtual3");
    EXPECT_EQ(list.interfaces[1].port, "usb-0000:00:14.0-4");
    EXPECT_EQ(list.interfaces[1].serial, a->Serial());
}

TEST_F(SearchTest, OpeningAgainClosesTheDeviceStillOpen)
{
    // Keeps the handles the search opens.
    class CKeepsHandles : public CForwardingPlatform {
    public:
        using CForwardingPlatform::CForwardingPlatform;
        HidHandle Open(const std::string& path, HidOpenError& error) override
        {
            const HidHandle h = m_inner.Open(path, error);
            opened.push_back(h);
            return h;
        }
        std::vector<HidHandle> opened;
    } platform(bus);
    CDownloader own(platform, clock, observer);
    Plug({DongleInterface()});
    ASSERT_TRUE(own.OpenDevice());
    ASSERT_TRUE(own.OpenDevice());
    ASSERT_EQ(platform.opened.size(), 2u);
    const HidHandle first = platform.opened[0];
    EXPECT_NE(platform.opened[1], first);
    EXPECT_EQ(bus.OpenHandleCount(), 1u);
    HidAttributes stale;
    EXPECT_FALSE(bus.GetAttributes(first, stale)) << "the first handle is closed for good";
}

// The device owns its handle: one that goes while open closes it, and a closed one closes nothing twice.
TEST_F(SearchTest, ADeviceClosesItsHandleWhenItGoes)
{
    Plug({DongleInterface()});
    {
        CHidDevice device(bus);
        ASSERT_TRUE(device.OpenMatching(VARIANT_05C1, bus.ListInterfaces()));
        EXPECT_EQ(bus.OpenHandleCount(), 1u);
    }
    EXPECT_EQ(bus.OpenHandleCount(), 0u);
    {
        CDownloader own(bus, clock, observer);
        ASSERT_TRUE(own.OpenDevice());
        EXPECT_EQ(bus.OpenHandleCount(), 1u);
    }
    EXPECT_EQ(bus.OpenHandleCount(), 0u) << "a downloader that goes takes its device's handle along";
}

}  // namespace
