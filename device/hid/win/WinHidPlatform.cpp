// SPDX-License-Identifier: MIT
#include "device/hid/win/WinHidPlatform.h"

#include "device/DevicePath.h"
#include "device/DeviceText.h"
#include "device/WinText.h"

namespace {
// <windows.h> makes INVALID_HANDLE_VALUE a macro for its own HANDLE; the
// platform's value is kept under another name before it does.
constexpr HidHandle INVALID_HID_HANDLE = INVALID_HANDLE_VALUE;
}  // namespace

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>
// mingw's hid headers declare the functions without C linkage. hidsdi.h
// brings hidusage.h and hidpi.h, in the order they need.
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {
// Owns a Win32 handle; closes it once.
class CWinHandle {
public:
    explicit CWinHandle(HANDLE h = nullptr) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~CWinHandle()
    {
        if (m_h)
            CloseHandle(m_h);
    }
    CWinHandle(const CWinHandle&) = delete;
    CWinHandle& operator=(const CWinHandle&) = delete;
    HANDLE Get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }

private:
    HANDLE m_h;
};

class CDeviceInfoList {
public:
    explicit CDeviceInfoList(HDEVINFO set) : m_set(set) {}
    ~CDeviceInfoList()
    {
        if (m_set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(m_set);
    }
    CDeviceInfoList(const CDeviceInfoList&) = delete;
    CDeviceInfoList& operator=(const CDeviceInfoList&) = delete;
    HDEVINFO Get() const { return m_set; }

private:
    HDEVINFO m_set;
};

// The path of one listed interface; empty when SetupAPI will not give it.
// `device` gets the device node the interface belongs to.
std::string InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, SP_DEVINFO_DATA& device)
{
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return {};
    // DWORD elements: the detail structure needs its own alignment.
    std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, &device))
        return {};
    const size_t maxChars = (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
    return Utf8FromWide(detail->DevicePath, static_cast<int>(wcsnlen(detail->DevicePath, maxChars)));
}

std::wstring DeviceIdOf(DEVINST node)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    return CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS ? id : L"";
}

// The USB device a HID node belongs to, walking up past the HID node and, on
// a composite device, its USB interface ("USB\VID_1D79&PID_05C1&MI_00\...").
std::optional<DEVINST> UsbDeviceOf(DEVINST node, std::wstring& id)
{
    DEVINST parent;
    for (DEVINST d = node; CM_Get_Parent(&parent, d, 0) == CR_SUCCESS; d = parent) {
        id = DeviceIdOf(parent);
        std::wstring upper(id);
        for (wchar_t& c : upper)
            c = static_cast<wchar_t>(std::towupper(c));
        if (upper.starts_with(L"USB\\") && upper.find(L"&MI_") == std::wstring::npos)
            return parent;
    }
    return std::nullopt;
}

// The first of the USB device's location paths ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(3)"):
// the port it is plugged into, the same after a re-plug there.
std::string LocationOf(DEVINST usbDevice)
{
    wchar_t paths[1024] = {};
    ULONG size = sizeof paths - 2 * sizeof(wchar_t);  // keeps the list's terminators
    ULONG type = 0;
    if (CM_Get_DevNode_Registry_PropertyW(usbDevice, CM_DRP_LOCATION_PATHS, &type, paths, &size, 0) != CR_SUCCESS ||
        type != REG_MULTI_SZ)
        return {};
    return Utf8FromWide(paths, static_cast<int>(wcsnlen(paths, std::size(paths))));
}

// The report ids the output reports declare (0 for a device that numbers no
// reports), from every button and value of theirs.
std::vector<uint8_t> OutputReportIds(PHIDP_PREPARSED_DATA preparsed, const HIDP_CAPS& caps)
{
    std::set<uint8_t> ids;
    if (USHORT n = caps.NumberOutputButtonCaps) {
        std::vector<HIDP_BUTTON_CAPS> buttons(n);
        if (HidP_GetButtonCaps(HidP_Output, buttons.data(), &n, preparsed) == HIDP_STATUS_SUCCESS) {
            buttons.resize(std::min<size_t>(n, buttons.size()));
            for (const HIDP_BUTTON_CAPS& b : buttons)
                ids.insert(b.ReportID);
        }
    }
    if (USHORT n = caps.NumberOutputValueCaps) {
        std::vector<HIDP_VALUE_CAPS> values(n);
        if (HidP_GetValueCaps(HidP_Output, values.data(), &n, preparsed) == HIDP_STATUS_SUCCESS) {
            values.resize(std::min<size_t>(n, values.size()));
            for (const HIDP_VALUE_CAPS& v : values)
                ids.insert(v.ReportID);
        }
    }
    return {ids.begin(), ids.end()};
}

