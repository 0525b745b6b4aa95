// SPDX-License-Identifier: MIT
// The Windows HID backend under Wine: Wine lists only its own HID devices (the
// "Wine HID mouse" and "keyboard", VID 845E) or none, so these tests check the
// listing, the failures and the handle rules, and the rest where a device opens.
#include "device/DevicePath.h"
#include "device/hid/win/WinHidPlatform.h"

namespace {
// <windows.h> takes the name INVALID_HANDLE_VALUE for its own HANDLE.
constexpr HidHandle INVALID_HID_HANDLE = INVALID_HANDLE_VALUE;
}  // namespace

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(WinHidPlatform, ListsWinesHidInterfacesWithTheirPaths)
{
    CWinHidPlatform platform;
    const HidInterfaceList list = platform.ListInterfaces();
    ASSERT_TRUE(list.available) << platform.ErrorText(list.error);
    EXPECT_EQ(list.error, 0);
    for (const auto& i : list.interfaces) {
        SCOPED_TRACE(i.path);
        EXPECT_EQ(i.path.rfind("\\\\?\\", 0), 0u) << "not a device interface path";
        EXPECT_EQ(std::pair(i.vendorId, i.productId),
                  IdsOfInterfacePath(i.path).value_or(std::pair<uint16_t, uint16_t>()));
    }
}

// A USB device's instance id ends in its serial, or in a part Windows made up.
TEST(WinHidPlatform, SerialOfInstanceId)
{
    const struct {
        const char* id;
        const char* serial;
    } cases[] = {
        {"USB\\VID_1D79&PID_05C1\\0001A2B3", "0001A2B3"},
        {"USB\\VID_1D79&PID_05C1\\5&1F2E3D&0&3", ""},  // no serial: made up
        {"USB\\VID_1D79&PID_05C1\\SN\x1B[31m", "SN\xEF\xBF\xBD[31m"},
        {"USB\\VID_1D79&PID_05C1", ""},
        {"0001A2B3", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWinHidPlatform::SerialOfInstanceId(c.id), c.serial) << c.id;
}

// The HID class reports one byte less for a report with a nonzero id.
TEST(WinHidPlatform, WholeReportWritten)
{
    const struct {
        uint8_t id;
        size_t len, written;
        bool whole;
    } cases[] = {
        {3, 32, 32, true},  {3, 32, 31, true},  {3, 32, 30, false}, {3, 32, 33, false}, {3, 32, 0, false},
        {0, 65, 65, true},  {0, 65, 64, false}, {0, 65, 66, false}, {0, 65, 0, false},  {1, 65, 64, true},
        {0xFF, 1, 0, true}, {0, 1, 0, false},   {0, 1, 1, true},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> report(c.len, 0xAA);
        report[0] = c.id;
        EXPECT_EQ(CWinHidPlatform::WholeReportWritten(report.data(), c.len, c.written), c.whole)
            << "id " << int(c.id) << ", " << c.written << " of " << c.len;
    }
    const uint8_t none = 1;
    EXPECT_FALSE(CWinHidPlatform::WholeReportWritten(&none, 0, 0));
}

// Only ERROR_INVALID_PARAMETER for an id the device's output reports do not
// declare is a refused report id; the same code for a declared id (a wrong
// length), other codes, and unknown ids keep the code's own kind.
TEST(WinHidPlatform, WriteRefusalKind)
{
    using V = std::vector<uint8_t>;
    const struct {
        const char* name;
        int error;
        V declared;
        uint8_t id;
        FailureKind kind;
    } cases[] = {
        {"gamepad numbering output 3, Get Version's 0", ERROR_INVALID_PARAMETER, {3}, 0, FailureKind::ReportIdRefused},
        {"a dongle numbering nothing, id 3", ERROR_INVALID_PARAMETER, {0}, 3, FailureKind::ReportIdRefused},
        {"a declared id: the length was wrong", ERROR_INVALID_PARAMETER, {3}, 3, FailureKind::None},
        {"one of several declared ids", ERROR_INVALID_PARAMETER, {1, 2, 3}, 2, FailureKind::None},
        {"ids unknown", ERROR_INVALID_PARAMETER, {}, 0, FailureKind::None},
        {"another code", ERROR_GEN_FAILURE, {3}, 0, FailureKind::None},
        {"gone", ERROR_DEVICE_NOT_CONNECTED, {3}, 0, FailureKind::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWinHidPlatform::WriteRefusalKind(c.error, c.declared, c.id), c.kind) << c.name;
    // The kind reads as the code's words never could.
    EXPECT_EQ(std::string(FailureKindText(FailureKind::ReportIdRefused)), "report id refused");
    EXPECT_EQ(SystemCodeOf(FailureKind::ReportIdRefused), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(KindOfSystemCode(ERROR_INVALID_PARAMETER), FailureKind::Other) << "the bare code proves nothing";
}

TEST(WinHidPlatform, OpenOfAMissingInterfaceFailsWithTheSystemsReason)
{
    CWinHidPlatform platform;
    const std::string paths[] = {
        "\\\\?\\hid#vid_1d79&pid_05c1#0&0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
        "C:\\no\\such\\directory\\dongle",
        "",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        HidOpenError error;
        EXPECT_EQ(platform.Open(path, error), INVALID_HID_HANDLE);
        EXPECT_NE(error.code, 0);
        EXPECT_EQ(error.node, path);
        const std::string text = platform.ErrorText(error.code);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.rfind("Windows error", 0), std::string::npos) << "FormatMessageW had no text: " << text;
    }
    // Not UTF-8, or with a NUL inside: no path at all.
    for (const std::string& path : {std::string("\\\\?\\hid#\xff\xfe"), std::string("\\\\?\\hid#a\0b", 11)}) {
        HidOpenError error;
        EXPECT_EQ(platform.Open(path, error), INVALID_HID_HANDLE);
        EXPECT_EQ(error.code, ERROR_INVALID_NAME);
    }
}

TEST(WinHidPlatform, ErrorTextIsTheSystemsOneLine)
{
    CWinHidPlatform platform;
    const int codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_OPERATION_ABORTED,
                         ERROR_TIMEOUT};
    std::vector<std::string> texts;
    for (const int code : codes) {
        const std::string text = platform.ErrorText(code);
        SCOPED_TRACE(code);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.rfind("Windows error", 0), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.back(), '.') << text;
        for (const auto& other : texts)
            EXPECT_NE(text, other);
        texts.push_back(text);
    }
    // No message for it: the number, still in words.
    EXPECT_EQ(platform.ErrorText(static_cast<int>(0xDEADBEEFu)), "Windows error 3735928559");
}

