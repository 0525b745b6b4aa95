// SPDX-License-Identifier: MIT
#include "device/HidDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/DebugLog.h"
#include "device/Variants.h"

HidHandle OpenDeviceInterface(IHidPlatform& platform, const HidInterfaceList& list, uint32_t position,
                              const DeviceVariant& wanted, char* pathBuffer, HidOpenError& error)
{
    // Cleared first, so a NULL_HANDLE or a skipped interface never carries the previous attempt's
    // error.
    error = {};
    if (!list.available) {
        DebugOutput(DBG_NO_DEVICE_LIST);
        return NULL_HANDLE;
    }
    // Running past the list's end is how a walk by position ends: NULL_HANDLE stops OpenMatching's
    // loop.
    if (position >= list.interfaces.size()) {
        DebugOutput(DBG_NO_INTERFACE);
        return NULL_HANDLE;
    }
    const HidInterfaceInfo& entry = list.interfaces[position];
    if (entry.path.empty()) {
        DebugOutput(DBG_NO_PATH);
        return NULL_HANDLE;
    }
    if (pathBuffer) {
        // Never overrun the fixed buffer: a longer path is cut short.
        const size_t n = std::min(entry.path.size(), DEVICE_PATH_CAPACITY - 1);
        std::memcpy(pathBuffer, entry.path.data(), n);
        // n is at most DEVICE_PATH_CAPACITY - 1, so a 300-character path keeps its first 259 and
        // the terminator still fits.
        pathBuffer[n] = '\0';
    }
    // The path is copied before this test, so Path() names a skipped interface too. The ids tested
    // here are the listed ones, not yet the device's own answer.
    if (entry.vendorId != wanted.vendorId || entry.productId != wanted.productId)
        return INVALID_HANDLE_VALUE;
    return platform.Open(entry.path, error);
}

bool IsDongleIds(uint16_t vendorId, uint16_t productId)
{
    for (const DeviceVariant& v : DEVICE_VARIANTS)
        if (vendorId == v.vendorId && productId == v.productId)
            return true;
    return false;
}

std::vector<HidInterfaceInfo> DongleInterfaces(const HidInterfaceList& list)
{
    std::vector<HidInterfaceInfo> out;
    // Interfaces without a path are left out, since OpenDeviceInterface cannot open them.
    for (const HidInterfaceInfo& i : list.interfaces)
        if (!i.path.empty() && IsDongleIds(i.vendorId, i.productId))
            out.push_back(i);
    return out;
}

std::string VariantText(uint16_t vendorId, uint16_t productId)
{
    char buf[16];
    // Each id is padded to four upper-case hex digits, 0x1D79 and 0x05C1 giving "1D79:05C1", which
    // fits the buffer with room to spare.
    std::snprintf(buf, sizeof buf, "%04X:%04X", vendorId, productId);
    return buf;
}

HidError SystemFailure(IHidPlatform& platform, const char* call, int code)
{
    // Code 0 means no system error, so the platform is not asked for words.
    return {call, code, code ? platform.ErrorText(code) : std::string(), KindOfSystemCode(code)};
}

std::string DescribeError(const HidError& error)
{
    if (error.Empty())
        return {};
    std::string text = error.call;
    const std::string kind = FailureKindText(error.kind);
    if (kind.empty()) {
        // A kind of its own: the system's words say it.
        if (!error.text.empty())
            text += (text.empty() ? "" : ": ") + error.text;
        if (error.code != 0)
            text += " (error " + std::to_string(error.code) + ")";
        return text;
    }
    // "read timed out", "write stopped"; "write: device gone".
    const bool verb = error.kind == FailureKind::TimedOut || error.kind == FailureKind::Stopped;
    // With call "read" and TimedOut this gives "read timed out", with a gone device "write: device
    // gone", and with an empty call the kind alone.
    text += (text.empty() ? "" : verb ? " " : ": ") + kind;
    std::string system = error.text;
    // The system's words and code are joined, as in "No such device, error 19", and then
    // bracketed.
    if (error.code != 0)
        system += (system.empty() ? "" : ", ") + std::string("error ") + std::to_string(error.code);
    if (!system.empty())
        text += " (" + system + ")";
    return text;
}

CHidDevice::CHidDevice(IHidPlatform& platform) : m_platform(platform) {}

CHidDevice::~CHidDevice()
{
    Close();
}

bool CHidDevice::IsOpen() const
{
    // A single load, so both tests see the same handle while Stop or Close may change it from
    // another thread.
    const HidHandle h = m_hDevice;
    return h != INVALID_HANDLE_VALUE && h != NULL_HANDLE;
}

OpenedInterface CHidDevice::Describe()
{
    OpenedInterface opened{.path = m_szDevicePath,
                           .node = m_platform.NodeOf(m_szDevicePath),
                           .port = m_port,
                           .serial = {},
                           .variant = m_pVariant,
                           .caps = m_Caps};
    // The serial is only asked of an open handle, and a failed query leaves it empty rather than
    // half filled.
    if (IsOpen() && !m_platform.GetSerial(m_hDevice, opened.serial))
        opened.serial.clear();
    return opened;
}

bool CHidDevice::IsSimulated()
{
    std::string phys;
    return m_platform.GetPhysical(m_hDevice, phys) && phys.starts_with(SIMULATED_PHYS_PREFIX);
}

