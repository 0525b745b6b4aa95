// SPDX-License-Identifier: MIT
// The Windows HID platform: interfaces found with SetupAPI, identity and caps
// from hid.dll, reports moved with overlapped ReadFile()/WriteFile().
// Paths are the SetupAPI device interface paths, in UTF-8.
//
// This header does not include <windows.h>, whose INVALID_HANDLE_VALUE macro
// would clash with HidPlatform.h's constant: a file that needs both includes
// this header (or HidPlatform.h) first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/hid/HandleTable.h"
#include "device/hid/HidPlatform.h"

class CWinHidPlatform : public IHidPlatform {
public:
    CWinHidPlatform();
    ~CWinHidPlatform() override;
    CWinHidPlatform(const CWinHidPlatform&) = delete;
    CWinHidPlatform& operator=(const CWinHidPlatform&) = delete;

    // Every present interface of the HID class, in SetupAPI's order; the ids
    // come from the path (IdsOfInterfacePath; 0/0 when it names none, as
    // Bluetooth LE's do not, so a search for the dongle does not open them). The
    // port is the USB device's first location path
    // ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(3)"), the serial the one in
    // its instance id; both empty when the interface is not on USB.
    HidInterfaceList ListInterfaces() override;
    // The path itself: Windows has no shorter name for an interface.
    std::string NodeOf(const std::string& path) override;
    // Read and write access, shared with other openers, for overlapped I/O.
    HidHandle Open(const std::string& path, HidOpenError& error) override;
    bool GetAttributes(HidHandle handle, HidAttributes& attributes) override;
    // As HidP_GetCaps gave them at open; report lengths count the id byte.
    bool GetCaps(HidHandle handle, HidCaps& caps) override;
    // Windows has no location string. HidD_GetPhysicalDescriptor's bytes, in
    // hex, when the device has a physical descriptor; false when it has none.
    bool GetPhysical(HidHandle handle, std::string& phys) override;
    // HidD_GetSerialNumberString; false (and empty) when the device has none.
    bool GetSerial(HidHandle handle, std::string& serial) override;
    // Waits up to a second for the write to complete, then cancels it, waits
    // until the system has let go of it, and fails with ERROR_TIMEOUT. Fails
    // at once on a cancelled handle.
    HidResult Write(HidHandle handle, const uint8_t* report, size_t len) override;
    HidReadResult Read(HidHandle handle, uint8_t* report, size_t len, int timeoutMs) override;
    // Every read and write on the handle, pending or later, fails with
    // ERROR_OPERATION_ABORTED.
    void CancelIo(HidHandle handle) override;
    void Close(HidHandle handle) override;
    // A rescan monitor over ListInterfaces(); it must not outlive the platform.
    std::unique_ptr<IHidMonitor> CreateMonitor() override;
    // FormatMessageW's text for a GetLastError() code, in UTF-8.
    std::string ErrorText(int code) override;

    // Fd() is -1: Windows has no descriptor to watch. TakeNotifications()
    // compares a fresh `list()` with the last one that could be read, by path,
    // so the caller polls it. A scan that fails changes nothing.
    static std::unique_ptr<IHidMonitor> CreateRescanMonitor(std::function<HidInterfaceList()> list);
    // The serial in a USB device's instance id ("USB\VID_1D79&PID_05C1\0001A2B3"),
    // sanitised; empty when Windows made the last part up ("...\5&1f2e3d&0&3").
    static std::string SerialOfInstanceId(const std::string& instanceId);
    // Whether a write that the HID class reports as `written` bytes moved the
    // whole `len`-byte report (WinHidPlatform.cpp says why this is not just
    // written == len).
    static bool WholeReportWritten(const uint8_t* report, size_t len, size_t written);
    // The kind of a write WriteFile refused at once with `error`:
    // ReportIdRefused for ERROR_INVALID_PARAMETER when `reportId` is none of
    // `outputIds` (the ids the interface's output reports declare, 0 for
    // unnumbered ones; empty when unknown), else None, the code's own.
    static FailureKind WriteRefusalKind(int error, const std::vector<uint8_t>& outputIds, uint8_t reportId);

private:
    struct HandleState;
    CHandleTable<HandleState> m_handles;
};