// A handle that was never opened, or is closed, is refused by every call, and
// cancelling or closing it does nothing.
TEST(WinHidPlatform, UnknownHandlesAreRefused)
{
    CWinHidPlatform platform;
    const HidHandle handles[] = {NULL_HANDLE, INVALID_HID_HANDLE, 1, 12345};
    for (const HidHandle h : handles) {
        SCOPED_TRACE(h);
        platform.CancelIo(h);
        platform.Close(h);
        uint8_t report[65] = {0x00, 0x01};
        EXPECT_EQ(platform.Write(h, report, sizeof report).error, ERROR_INVALID_HANDLE);
        const HidReadResult read = platform.Read(h, report, sizeof report, 0);
        EXPECT_EQ(read.kind, HidRead::Failed);
        EXPECT_EQ(read.error, ERROR_INVALID_HANDLE);
        HidAttributes attributes;
        HidCaps caps;
        std::string text;
        EXPECT_FALSE(platform.GetAttributes(h, attributes));
        EXPECT_FALSE(platform.GetCaps(h, caps));
        EXPECT_FALSE(platform.GetSerial(h, text));
        EXPECT_FALSE(platform.GetPhysical(h, text));
    }
}

TEST(WinHidPlatform, MonitorHasNoFdAndSeesNoChangeWhenNothingChanged)
{
    CWinHidPlatform platform;
    const auto monitor = platform.CreateMonitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->Fd(), -1);
    EXPECT_TRUE(monitor->TakeNotifications().empty());
}

HidInterfaceList Listed(std::initializer_list<const char*> paths)
{
    HidInterfaceList list;
    list.available = true;
    for (const char* p : paths) {
        HidInterfaceInfo info;
        info.path = p;
        list.interfaces.push_back(info);
    }
    return list;
}

std::vector<std::string> Notes(const std::vector<HidNotification>& notes)
{
    std::vector<std::string> out;
    for (const auto& n : notes)
        out.push_back((n.kind == HidNotification::Kind::Arrival ? "+" : "-") + n.path);
    return out;
}

// Each scan's list, and what TakeNotifications() makes of it; the first list
// is the one at creation.
TEST(WinHidPlatform, RescanMonitorReportsWhatChangedSinceTheLastList)
{
    HidInterfaceList unreadable;
    unreadable.error = ERROR_ACCESS_DENIED;
    const std::vector<std::pair<HidInterfaceList, std::vector<std::string>>> scans = {
        {Listed({"a", "b"}), {}},
        {Listed({"a", "b"}), {}},
        {Listed({"b", "a", "c"}), {"+c"}},
        {Listed({"c"}), {"-a", "-b"}},
        {unreadable, {}},                  // not a removal of everything
        {Listed({"c", "", "d"}), {"+d"}},  // a listed interface without a path is no arrival
        {Listed({"e"}), {"-c", "-d", "+e"}},
        {Listed({}), {"-e"}},
    };
    size_t next = 0;
    const auto monitor = CWinHidPlatform::CreateRescanMonitor([&] { return scans.at(next++).first; });
    for (size_t i = 1; i < scans.size(); ++i)
        EXPECT_EQ(Notes(monitor->TakeNotifications()), scans[i].second) << "scan " << i;
    EXPECT_EQ(next, scans.size());
}

