// SPDX-License-Identifier: MIT
// An in-process HID bus: virtual devices that can be plugged and unplugged at
// any moment, for tests, the demo and the benchmarks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/hid/HandleTable.h"
#include "device/hid/HidPlatform.h"

class IClock;

class CVirtualHidBus;

struct VirtualInterfaceInfo {
    HidAttributes attributes;
    HidCaps caps;
    int interfaceNumber = 0;  // shown as &MI_xx in the path
    int openError = 0;        // the system's code an open fails with (EBUSY, EACCES...); 0 opens
    std::string path;         // empty: the bus names it
    std::string phys;         // empty: a simulated device's location
    std::string port;         // empty: VirtualPortOf its node
    std::string serial;       // as the device gives it: the bus sanitises it as a real backend does
};

// The port a simulated interface is shown on when it names none: "virtual3"
// (the bus's own node name) sits on "virtual-3", any other node on "virtual-"
// and its name, so that a worker's simulated dongle and the station's agree.
std::string VirtualPortOf(const std::string& node);

// The device side of a virtual HID device. Output reports arrive in
// OnOutput; input reports and read failures go out through Input().
class CVirtualHidDevice {
public:
    virtual ~CVirtualHidDevice() = default;

    virtual std::vector<VirtualInterfaceInfo> Interfaces() const = 0;
    // One output report written to interface `iface`. Returning false fails the write.
    virtual bool OnOutput(size_t iface, const uint8_t* report, size_t len) = 0;

protected:
    // Queues an input report on interface `iface` (any thread, also from OnOutput).
    void Input(size_t iface, std::vector<uint8_t> report);
    // Queues a failed read: the next read on `iface` fails instead of delivering.
    void InputFailure(size_t iface);

private:
    friend class CVirtualHidBus;
    std::mutex m_busMutex;
    CVirtualHidBus* m_bus = nullptr;
    uint32_t m_busId = 0;
};

class CVirtualHidBus : public IHidPlatform {
public:
    CVirtualHidBus();
    ~CVirtualHidBus() override;

    // Plugs a device in; its interfaces arrive in order. Returns its bus id.
    uint32_t Plug(std::shared_ptr<CVirtualHidDevice> device);
    // Pulls a device out: blocked reads on it fail, later I/O fails, removals are sent.
    void Unplug(uint32_t busId);
    void UnplugAll();
    // Paths of the interfaces of a plugged device, in order.
    std::vector<std::string> PathsOf(uint32_t busId) const;
    // Makes the list unreadable (false: readable again).
    void FailListing(bool fail);
    size_t OpenHandleCount() const;
    // Number of reads blocked right now (tests wait for a worker to block).
    size_t BlockedReads() const;
    // A read with a deadline then waits on `clock` instead of the system's
    // steady clock: with a virtual clock a device that stays silent times out
    // at once, in virtual time. Only for buses whose devices answer within
    // the write (the simulated dongle does): a report queued later, during
    // the clock's wait, is not waited for. Set before the bus is used.
    void SetReadClock(IClock* clock);

    // IHidPlatform
    HidInterfaceList ListInterfaces() override;
    // The part after the path's last '#' ("virtual3").
    std::string NodeOf(const std::string& path) override;
    HidHandle Open(const std::string& path, HidOpenError& error) override;
    bool GetAttributes(HidHandle handle, HidAttributes& attributes) override;
    bool GetCaps(HidHandle handle, HidCaps& caps) override;
    bool GetPhysical(HidHandle handle, std::string& phys) override;
    bool GetSerial(HidHandle handle, std::string& serial) override;
    HidResult Write(HidHandle handle, const uint8_t* report, size_t len) override;
    HidReadResult Read(HidHandle handle, uint8_t* report, size_t len, int timeoutMs) override;
    void CancelIo(HidHandle handle) override;
    void Close(HidHandle handle) override;
    std::unique_ptr<IHidMonitor> CreateMonitor() override;
    // The bus fails with the system's own codes (device/SystemError.h), so its
    // failures read as a real interface's would; these are the system's words.
    std::string ErrorText(int code) override;
    // How many times the interfaces were listed, and opened (tests count the search's work).
    size_t ListCount() const;
    size_t OpenCount() const;

private:
    friend class CVirtualHidDevice;
    class CMonitor;

    struct Interface {
        VirtualInterfaceInfo info;
        std::deque<std::optional<std::vector<uint8_t>>> input;  // nullopt: a failed read
    };
    struct Device {
        std::shared_ptr<CVirtualHidDevice> device;
        std::vector<Interface> interfaces;
    };
    struct Handle {
        uint32_t busId;
        size_t iface;
        bool cancelled = false;
    };

    void QueueInput(uint32_t busId, size_t iface, std::optional<std::vector<uint8_t>> report);
    void Notify(HidNotification::Kind kind, const std::vector<std::string>& paths);
    Interface* FindInterface(const Handle& h);

    mutable std::mutex m_mutex;
    std::condition_variable m_inputArrived;
    std::map<uint32_t, Device> m_devices;  // plug order = bus id order = list order
    CHandleMap<Handle> m_handles;
    std::vector<CMonitor*> m_monitors;
    bool m_failListing = false;
    IClock* m_readClock = nullptr;
    size_t m_listCount = 0;
    size_t m_openCount = 0;
    uint32_t m_nextBusId = 1;
    size_t m_blockedReads = 0;
};