bool CHidDevice::Examine(const DeviceVariant& variant)
{
    // A query that fails must not let the previous interface's data decide.
    m_Attributes = {};
    m_Caps = {};
    if (!m_platform.GetAttributes(m_hDevice, m_Attributes))
        return false;
    if (!m_platform.GetCaps(m_hDevice, m_Caps))
        return false;
    // Ids are tested after both queries, so Attributes() and Caps() hold the device's answer even
    // for a rejected interface.
    if (m_Attributes.VendorID != variant.vendorId || m_Attributes.ProductID != variant.productId)
        return false;
    switch (variant.capsTest) {
    case CapsTest::OutputLengthOnly: return m_Caps.OutputReportByteLength == variant.reportLen;
    case CapsTest::UsageAndInputLength:
        return m_Caps.Usage == DONGLE_USAGE && m_Caps.UsagePage == DONGLE_USAGE_PAGE &&
               m_Caps.InputReportByteLength == variant.reportLen;
    }
    // Reached only for a capsTest outside the two handled values.
    return false;
}

bool CHidDevice::Track(const char* call, int error)
{
    if (error == 0) {
        m_lastError = {};
        return true;
    }
    m_lastError = SystemFailure(m_platform, call, error);
    return false;
}

bool CHidDevice::Fail(const char* call, FailureKind kind)
{
    m_lastError = {call, 0, {}, kind};
    return false;
}

bool CHidDevice::OpenMatching(const DeviceVariant& variant, const HidInterfaceList& list)
{
    // Reset first, so a timeout from the previous open does not carry over, and port and serial
    // stay empty when nothing matches.
    m_bTimedOut = false;
    m_hDevice = INVALID_HANDLE_VALUE;
    m_port.clear();
    m_serial.clear();
    // An unreadable list is recorded as the failure of "list interfaces". OpenDeviceInterface then
    // returns NULL_HANDLE, and the loop does not run.
    if (!list.available)
        Track("list interfaces", list.error);
    uint32_t position = 0;
    HidOpenError error;
    m_hDevice = OpenDeviceInterface(m_platform, list, position, variant, m_szDevicePath, error);
    // INVALID_HANDLE_VALUE with code 0 is an interface of other ids: the walk moves on without
    // recording anything.
    while (m_hDevice != NULL_HANDLE) {
        // Checked at every step, so a Stop during a long walk closes whatever was just opened and
        // ends the search.
        if (m_bStopped) {
            Close();
            return false;
        }
        if (m_hDevice != INVALID_HANDLE_VALUE) {
            if (Examine(variant)) {
                m_pVariant = &variant;
                // position is still the index of the interface just examined, so its port and
                // serial are the ones kept.
                m_port = list.interfaces[position].port;
                m_serial = list.interfaces[position].serial;
                return true;
            }
            // A rejected interface is closed before the next is tried, and Close sets the handle
            // back to invalid.
            Close();
        } else if (error.code != 0) {
            // Kept so that a failed search can say why this one would not open.
            m_openFailure = OpenFailure{m_szDevicePath, error, m_platform.ErrorText(error.code)};
            Track("open", error.code);
        }
        m_hDevice = OpenDeviceInterface(m_platform, list, ++position, variant, m_szDevicePath, error);
    }
    // The loop ends on NULL_HANDLE, which is replaced by the value Close leaves.
    m_hDevice = INVALID_HANDLE_VALUE;
    return false;
}

bool CHidDevice::WriteReport(const uint8_t* report)
{
    // A stop is reported before a timeout, so shutdown is named as the cause.
    if (m_bStopped)
        return Fail("write", FailureKind::Stopped);
    if (m_bTimedOut)
        return false;  // the timed-out read stays the cause
    // The length comes from m_pVariant, which is VARIANT_05C1 before any open, so `report` must
    // hold that many bytes.
    const HidResult result = m_platform.Write(m_hDevice, report, m_pVariant->reportLen);
    if (Track("write", result.error))
        return true;
    // A kind the platform gives, such as a gone device, replaces the one derived from the code.
    if (result.kind != FailureKind::None)
        m_lastError.kind = result.kind;
    return false;
}

bool CHidDevice::ReadReport(uint8_t* report)
{
    if (m_bStopped)
        return Fail("read", FailureKind::Stopped);
    if (m_bTimedOut)
        return false;
    // 0 becomes -1, which waits for as long as the device stays. Larger values are capped, so
    // 4,000,000,000 ms becomes 2,147,483,647 instead of turning negative.
    const int timeout = m_replyTimeoutMs ? static_cast<int>(std::min<uint32_t>(m_replyTimeoutMs, INT32_MAX)) : -1;
    const HidReadResult result = m_platform.Read(m_hDevice, report, m_pVariant->reportLen, timeout);
    // Once true, every later write and read returns at the checks above until OpenMatching clears
    // it.
    m_bTimedOut = result == HidRead::TimedOut;
    if (result == HidRead::Report)
        return Track("read", 0);
    // A failure with no system code gets a kind of its own making.
    if (result.error == 0)
        return Fail("read", m_bTimedOut ? FailureKind::TimedOut : FailureKind::Io);
    Track("read", result.error);
    if (m_bTimedOut)
        m_lastError.kind = FailureKind::TimedOut;  // whatever the system calls its timeout
    return false;
}

void CHidDevice::Close()
{
    // The exchange hands the handle to one caller only, so Close followed by the destructor, or
    // two racing Close calls, close it once.
    const HidHandle h = m_hDevice.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE && h != NULL_HANDLE)
        m_platform.Close(h);
}

void CHidDevice::Stop()
{
    // The flag comes first: a handle stored after this load is seen by the
    // worker's next check of the flag, so it is never read from unwoken.
    m_bStopped = true;
    // CancelIo only wakes a blocked read. Closing stays with Close, on the thread that owns the
    // exchange.
    const HidHandle h = m_hDevice;
    if (h != INVALID_HANDLE_VALUE && h != NULL_HANDLE)
        m_platform.CancelIo(h);
}
