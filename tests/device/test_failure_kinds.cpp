// SPDX-License-Identifier: MIT
// Every failure has a kind both systems share, and the system's own code and
// words beside it: a code is never worded by the other system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DeviceFixture.h"
#include "ThisSystem.h"
#include "device/HidDevice.h"
#include "device/Reports.h"
#include "device/SystemError.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct SystemAnswer {
    int code;
    // Any one of these is the system's words (Windows' and Wine's differ).
    std::vector<std::string> words;
};

struct FailureCase {
    FailureKind kind;
    const char* described;  // DescribeError of a "read" with this kind, before the system's words
    SystemAnswer linux;
    SystemAnswer windows;
};

const std::vector<FailureCase> CASES = {
    {FailureKind::TimedOut, "read timed out", {110, {"Connection timed out"}}, {1460, {"timeout", "Timeout"}}},
    {FailureKind::Stopped, "read stopped", {125, {"Operation canceled"}}, {995, {"aborted"}}},
    {FailureKind::Gone, "read: device gone", {19, {"No such device"}}, {1167, {"not connected"}}},
    {FailureKind::Io, "read: I/O error", {5, {"Input/output error"}}, {31, {"not functioning", "General failure"}}},
    {FailureKind::NoPermission, "read: no permission", {13, {"Permission denied"}}, {5, {"Access"}}},
    {FailureKind::Busy, "read: busy", {16, {"busy"}}, {32, {"another process", "Sharing violation"}}},
    {FailureKind::NotOpen, "read: not open", {9, {"Bad file descriptor"}}, {6, {"andle"}}},
};

class FailureKinds : public DeviceTest {
protected:
    static const SystemAnswer& Here(const FailureCase& c) { return TESTS_RUN_ON_WINDOWS ? c.windows : c.linux; }
};

TEST_F(FailureKinds, EachKindHasThisSystemsCodeAndWords)
{
    for (const FailureCase& c : CASES) {
        SCOPED_TRACE(c.described);
        const SystemAnswer& here = Here(c);
        const int code = SystemCodeOf(c.kind);
        EXPECT_EQ(code, here.code);
        EXPECT_EQ(KindOfSystemCode(code), c.kind);

        const HidError error = SystemFailure(bus, "read", code);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.text, SystemCodeText(code)) << "the bus words its codes as the system does";
        EXPECT_TRUE(std::any_of(here.words.begin(), here.words.end(), [&](const std::string& w) {
            return error.text.find(w) != std::string::npos;
        })) << error.text;
        EXPECT_EQ(DescribeError(error),
                  std::string(c.described) + " (" + error.text + ", error " + std::to_string(code) + ")");
    }
}

TEST_F(FailureKinds, AFailureWithoutASystemCodeHasOnlyItsKind)
{
    EXPECT_EQ(DescribeError({"write", 0, {}, FailureKind::Stopped}), "write stopped");
    EXPECT_EQ(DescribeError({"read", 0, {}, FailureKind::Io}), "read: I/O error");
    // A code of no known kind keeps the system's words.
    const HidError other{"write", 87, "The parameter is incorrect", FailureKind::Other};
    EXPECT_EQ(DescribeError(other), "write: The parameter is incorrect (error 87)");
    EXPECT_EQ(DescribeError({}), "");
}

// The device link's own failures, and the bus's, as a run ends with them.
class DeviceFailures : public FailureKinds {
protected:
    void SetUp() override
    {
        FailureKinds::SetUp();
        dongle = Plug({DongleInterface()});
        ASSERT_TRUE(device.OpenMatching(VARIANT_05C1, bus.ListInterfaces()));
    }
    void TearDown() override
    {
        device.Close();
        FailureKinds::TearDown();
    }
    // "read stopped", without the system's words and no number at all.
    void ExpectOnly(const std::string& described)
    {
        EXPECT_EQ(DescribeError(device.LastError()), described);
        EXPECT_THAT(DescribeError(device.LastError()), Not(HasSubstr("error")));
    }
    // "read timed out (<this system's words for its timeout>, error N)".
    void ExpectSystems(FailureKind kind, const std::string& described)
    {
        const int code = SystemCodeOf(kind);
        EXPECT_EQ(device.LastError().kind, kind);
        EXPECT_EQ(DescribeError(device.LastError()),
                  described + " (" + SystemCodeText(code) + ", error " + std::to_string(code) + ")");
    }

    std::shared_ptr<CTestDevice> dongle;
    CHidDevice device{bus};
    uint8_t report[REPORT_LEN_LONG] = {};
};

TEST_F(DeviceFailures, AReplyThatNeverComesTimesOutInTheSystemsWords)
{
    device.SetReplyTimeout(1);
    EXPECT_FALSE(device.ReadReport(report));
    ExpectSystems(FailureKind::TimedOut, "read timed out");
}

TEST_F(DeviceFailures, AStopIsAStopWithoutASystemsNumber)
{
    device.Stop();
    EXPECT_FALSE(device.WriteReport(CMD_GET_VERSION.data()));
    ExpectOnly("write stopped");
    EXPECT_FALSE(device.ReadReport(report));
    ExpectOnly("read stopped");
}

TEST_F(DeviceFailures, AnUnpluggedDongleIsGoneAndAFailedWriteIsIo)
{
    dongle->FailWrites(true);
    EXPECT_FALSE(device.WriteReport(CMD_GET_VERSION.data()));
    ExpectSystems(FailureKind::Io, "write: I/O error");
    bus.UnplugAll();
    EXPECT_FALSE(device.ReadReport(report));
    ExpectSystems(FailureKind::Gone, "read: device gone");
}

}  // namespace
