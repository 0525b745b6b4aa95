// SPDX-License-Identifier: MIT
// The hidraw backend against this machine's kernel. Machines without HID
// devices (like the build machines) see only the empty list and the refusals;
// the end-to-end suite drives it through a real uhid device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/TestDescriptors.h"
#include "device/DebugLog.h"
#include "device/DevicePath.h"
#include "device/HidDevice.h"
#include "device/hid/hidraw/HidrawNaming.h"
#include "device/hid/hidraw/HidrawPlatform.h"
#include "sim/ReportDescriptors.h"

namespace {

TEST(HidrawPlatform, ListsPathsItCanParseWithTheIdsTheyName)
{
    CHidrawPlatform platform;
    const HidInterfaceList list = platform.ListInterfaces();
    ASSERT_TRUE(list.available) << "error " << list.error;
    for (const HidInterfaceInfo& i : list.interfaces) {
        const auto parsed = ParseInterfacePath(i.path);
        ASSERT_TRUE(parsed.has_value()) << i.path;
        EXPECT_EQ(IdsOfInterfacePath(i.path), std::pair(i.vendorId, i.productId)) << i.path;
    }
}

TEST(HidrawPlatform, RefusesWhatItCannotOpenAndHandlesItNeverGave)
{
    CHidrawPlatform platform;
    for (const char* path : {"", "/dev/null", "\\\\?\\HID#VID_1D79&PID_05C1&MI_00#hidraw4095",
                             "\\\\?\\hid#vid_1d79&pid_05c1&mi_00#virtual1"}) {
        HidOpenError error;
        EXPECT_EQ(platform.Open(path, error), INVALID_HANDLE_VALUE) << path;
        EXPECT_NE(error.code, 0) << path << ": a refusal carries its reason";
    }

    const HidHandle never = 12345;
    HidAttributes a;
    HidCaps c;
    uint8_t report[65] = {};
    EXPECT_FALSE(platform.GetAttributes(never, a));
    EXPECT_FALSE(platform.GetCaps(never, c));
    EXPECT_FALSE(platform.Write(never, report, sizeof report));
    EXPECT_EQ(platform.Read(never, report, sizeof report, -1), HidRead::Failed);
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

// Whether thread `tid` of this process sleeps in poll(): the kernel names the
// system call a sleeping thread is in. A file that cannot be read tells
// nothing, and the caller goes on.
bool SleepsInPoll(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(f >> first))
        return true;
    return first == std::to_string(SYS_poll) || first == std::to_string(SYS_ppoll);
}

// A socket pair plays the hidraw node: one message per report, and a closed
// peer hangs up the way a removed device does.
class HidrawExchange : public ::testing::Test {
protected:
    HidHandle AdoptNode(const std::vector<uint8_t>& descriptor, size_t collection = 0)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            return INVALID_HANDLE_VALUE;
        m_device.Reset(fds[1]);
        return platform.Adopt(CUniqueFd(fds[0]), descriptor.data(), descriptor.size(), collection);
    }
    void DeviceSends(std::vector<uint8_t> report)
    {
        ASSERT_EQ(write(m_device.Get(), report.data(), report.size()), static_cast<ssize_t>(report.size()));
    }
    std::vector<uint8_t> DeviceReceives()
    {
        std::vector<uint8_t> buf(256);
        const ssize_t n = read(m_device.Get(), buf.data(), buf.size());
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    void Unplug() { m_device.Reset(); }

    CHidrawPlatform platform;

private:
    CUniqueFd m_device;
};

const std::vector<uint8_t> DONGLE = ReportDescriptorOf(DongleVariant::Dongle05C1);

TEST_F(HidrawExchange, UnnumberedReportsGainTheIdByteOnReadAndKeepItOnWrite)
{
    const HidHandle h = AdoptNode(DONGLE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HidCaps caps;
    ASSERT_TRUE(platform.GetCaps(h, caps));
    EXPECT_EQ(caps.UsagePage, 0x0C);
    EXPECT_EQ(caps.Usage, 0x01);
    EXPECT_EQ(caps.InputReportByteLength, 65);
    EXPECT_EQ(caps.OutputReportByteLength, 65);

    std::vector<uint8_t> payload(64);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(0xA0 + i);
    DeviceSends(payload);  // the kernel hands over the payload alone
    uint8_t report[65];
    std::memset(report, 0xEE, sizeof report);
    ASSERT_EQ(platform.Read(h, report, 65, -1), HidRead::Report);
    EXPECT_EQ(report[0], 0x00);
    EXPECT_EQ(std::vector<uint8_t>(report + 1, report + 65), payload);

    std::vector<uint8_t> out(65, 0x11);
    out[0] = 0x00;
    ASSERT_TRUE(platform.Write(h, out.data(), out.size()));
    EXPECT_EQ(DeviceReceives(), out) << "written as given, id byte first";
    platform.Close(h);
}

// A write that moves part of a report is a failed write. Sockets and pipes
// move a report this small whole or not at all, so a file whose size limit
// leaves room for 10 bytes plays the node for this one write (in a child,
// since the limit holds for the whole process).
void WriteOneReportWithRoomFor10Bytes()
{
    char name[] = "/tmp/q7-short-write-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10, 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The limit holds for the captured stderr file too, so the line is kept here.
    std::string line;
    SetPlatformDebugSink([&](std::string_view text) { line += text; });
    CHidrawPlatform platform;
    // The platform owns the file from here on; the test only looks at its size.
    const HidHandle h = platform.Adopt(CUniqueFd(fd), DONGLE.data(), DONGLE.size(), 0);
    std::vector<uint8_t> out(65, 0x11);
    out[0] = 0;
    const bool ok = static_cast<bool>(platform.Write(h, out.data(), out.size()));
    const off_t written = lseek(fd, 0, SEEK_END);
    std::_Exit(ok ? 1 : written != 10 ? 2 : line.find("write: 10 of 65 bytes") == std::string::npos ? 3 : 0);
}

TEST(HidrawWrite, APartialWriteFails)
{
    // 1: counted as written; 2: the limit did not cut the write; 3: no debug line.
    EXPECT_EXIT(WriteOneReportWithRoomFor10Bytes(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HidrawExchange, NumberedReportsKeepTheirId)
{
    const HidHandle h = AdoptNode(NUMBERED);
    HidCaps caps;
    ASSERT_TRUE(platform.GetCaps(h, caps));
    EXPECT_EQ(caps.OutputReportByteLength, 32);
    std::vector<uint8_t> in(32, 0x5A);
    in[0] = 0x01;
    DeviceSends(in);
    uint8_t report[32];
    ASSERT_EQ(platform.Read(h, report, 32, -1), HidRead::Report);
    EXPECT_EQ(std::vector<uint8_t>(report, report + 32), in);
    platform.Close(h);
}

TEST_F(HidrawExchange, AHandleReadsOnlyItsOwnCollectionsReports)
{
    const HidHandle second = AdoptNode(TWO_COLLECTIONS, 1);
    HidCaps caps;
    ASSERT_TRUE(platform.GetCaps(second, caps));
    EXPECT_EQ(caps.UsagePage, 0x0C);
    EXPECT_EQ(caps.InputReportByteLength, 5);
    DeviceSends({0x01, 0xAA, 0xBB});
    DeviceSends({0x02, 1, 2, 3, 4});
    uint8_t report[5];
    ASSERT_EQ(platform.Read(second, report, 5, -1), HidRead::Report);
    EXPECT_EQ(std::vector<uint8_t>(report, report + 5), (std::vector<uint8_t>{0x02, 1, 2, 3, 4}));
    platform.Close(second);

    const HidHandle third = AdoptNode(TWO_COLLECTIONS, 2);
    EXPECT_FALSE(platform.GetCaps(third, caps)) << "the node has no third collection";
}

TEST_F(HidrawExchange, ABlockedReadEndsOnCancelCloseAndUnplug)
{
    enum How { CANCEL, CLOSE, UNPLUG };
    for (How how : {CANCEL, CLOSE, UNPLUG}) {
        SCOPED_TRACE(how);
        const HidHandle h = AdoptNode(DONGLE);
        bool result = true;
        std::atomic<pid_t> readerTid = 0;
        std::thread reader([&] {
            readerTid = gettid();
            uint8_t report[65];
            result = platform.Read(h, report, sizeof report, -1) == HidRead::Report;
        });
        // The read must be asleep in the kernel when it is ended, not about to start.
        while (readerTid == 0 || !SleepsInPoll(readerTid))
            std::this_thread::yield();
        if (how == CANCEL)
            platform.CancelIo(h);
        else if (how == CLOSE)
            platform.Close(h);
        else
            Unplug();
        reader.join();  // a read that is never woken hangs here until the test times out
        EXPECT_FALSE(result);

        uint8_t report[65];
        if (how == CANCEL)
            DeviceSends(std::vector<uint8_t>(64, 1));  // a report waiting changes nothing
        EXPECT_EQ(platform.Read(h, report, sizeof report, -1), HidRead::Failed) << "and every later read fails";
        platform.Close(h);
        if (how != UNPLUG)
            Unplug();
    }
}

}  // namespace
