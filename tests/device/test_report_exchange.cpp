// Fixed-length report exchange: the length follows the variant opened last.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "DeviceFixture.h"
#include "device/HidDevice.h"
#include "device/Reports.h"

namespace {

class ExchangeTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        dongle = Plug({DongleInterface()});
        ASSERT_TRUE(device.OpenMatching(VID_1D79, PID_05C1));
    }
    void TearDown() override
    {
        device.Close();
        DeviceTest::TearDown();
    }

    std::shared_ptr<CTestDevice> dongle;
    CHidDevice device{bus};
};

struct LengthCase {
    int32_t productId;
    size_t length;
};

class ReportLength : public ExchangeTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReportLength, WritesAndReadsTheVariantsLength)
{
    const LengthCase c = GetParam();
    g_nProductId = c.productId;

    Report out = CMD_COMPLETE;
    out[40] = 0x77;  // beyond the short length: must not travel on the 2217
    ASSERT_TRUE(device.WriteReport(out.data()));
    const auto outputs = dongle->Outputs();
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].bytes.size(), c.length);
    EXPECT_TRUE(std::equal(outputs[0].bytes.begin(), outputs[0].bytes.end(), out.begin()));

    std::vector<uint8_t> in(REPORT_LEN_LONG);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(i + 1);
    dongle->Send(0, in);
    std::fill(std::begin(g_Report), std::end(g_Report), 0xEE);
    ASSERT_TRUE(device.ReadReport());
    EXPECT_TRUE(std::equal(g_Report, g_Report + c.length, in.begin()));
    EXPECT_TRUE(std::all_of(g_Report + c.length, std::end(g_Report), [](uint8_t b) { return b == 0xEE; }))
        << "a read fills only the variant's length";
}

INSTANTIATE_TEST_SUITE_P(Variants, ReportLength,
                         ::testing::Values(LengthCase{0, 65}, LengthCase{PID_05C1, 65}, LengthCase{PID_2217, 32}),
                         [](const auto& info) { return "product_" + std::to_string(info.param.productId); });

TEST_F(ExchangeTest, AFailedWriteIsReportedAndNotRepeated)
{
    dongle->FailWrites(true);
    EXPECT_FALSE(device.WriteReport(CMD_GET_VERSION.data()));
    EXPECT_EQ(dongle->Outputs().size(), 1u);
}

TEST_F(ExchangeTest, AReadBlockedOnTheDeviceFailsWhenItIsUnplugged)
{
    bool result = true;
    std::thread reader([&] { result = device.ReadReport(); });
    while (bus.BlockedReads() == 0)
        std::this_thread::yield();
    bus.UnplugAll();
    reader.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(device.WriteReport(CMD_GET_VERSION.data())) << "every later exchange fails too";
    EXPECT_FALSE(device.ReadReport());
}

TEST_F(ExchangeTest, StopWakesABlockedReadAndFailsWhatFollows)
{
    bool result = true;
    std::thread reader([&] { result = device.ReadReport(); });
    while (bus.BlockedReads() == 0)
        std::this_thread::yield();
    device.Stop();
    reader.join();
    EXPECT_FALSE(result);
    dongle->Send(0, std::vector<uint8_t>(65, 0x01));
    EXPECT_FALSE(device.ReadReport());
}

}  // namespace
