#include "device/HidDevice.h"

#include <cstring>
#include <string>

#include "device/DebugLog.h"
#include "device/UpgradeState.h"

HidHandle OpenDeviceInterface(IHidPlatform& platform, uint32_t position, char* pathBuffer)
{
    std::string path;
    switch (platform.InterfacePath(position, path)) {
    case HidListResult::ListUnavailable:
        DebugOutput(DBG_NO_DEVICE_LIST);
        return NULL_HANDLE;
    case HidListResult::NoInterface:
        DebugOutput(DBG_NO_INTERFACE);
        return NULL_HANDLE;
    case HidListResult::PathUnavailable:
        DebugOutput(DBG_NO_PATH);
        return NULL_HANDLE;
    case HidListResult::Ok:
        break;
    }
    const HidHandle handle = platform.Open(path);
    if (pathBuffer) {
        // Never overrun the fixed buffer: a longer path is cut short.
        const size_t n = std::min(path.size(), DEVICE_PATH_CAPACITY - 1);
        std::memcpy(pathBuffer, path.data(), n);
        pathBuffer[n] = '\0';
    }
    return handle;
}

CHidDevice::CHidDevice(IHidPlatform& platform) : m_platform(platform) {}

bool CHidDevice::Examine(uint16_t vendorId, uint16_t productId)
{
    // A query that fails must not let the previous interface's data decide.
    m_Attributes = {};
    m_Caps = {};
    if (!m_platform.GetAttributes(m_hDevice, m_Attributes))
        return false;
    if (!m_platform.GetCaps(m_hDevice, m_Caps))
        return false;
    if (m_Attributes.VendorID != vendorId || m_Attributes.ProductID != productId)
        return false;
    if (vendorId == VID_0738)
        return m_Caps.OutputReportByteLength == SHORT_OUTPUT_LEN;
    return m_Caps.Usage == DONGLE_USAGE && m_Caps.UsagePage == DONGLE_USAGE_PAGE &&
           m_Caps.InputReportByteLength == DONGLE_INPUT_LEN;
}

bool CHidDevice::OpenMatching(uint16_t vendorId, uint16_t productId)
{
    m_hDevice = INVALID_HANDLE_VALUE;
    uint32_t position = 0;
    m_hDevice = OpenDeviceInterface(m_platform, position, m_szDevicePath);
    while (m_hDevice != NULL_HANDLE) {
        if (m_bStopped) {
            Close();
            return false;
        }
        if (m_hDevice != INVALID_HANDLE_VALUE) {
            if (Examine(vendorId, productId))
                return true;
            Close();
        }
        m_hDevice = OpenDeviceInterface(m_platform, ++position, m_szDevicePath);
    }
    m_hDevice = INVALID_HANDLE_VALUE;
    return false;
}

bool CHidDevice::WriteReport(const uint8_t* report)
{
    if (m_bStopped)
        return false;
    return m_platform.Write(m_hDevice, report, CurrentReportLength());
}

bool CHidDevice::ReadReport()
{
    if (m_bStopped)
        return false;
    return m_platform.Read(m_hDevice, g_Report, CurrentReportLength());
}

void CHidDevice::Close()
{
    const HidHandle h = m_hDevice.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE && h != NULL_HANDLE)
        m_platform.Close(h);
}

void CHidDevice::Stop()
{
    // The flag comes first: a handle stored after this load is seen by the
    // worker's next check of the flag, so it is never read from unwoken.
    m_bStopped = true;
    const HidHandle h = m_hDevice;
    if (h != INVALID_HANDLE_VALUE && h != NULL_HANDLE)
        m_platform.CancelIo(h);
}
