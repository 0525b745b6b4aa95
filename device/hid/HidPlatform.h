// SPDX-License-Identifier: MIT
// The narrow HID platform interface: everything the device search and the
// report exchange need from the operating system's HID stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/SystemError.h"

// A handle on one open HID interface. Like the platform it stands in for, a
// failed open is INVALID_HANDLE_VALUE and "no interface there" is a null handle.
//
// <windows.h> makes the same name a macro for its own HANDLE, so a Windows file
// includes our headers first and <windows.h> after them; from there on the name
// is the macro, and a file that needs this constant too keeps it under another
// name before (see WinHidPlatform.cpp).
#ifdef INVALID_HANDLE_VALUE
#error "<windows.h> came first: include device/hid/HidPlatform.h (and our headers that include it) before it"
#endif
using HidHandle = intptr_t;
inline constexpr HidHandle INVALID_HANDLE_VALUE = -1;
inline constexpr HidHandle NULL_HANDLE = 0;

struct HidAttributes {
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
    uint16_t VersionNumber = 0;
};

// Top-level collection's usage and the longest reports, counting the id byte.
struct HidCaps {
    uint16_t Usage = 0;
    uint16_t UsagePage = 0;
    uint16_t InputReportByteLength = 0;
    uint16_t OutputReportByteLength = 0;
};

// One present interface as a scan lists it, with its ids from the same scan,
// so that a search opens only the interfaces it is looking for.
struct HidInterfaceInfo {
    std::string path;  // empty: listed, but its path cannot be had
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The physical USB port the device hangs on (udev's ID_PATH form, e.g.
    // "usb-0000:00:14.0-1.3"), which stays the same across re-plugs; empty when unknown.
    std::string port;
    // The device's serial as it gave it (device-controlled); empty when it has none.
    std::string serial;
};

// Every present interface, in the platform's stable order, from one scan.
struct HidInterfaceList {
    bool available = false;  // false: the list of present interfaces cannot be read
    int error = 0;           // why not, when it is not
    std::vector<HidInterfaceInfo> interfaces;
};

// The outcome of a platform call: 0, or the system's error code (errno;
// GetLastError() on Windows), so that a failure can say why.
struct HidResult {
    int error = 0;
    // What the failure is, where the backend knows more than the code says
    // (ReportIdRefused); None leaves it to the code.
    FailureKind kind = FailureKind::None;
    explicit operator bool() const { return error == 0; }
};

// A failed call as the device link keeps it: which call, the system's code
// and its own words for it, and what kind of failure that is. A failure of
// our own making (a stop, a read that failed without saying why) has a kind
// and no code.
struct HidError {
    std::string call;
    int code = 0;
    std::string text;
    FailureKind kind = FailureKind::None;
    bool Empty() const { return call.empty() && code == 0 && text.empty() && kind == FailureKind::None; }
};

// Why an open failed: the errno of the call that failed, and the node it
// concerned (a hidraw backend names /dev/hidrawN).
struct HidOpenError {
    int code = 0;
    std::string node;
};

// Only simulated dongles report a physical location that starts with this
// (the uhid simulator and the virtual bus). Nothing real can claim it: a USB
// device's location is set by the kernel from the port it sits in.
inline constexpr char SIMULATED_PHYS_PREFIX[] = "q7-dongle-sim/";

enum class HidRead { Report, Failed, TimedOut };
struct HidReadResult {
    HidRead kind = HidRead::Failed;
    int error = 0;  // why a read failed (ETIMEDOUT when it timed out)
    bool operator==(HidRead k) const { return kind == k; }
};

struct HidNotification {
    enum class Kind { Arrival, Removal };
    Kind kind;
    std::string path;  // the same text as at enumeration
};

// Arrival and removal notifications, delivered through a file descriptor so
// that an event loop can watch it, where the platform has one.
class IHidMonitor {
public:
    virtual ~IHidMonitor() = default;
    // Readable while notifications are pending; -1 where the platform has no
    // descriptor (Windows): the caller then calls TakeNotifications() now and then.
    virtual int Fd() const = 0;
    // Takes every pending notification, oldest first.
    virtual std::vector<HidNotification> TakeNotifications() = 0;
};

class IHidPlatform {
public:
    virtual ~IHidPlatform() = default;

    // Every present interface with its ids, read afresh in one scan.
    virtual HidInterfaceList ListInterfaces() = 0;
    // The node a person names the interface by (hidraw: /dev/hidrawN).
    virtual std::string NodeOf(const std::string& path) = 0;
    // Opens for shared reading and writing; INVALID_HANDLE_VALUE on failure,
    // with the reason in `error`.
    virtual HidHandle Open(const std::string& path, HidOpenError& error) = 0;
    virtual bool GetAttributes(HidHandle handle, HidAttributes& attributes) = 0;
    virtual bool GetCaps(HidHandle handle, HidCaps& caps) = 0;
    // The interface's physical location as the HID stack gives it.
    virtual bool GetPhysical(HidHandle handle, std::string& phys) = 0;
    // The device's serial number or unique id; empty when it has none.
    virtual bool GetSerial(HidHandle handle, std::string& serial) = 0;
    // One output report, byte 0 the report id; only a whole report counts.
    virtual HidResult Write(HidHandle handle, const uint8_t* report, size_t len) = 0;
    // Blocks until the next input report (byte 0 the report id), a failure,
    // or `timeoutMs` (negative: no limit).
    virtual HidReadResult Read(HidHandle handle, uint8_t* report, size_t len, int timeoutMs) = 0;
    // Wakes a Read blocked on `handle` from another thread; it and every later
    // read on the handle fail. Used at shutdown.
    virtual void CancelIo(HidHandle handle) = 0;
    virtual void Close(HidHandle handle) = 0;

    // Starts watching for arrivals and removals of HID interfaces.
    virtual std::unique_ptr<IHidMonitor> CreateMonitor() = 0;

    // The platform's words for one of its error codes.
    virtual std::string ErrorText(int code) = 0;
};

// Owns one open handle of a platform and closes it once, on every way out.
class CUniqueHidHandle {
public:
    CUniqueHidHandle(IHidPlatform& platform, HidHandle handle) : m_platform(platform), m_handle(handle) {}
    CUniqueHidHandle(const CUniqueHidHandle&) = delete;
    CUniqueHidHandle& operator=(const CUniqueHidHandle&) = delete;
    ~CUniqueHidHandle()
    {
        if (*this)
            m_platform.Close(m_handle);
    }

    HidHandle Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != NULL_HANDLE; }

private:
    IHidPlatform& m_platform;
    HidHandle m_handle;
};
