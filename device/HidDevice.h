// SPDX-License-Identifier: MIT
// One HID interface of the dongle: search, open, and the fixed-length report exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/Variants.h"
#include "device/hid/HidPlatform.h"

inline constexpr size_t DEVICE_PATH_CAPACITY = 260;  // 259 characters and the terminator

// Debug lines of the interface lookup.
inline constexpr char DBG_NO_DEVICE_LIST[] = "Can't find any device\n";
inline constexpr char DBG_NO_INTERFACE[] = "Request interface data error\n";
inline constexpr char DBG_NO_PATH[] = "Request symbolic link name error\n";

// Opens the interface at `position` of `list`, one scan of the present
// interfaces. Returns the open handle, INVALID_HANDLE_VALUE when the open
// failed, or NULL_HANDLE when there is no interface there or the list could
// not be read. An interface whose listed ids are not `wanted`'s is not opened
// (INVALID_HANDLE_VALUE, no error): the search has no business with other
// people's devices. When `pathBuffer` is given, the path of an attempted open
// is copied into it, cut short to fit. A failed open leaves its reason in `error`.
HidHandle OpenDeviceInterface(IHidPlatform& platform, const HidInterfaceList& list, uint32_t position,
                              const DeviceVariant& wanted, char* pathBuffer, HidOpenError& error);

// The list's interfaces that carry one of the variants' ids, in list order.
std::vector<HidInterfaceInfo> DongleInterfaces(const HidInterfaceList& list);
// True when `ids` are one of the variants'.
bool IsDongleIds(uint16_t vendorId, uint16_t productId);
// "1D79:05C1"
std::string VariantText(uint16_t vendorId, uint16_t productId);

// The failure of `call` with the system's `code`, its words and its kind.
HidError SystemFailure(IHidPlatform& platform, const char* call, int code);
// "read timed out (Connection timed out, error 110)", "write: device gone (No
// such device, error 19)", "read stopped"; a failure of no known kind in the
// system's words: "write: Incorrect function (error 1)". Empty for an empty error.
std::string DescribeError(const HidError& error);

// An interface of the wanted ids that was there but could not be opened.
struct OpenFailure {
    std::string path;
    HidOpenError error;
    std::string text;  // the platform's words for the error
};

// Both by the platform's error codes: one file per platform.
enum class OpenFailureKind { NoPermission, Busy, Other };
OpenFailureKind KindOf(const OpenFailure& failure);
// What the person can do about it, in a few plain lines: the node, and for
// missing permission what gives access (on Linux, the udev rule's commands).
std::string DescribeOpenFailure(const OpenFailure& failure);

// What an open interface is, as the front ends need it: told to them once, when it opens.
struct OpenedInterface {
    std::string path;    // as listed, cut to DEVICE_PATH_CAPACITY - 1 characters
    std::string node;    // the name a person knows it by (/dev/hidraw3)
    std::string port;    // the physical USB port as the list gave it; empty when unknown
    std::string serial;  // what the open handle says; empty when it has none
    const DeviceVariant* variant = &VARIANT_05C1;
    HidCaps caps;  // the report lengths, counting the id byte
};

class CHidDevice {
public:
    explicit CHidDevice(IHidPlatform& platform);
    // The handle is this object's: it is closed when the object goes.
    ~CHidDevice();
    CHidDevice(const CHidDevice&) = delete;
    CHidDevice& operator=(const CHidDevice&) = delete;

    // Walks `list` from position 0 and keeps the first interface of the
    // variant's vendor and product whose capabilities pass its test.
    bool OpenMatching(const DeviceVariant& variant, const HidInterfaceList& list);
    // The variant the last successful open matched; the 05C1 before any.
    // A failed open leaves it as it was.
    const DeviceVariant& Variant() const { return *m_pVariant; }

    // One report of the variant's length, byte 0 the report id.
    bool WriteReport(const uint8_t* report);
    // The next input report into `report` (the variant's length); waits until
    // it comes or the read fails, or for the reply timeout when one is set.
    bool ReadReport(uint8_t* report);

    // How long one read may wait; 0 (the default) waits for as long as the
    // device stays. A read that runs out ends the exchange: every later
    // write and read fails at once, until the next open.
    void SetReplyTimeout(uint32_t ms) { m_replyTimeoutMs = ms; }
    bool TimedOut() const { return m_bTimedOut; }

    // Closes the handle if one is open and sets it back to invalid at once.
    void Close();
    // Shutdown, from any thread: wakes a blocked read, and from now on every
    // open, write and read fails at once.
    void Stop();

    IHidPlatform& Platform() { return m_platform; }

    // The open interface's physical port and serial as the list gave them
    // (sanitised by the platform); empty when unknown, and after a failed open.
    const std::string& Port() const { return m_port; }
    const std::string& Serial() const { return m_serial; }

    // True when the open interface says it is a simulated dongle.
    bool IsSimulated();
    // The last interface of the searched ids that failed to open, since ClearOpenFailure().
    const std::optional<OpenFailure>& LastOpenFailure() const { return m_openFailure; }
    void ClearOpenFailure() { m_openFailure.reset(); }
    // The platform call that failed last, since the last one that did not.
    const HidError& LastError() const { return m_lastError; }

    bool IsOpen() const;
    // The path of the interface the last search tried or opened, cut to fit.
    const char* Path() const { return m_szDevicePath; }
    // The open interface's ids and capabilities, as it answered them.
    const HidAttributes& Attributes() const { return m_Attributes; }
    const HidCaps& Caps() const { return m_Caps; }
    // The open interface, with its node and the serial its handle gives.
    OpenedInterface Describe();

private:
    bool Examine(const DeviceVariant& variant);
    // Keeps the system's `error` as the last failure of `call`; 0 clears it.
    bool Track(const char* call, int error);
    // Keeps a failure of our own making, which has no system code; returns false.
    bool Fail(const char* call, FailureKind kind);

    IHidPlatform& m_platform;
    const DeviceVariant* m_pVariant = &VARIANT_05C1;
    std::atomic<bool> m_bStopped{false};
    std::optional<OpenFailure> m_openFailure;
    uint32_t m_replyTimeoutMs = 0;
    bool m_bTimedOut = false;
    HidError m_lastError;
    std::string m_port;
    std::string m_serial;
    // Atomic so that Stop() can reach the handle from another thread; hence no
    // CUniqueHidHandle, whose handle is not. Close() and the destructor release it.
    std::atomic<HidHandle> m_hDevice{INVALID_HANDLE_VALUE};
    char m_szDevicePath[DEVICE_PATH_CAPACITY] = {};
    HidAttributes m_Attributes;
    HidCaps m_Caps;
};