// Waits for an overlapped transfer to end, for `waitMs` or until the handle is
// cancelled. Returns 0 with the byte count, or why not: ERROR_TIMEOUT,
// ERROR_OPERATION_ABORTED, or the transfer's own error.
DWORD Await(HANDLE file, HANDLE cancelEvent, OVERLAPPED& ov, DWORD waitMs, DWORD& transferred)
{
    transferred = 0;
    const HANDLE events[2] = {ov.hEvent, cancelEvent};
    const DWORD woken = WaitForMultipleObjects(2, events, FALSE, waitMs);
    if (woken == WAIT_OBJECT_0)
        return GetOverlappedResult(file, &ov, &transferred, FALSE) ? 0 : GetLastError();
    DWORD why = ERROR_OPERATION_ABORTED;
    if (woken == WAIT_TIMEOUT)
        why = ERROR_TIMEOUT;
    else if (woken == WAIT_FAILED)
        why = GetLastError();
    // The transfer still owns the OVERLAPPED and the buffer: cancel it and wait
    // until the system has let go of both.
    CancelIoEx(file, &ov);
    const bool done = GetOverlappedResult(file, &ov, &transferred, TRUE);
    // A report that came in as the wait ran out is still a report.
    if (done && why == ERROR_TIMEOUT)
        return 0;
    return why;
}

// A dongle or driver that stops taking reports must not hold a run for ever;
// hidapi gives a write the same second. A report takes a few milliseconds.
constexpr DWORD WRITE_TIMEOUT_MS = 1000;

// ---- Monitor ----------------------------------------------------------------

class CRescanMonitor : public IHidMonitor {
public:
    explicit CRescanMonitor(std::function<HidInterfaceList()> list) : m_list(std::move(list))
    {
        // Interfaces present now can be removed later.
        m_paths = Scan().value_or(std::set<std::string, DevicePathLess>());
    }

    int Fd() const override { return -1; }

    std::vector<HidNotification> TakeNotifications() override
    {
        std::vector<HidNotification> out;
        auto now = Scan();
        if (!now)
            return out;  // no list this time: nothing is known to have changed
        // Only the difference shows: a dongle unplugged and plugged in again
        // between two scans, at the same path, shows as nothing.
        for (const auto& p : m_paths)
            if (!now->contains(p))
                out.push_back({HidNotification::Kind::Removal, p});
        for (const auto& p : *now)
            if (!m_paths.contains(p))
                out.push_back({HidNotification::Kind::Arrival, p});
        m_paths = std::move(*now);
        return out;
    }

private:
    std::optional<std::set<std::string, DevicePathLess>> Scan()
    {
        const HidInterfaceList list = m_list();
        if (!list.available)
            return std::nullopt;
        std::set<std::string, DevicePathLess> paths;
        for (const auto& i : list.interfaces)
            if (!i.path.empty())
                paths.insert(i.path);
        return paths;
    }

    std::function<HidInterfaceList()> m_list;
    std::set<std::string, DevicePathLess> m_paths;
};

}  // namespace

// ---- Handles ------------------------------------------------------------------

struct CWinHidPlatform::HandleState {
    CWinHandle file;
    CWinHandle cancelEvent;  // manual reset: stays set once the handle is cancelled or closed
    std::atomic<bool> cancelled{false};
    HidCaps caps;
    bool capsRead = false;
    std::vector<uint8_t> outputIds;  // the report ids of the output reports; empty when unknown

    HandleState(HANDLE f, HANDLE e) : file(f), cancelEvent(e) {}

    void Cancel()
    {
        cancelled = true;
        SetEvent(cancelEvent.Get());
        // Every transfer on the handle, of any thread: a reader blocked in
        // Await() wakes on the event, and this ends the transfer it owns.
        CancelIoEx(file.Get(), nullptr);
    }
};

CWinHidPlatform::CWinHidPlatform() = default;
CWinHidPlatform::~CWinHidPlatform() = default;

HidInterfaceList CWinHidPlatform::ListInterfaces()
{
    HidInterfaceList list;
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    CDeviceInfoList set(SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (set.Get() == INVALID_HANDLE_VALUE) {
        list.error = static_cast<int>(GetLastError());
        return list;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &hidGuid, index, &data)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_ITEMS)
                break;
            list.error = static_cast<int>(error);
            list.interfaces.clear();
            return list;
        }
        HidInterfaceInfo info;
        SP_DEVINFO_DATA device{};
        info.path = InterfacePath(set.Get(), data, device);
        std::tie(info.vendorId, info.productId) =
            IdsOfInterfacePath(info.path).value_or(std::pair<uint16_t, uint16_t>());
        std::wstring usbId;
        if (!info.path.empty())
            if (const auto usb = UsbDeviceOf(device.DevInst, usbId)) {
                info.port = SanitizeDeviceText(LocationOf(*usb));
                info.serial = SerialOfInstanceId(Utf8FromWide(usbId.data(), static_cast<int>(usbId.size())));
            }
        list.interfaces.push_back(std::move(info));
    }
    list.available = true;
    return list;
}