// Opens the first listed interface that lets itself be opened; Wine's own
// devices usually do. The tests that need one skip without.
HidHandle OpenAnyInterface(CWinHidPlatform& platform, HidInterfaceInfo& opened)
{
    for (const auto& i : platform.ListInterfaces().interfaces) {
        HidOpenError error;
        const HidHandle h = platform.Open(i.path, error);
        if (h != INVALID_HID_HANDLE) {
            opened = i;
            return h;
        }
    }
    return INVALID_HID_HANDLE;
}

TEST(WinHidPlatform, AnOpenInterfaceAnswersAndItsHandleDiesWithClose)
{
    CWinHidPlatform platform;
    HidInterfaceInfo info;
    const HidHandle h = OpenAnyInterface(platform, info);
    if (h == INVALID_HID_HANDLE)
        GTEST_SKIP() << "no HID interface here opens";
    SCOPED_TRACE(info.path);
    EXPECT_EQ(platform.NodeOf(info.path), info.path);

    HidAttributes attributes;
    ASSERT_TRUE(platform.GetAttributes(h, attributes));
    if (info.vendorId != 0 || info.productId != 0) {
        EXPECT_EQ(std::pair(attributes.VendorID, attributes.ProductID), std::pair(info.vendorId, info.productId));
    }
    HidCaps caps;
    EXPECT_TRUE(platform.GetCaps(h, caps));
    std::string phys = "left as it was";
    if (platform.GetPhysical(h, phys)) {
        EXPECT_EQ(phys.rfind(SIMULATED_PHYS_PREFIX, 0), std::string::npos);
    }

    // Nobody moves Wine's mouse or keyboard here: a short wait ends without a report.
    std::vector<uint8_t> report(std::max<size_t>(caps.InputReportByteLength, 1), 0xEE);
    const HidReadResult read = platform.Read(h, report.data(), report.size(), 50);
    EXPECT_EQ(read.kind, HidRead::TimedOut);
    EXPECT_EQ(read.error, ERROR_TIMEOUT);

    // A second handle on the same interface gets an id of its own.
    HidOpenError error;
    const HidHandle second = platform.Open(info.path, error);
    ASSERT_NE(second, INVALID_HID_HANDLE) << platform.ErrorText(error.code);
    EXPECT_NE(second, h);

    platform.Close(h);
    EXPECT_FALSE(platform.GetAttributes(h, attributes));
    EXPECT_EQ(platform.Read(h, report.data(), report.size(), 0).error, ERROR_INVALID_HANDLE);
    EXPECT_TRUE(platform.GetAttributes(second, attributes)) << "closing one handle closed the other";
    platform.Close(second);
}

// CancelIo from another thread ends a read that waits without limit, whether
// it comes before the read starts waiting or during the wait; later reads and
// writes fail at once.
TEST(WinHidPlatform, CancelIoEndsAWaitingReadAndEveryLaterOne)
{
    CWinHidPlatform platform;
    HidInterfaceInfo info;
    const HidHandle h = OpenAnyInterface(platform, info);
    if (h == INVALID_HID_HANDLE)
        GTEST_SKIP() << "no HID interface here opens";
    HidCaps caps;
    platform.GetCaps(h, caps);
    std::vector<uint8_t> report(std::max<size_t>(caps.InputReportByteLength, 1));

    HidReadResult read;
    std::thread reader([&] { read = platform.Read(h, report.data(), report.size(), -1); });
    platform.CancelIo(h);
    reader.join();
    EXPECT_EQ(read.kind, HidRead::Failed);
    EXPECT_EQ(read.error, ERROR_OPERATION_ABORTED);

    const HidReadResult later = platform.Read(h, report.data(), report.size(), -1);
    EXPECT_EQ(later.kind, HidRead::Failed);
    EXPECT_EQ(later.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(platform.Write(h, report.data(), report.size()).error, ERROR_OPERATION_ABORTED);
    platform.Close(h);
}

// A write that the other end never takes fails after its deadline, cancelled
// and waited for, instead of holding the run for ever. A named pipe that is
// never read stands in for a dongle that stops taking reports: its writes
// stay pending once its small buffer is full, as the HID class's do.
TEST(WinHidPlatform, AWriteThatIsNeverTakenTimesOut)
{
    const std::wstring name = L"\\\\.\\pipe\\q7-stalled-write-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    CWinHidPlatform platform;
    HidOpenError error;
    std::string path(name.begin(), name.end());
    const HidHandle h = platform.Open(path, error);
    ASSERT_NE(h, INVALID_HID_HANDLE) << platform.ErrorText(error.code);

    std::vector<uint8_t> report(65, 0x5A);
    HidResult result;
    int written = 0;
    // A few reports fill the buffer; 64 writes are far more than it holds.
    while (written < 64 && (result = platform.Write(h, report.data(), report.size())))
        ++written;
    EXPECT_LT(written, 64) << "the pipe took every report";
    EXPECT_EQ(result.error, ERROR_TIMEOUT) << platform.ErrorText(result.error);
    // The cancelled write let go of the handle: the next one waits its own deadline again.
    EXPECT_EQ(platform.Write(h, report.data(), report.size()).error, ERROR_TIMEOUT);
    platform.Close(h);
    CloseHandle(server);
}

}  // namespace
