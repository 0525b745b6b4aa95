// SPDX-License-Identifier: MIT
// Fixed-length report exchange: the length follows the variant opened last.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
        ASSERT_TRUE(device.OpenMatching(VARIANT_05C1, bus.ListInterfaces()));
    }
    void TearDown() override
    {
        device.Close();
        DeviceTest::TearDown();
    }

    std::shared_ptr<CTestDevice> dongle;
    CHidDevice device{bus};
    uint8_t report[REPORT_LEN_LONG] = {};
};

struct LengthCase {
    const char* name;
    const DeviceVariant* variant;  // the interface plugged and opened
    size_t length;
};

class ReportLength : public DeviceTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReportLength, WritesAndReadsTheLengthOfTheVariantOpened)
{
    const LengthCase& c = GetParam();
    auto dongle = Plug({c.variant == &VARIANT_2217 ? ShortInterface() : DongleInterface()});
    CHidDevice device(bus);
    ASSERT_TRUE(device.OpenMatching(*c.variant, bus.ListInterfaces()));
    EXPECT_EQ(&device.Variant(), c.variant);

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
    uint8_t report[REPORT_LEN_LONG];
    std::fill(std::begin(report), std::end(report), 0xEE);
    ASSERT_TRUE(device.ReadReport(report));
    EXPECT_TRUE(std::equal(report, report + c.length, in.begin()));
    EXPECT_TRUE(std::all_of(report + c.length, std::end(report), [](uint8_t b) { return b == 0xEE; }))
        << "a read fills only the variant's length";
    device.Close();
}

INSTANTIATE_TEST_SUITE_P(Variants, ReportLength,
                         ::testing::Values(LengthCase{"Dongle", &VARIANT_05C1, 65},
                                           LengthCase{"Gamepad", &VARIANT_2217, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, TheVariantIsTheDonglesBeforeAnyOpenAndAFailedOpenKeepsIt)
{
    CHidDevice device(bus);
    EXPECT_EQ(&device.Variant(), &VARIANT_05C1);
    Plug({ShortInterface()});
    ASSERT_TRUE(device.OpenMatching(VARIANT_2217, bus.ListInterfaces()));
    device.Close();
    EXPECT_FALSE(device.OpenMatching(VARIANT_05C1, bus.ListInterfaces())) << "no 05C1 on the bus";
    EXPECT_EQ(&device.Variant(), &VARIANT_2217);
}

TEST_F(ExchangeTest, AFailedWriteIsReportedAndNotRepeated)
{
    dongle->FailWrites(true);
    EXPECT_FALSE(device.WriteReport(CMD_GET_VERSION.data()));
    EXPECT_EQ(dongle->Outputs().size(), 1u);
    EXPECT_EQ(device.LastError().call, "write");
    EXPECT_EQ(device.LastError().kind, FailureKind::Io);
    EXPECT_EQ(device.LastError().code, SystemCodeOf(FailureKind::Io));

    // A call that works clears it: a later failure is never blamed on an old one.
    dongle->FailWrites(false);
    EXPECT_TRUE(device.WriteReport(CMD_GET_VERSION.data()));
    EXPECT_TRUE(device.LastError().Empty());
}

// Waits until a read blocks on the bus, for a limited time: a read that never
// blocks fails the test instead of hanging it.
bool ReadBlocks(const CVirtualHidBus& bus)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bus.BlockedReads() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bus.BlockedReads() > 0;
}

TEST_F(ExchangeTest, AReadBlockedOnTheDeviceFailsWhenItIsUnplugged)
{
    bool result = true;
    std::thread reader([&] { result = device.ReadReport(report); });
    const bool blocked = ReadBlocks(bus);
    bus.UnplugAll();
    reader.join();
    ASSERT_TRUE(blocked) << "the read never waited";
    EXPECT_FALSE(result);
    EXPECT_EQ(device.LastError().call, "read");
    EXPECT_EQ(device.LastError().kind, FailureKind::Gone);
    EXPECT_FALSE(device.WriteReport(CMD_GET_VERSION.data())) << "every later exchange fails too";
    EXPECT_EQ(device.LastError().call, "write");
    EXPECT_FALSE(device.ReadReport(report));
}

// On a bus that waits on the run's clock, a reply timeout passes in virtual
// time: a silent device costs the clock the timeout, and no real wait.
TEST_F(ExchangeTest, OnAClockedBusAReplyTimeoutPassesOnTheClock)
{
    bus.SetReadClock(&clock);
    device.SetReplyTimeout(60'000);
    const uint64_t before = clock.NowMs();
    // A report already there is read without a wait.
    dongle->Send(0, std::vector<uint8_t>(65, 0x01));
    EXPECT_TRUE(device.ReadReport(report));
    EXPECT_EQ(report[1], 0x01);
    EXPECT_EQ(clock.NowMs(), before);

    EXPECT_FALSE(device.ReadReport(report));
    EXPECT_TRUE(device.TimedOut());
    EXPECT_EQ(device.LastError().kind, FailureKind::TimedOut);
    EXPECT_EQ(clock.NowMs() - before, 60'000u);
    bus.SetReadClock(nullptr);
}

TEST_F(ExchangeTest, StopWakesABlockedReadAndFailsWhatFollows)
{
    bool result = true;
    std::thread reader([&] { result = device.ReadReport(report); });
    const bool blocked = ReadBlocks(bus);
    device.Stop();
    reader.join();
    ASSERT_TRUE(blocked) << "the read never waited";
    EXPECT_FALSE(result);
    EXPECT_EQ(device.LastError().kind, FailureKind::Stopped);
    dongle->Send(0, std::vector<uint8_t>(65, 0x01));
    EXPECT_FALSE(device.ReadReport(report));
}

}  // namespace