std::string CWinHidPlatform::SerialOfInstanceId(const std::string& instanceId)
{
    const std::string last = instanceId.substr(instanceId.find_last_of('\\') + 1);
    // Windows makes up an instance part with '&' for a device that has no serial.
    if (instanceId.find('\\') == std::string::npos || last.find('&') != std::string::npos)
        return {};
    return SanitizeDeviceText(last);
}

std::string CWinHidPlatform::NodeOf(const std::string& path)
{
    return path;
}

HidHandle CWinHidPlatform::Open(const std::string& path, HidOpenError& error)
{
    error = {};
    error.node = path;
    const auto wide = WideFromUtf8(path);
    if (!wide) {
        error.code = ERROR_INVALID_NAME;
        return INVALID_HID_HANDLE;
    }
    HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error.code = static_cast<int>(GetLastError());
        return INVALID_HID_HANDLE;
    }
    HANDLE cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!cancelEvent) {
        error.code = static_cast<int>(GetLastError());
        CloseHandle(file);
        return INVALID_HID_HANDLE;
    }
    auto state = std::make_shared<HandleState>(file, cancelEvent);

    // The caps size the read buffer: ReadFile refuses one shorter than the
    // longest input report. Without them the interface still opens.
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (HidD_GetPreparsedData(file, &preparsed)) {
        HIDP_CAPS caps{};
        if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
            state->caps = {caps.Usage, caps.UsagePage, caps.InputReportByteLength, caps.OutputReportByteLength};
            state->capsRead = true;
            state->outputIds = OutputReportIds(preparsed, caps);
        }
        HidD_FreePreparsedData(preparsed);
    }

    return m_handles.Add(std::move(state));
}

bool CWinHidPlatform::GetAttributes(HidHandle handle, HidAttributes& attributes)
{
    const auto state = m_handles.Find(handle);
    if (!state)
        return false;
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    if (!HidD_GetAttributes(state->file.Get(), &a))
        return false;
    attributes = {a.VendorID, a.ProductID, a.VersionNumber};
    return true;
}

bool CWinHidPlatform::GetCaps(HidHandle handle, HidCaps& caps)
{
    const auto state = m_handles.Find(handle);
    if (!state || !state->capsRead)
        return false;
    caps = state->caps;
    return true;
}

bool CWinHidPlatform::GetPhysical(HidHandle handle, std::string& phys)
{
    // No simulated dongle can be told apart this way on Windows: there is no
    // location string for it to set, and the hex below never starts with
    // SIMULATED_PHYS_PREFIX.
    const auto state = m_handles.Find(handle);
    if (!state)
        return false;
    uint8_t buffer[1024] = {};
    if (!HidD_GetPhysicalDescriptor(state->file.Get(), buffer, sizeof buffer))
        return false;  // most devices have none (ERROR_NOT_SUPPORTED)
    // The call gives no length: trailing zeros are taken as unused.
    size_t n = sizeof buffer;
    while (n > 0 && buffer[n - 1] == 0)
        --n;
    static constexpr char digits[] = "0123456789abcdef";
    phys.clear();
    for (size_t i = 0; i < n; ++i) {
        phys += digits[buffer[i] >> 4];
        phys += digits[buffer[i] & 0xF];
    }
    return true;
}

bool CWinHidPlatform::GetSerial(HidHandle handle, std::string& serial)
{
    serial.clear();
    const auto state = m_handles.Find(handle);
    if (!state)
        return false;
    // A USB string descriptor holds at most 126 UTF-16 units; the rest stays 0.
    wchar_t buffer[256] = {};
    if (!HidD_GetSerialNumberString(state->file.Get(), buffer, sizeof buffer - sizeof(wchar_t)))
        return false;
    serial = SanitizeDeviceText(Utf8FromWide(buffer, static_cast<int>(wcsnlen(buffer, std::size(buffer)))));
    return true;
}

