#include <gtest/gtest.h>

#include "device/UpgradeState.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "protocol/Downloader.h"

namespace {

class CPlainDevice : public CVirtualHidDevice {
public:
    explicit CPlainDevice(std::vector<VirtualInterfaceInfo> ifs) : m_ifs(std::move(ifs)) {}
    std::vector<VirtualInterfaceInfo> Interfaces() const override { return m_ifs; }
    bool OnOutput(size_t, const uint8_t*, size_t) override { return true; }

private:
    std::vector<VirtualInterfaceInfo> m_ifs;
};

VirtualInterfaceInfo DongleInterface()
{
    return {{VID_1D79, PID_05C1, 0x0209}, {DONGLE_USAGE, DONGLE_USAGE_PAGE, 65, 65}, 0, false, ""};
}

}  // namespace

TEST(DeviceSearch, OpensThePresentDongle)
{
    ResetUpgradeState();
    CVirtualHidBus bus;
    CVirtualClock clock;
    bus.Plug(std::make_shared<CPlainDevice>(std::vector{DongleInterface()}));
    CDownloader downloader(bus, clock);
    EXPECT_TRUE(downloader.OpenDevice());
    EXPECT_EQ(g_nProductId, PID_05C1);
    EXPECT_NE(downloader.m_device.m_hDevice, INVALID_HANDLE_VALUE);
}