// What the HID class reports as written is what the minidriver reports, less
// one for a report with a nonzero id:
//  - Wine's conformance test of the HID class (dlls/dinput/tests/hid.c,
//    test_write_file), which is run on Windows too, has the minidriver complete
//    the write with 3 bytes and expects WriteFile to say 2 when the report has
//    an id and 3 when it has none.
//  - On real hardware that comes out as len - 1 for numbered reports (hidapi
//    issue signal11/hidapi#367: a 65-byte write with id 1 reports 64) and as
//    len for unnumbered ones (signal11/hidapi#356, libusb/hidapi#589: a 65-byte
//    write with id 0 reports 65).
//  - Under Wine, a 32-byte write with id 3 to the 0738:2217 reported 31.
// So len - 1 is a whole report only when byte 0 (the id) is not 0; len always
// is. Anything shorter is part of a report, which the dongle would take as garbage.
// Windows' HID class refuses, with ERROR_INVALID_PARAMETER, a write whose
// report id none of the device's output reports declares: Wine's conformance
// test of the class (dlls/dinput/tests/hid.c, test_write_file), run on Windows
// too, writes id 0xa5 to a device that numbers its reports and expects exactly
// that. The same code also answers a wrong length, so only an id checked
// against the device's own gets the kind.
FailureKind CWinHidPlatform::WriteRefusalKind(int error, const std::vector<uint8_t>& outputIds, uint8_t reportId)
{
    if (static_cast<DWORD>(error) != ERROR_INVALID_PARAMETER || outputIds.empty())
        return FailureKind::None;
    return std::find(outputIds.begin(), outputIds.end(), reportId) == outputIds.end() ? FailureKind::ReportIdRefused
                                                                                      : FailureKind::None;
}

bool CWinHidPlatform::WholeReportWritten(const uint8_t* report, size_t len, size_t written)
{
    if (len == 0)
        return false;
    return written == len || (report[0] != 0 && written + 1 == len);
}

HidResult CWinHidPlatform::Write(HidHandle handle, const uint8_t* report, size_t len)
{
    const auto state = m_handles.Find(handle);
    if (!state)
        return {ERROR_INVALID_HANDLE};
    if (!report || len == 0 || len > MAXDWORD)
        return {ERROR_INVALID_PARAMETER};
    if (state->cancelled)
        return {ERROR_OPERATION_ABORTED};
    CWinHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done)
        return {static_cast<int>(GetLastError())};
    OVERLAPPED ov{};
    ov.hEvent = done.Get();
    if (!WriteFile(state->file.Get(), report, static_cast<DWORD>(len), nullptr, &ov)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING)
            return {static_cast<int>(error), WriteRefusalKind(static_cast<int>(error), state->outputIds, report[0])};
    }
    DWORD written = 0;
    if (const DWORD error = Await(state->file.Get(), state->cancelEvent.Get(), ov, WRITE_TIMEOUT_MS, written))
        return {static_cast<int>(error)};
    if (!WholeReportWritten(report, len, written))
        return {ERROR_WRITE_FAULT};
    return {};
}

HidReadResult CWinHidPlatform::Read(HidHandle handle, uint8_t* report, size_t len, int timeoutMs)
{
    const auto state = m_handles.Find(handle);
    if (!state)
        return {HidRead::Failed, ERROR_INVALID_HANDLE};
    if (!report || len == 0 || len > MAXDWORD)
        return {HidRead::Failed, ERROR_INVALID_PARAMETER};
    if (state->cancelled)
        return {HidRead::Failed, ERROR_OPERATION_ABORTED};
    // Room for the longest input report, which ReadFile insists on; a longer
    // report than the caller's is cut to fit.
    std::vector<uint8_t> buffer(std::max<size_t>(len, state->caps.InputReportByteLength));
    CWinHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done)
        return {HidRead::Failed, static_cast<int>(GetLastError())};
    OVERLAPPED ov{};
    ov.hEvent = done.Get();
    if (!ReadFile(state->file.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING)
            return {HidRead::Failed, static_cast<int>(error)};
    }
    const DWORD waitMs = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    DWORD n = 0;
    if (const DWORD error = Await(state->file.Get(), state->cancelEvent.Get(), ov, waitMs, n)) {
        if (error == ERROR_TIMEOUT)
            return {HidRead::TimedOut, ERROR_TIMEOUT};
        return {HidRead::Failed, static_cast<int>(error)};
    }
    if (n == 0)
        return {HidRead::Failed, ERROR_READ_FAULT};
    const size_t got = std::min<size_t>(n, len);
    std::memcpy(report, buffer.data(), got);
    std::fill(report + got, report + len, 0);
    return {HidRead::Report, 0};
}

void CWinHidPlatform::CancelIo(HidHandle handle)
{
    m_handles.Cancel(handle);
}

void CWinHidPlatform::Close(HidHandle handle)
{
    // A transfer still running on it fails; CloseHandle comes with the last user.
    m_handles.Close(handle);
}

std::unique_ptr<IHidMonitor> CWinHidPlatform::CreateMonitor()
{
    return CreateRescanMonitor([this] { return ListInterfaces(); });
}

std::unique_ptr<IHidMonitor> CWinHidPlatform::CreateRescanMonitor(std::function<HidInterfaceList()> list)
{
    return std::make_unique<CRescanMonitor>(std::move(list));
}

std::string CWinHidPlatform::ErrorText(int code)
{
    return WinErrorText(static_cast<DWORD>(code));
}
