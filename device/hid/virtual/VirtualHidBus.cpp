// SPDX-License-Identifier: MIT
#include "device/hid/virtual/VirtualHidBus.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/Clock.h"
#include "device/DeviceText.h"
#include "device/SystemError.h"
#include "device/hid/virtual/MonitorSignal.h"

// ---- Device side -------------------------------------------------------------

void CVirtualHidDevice::Input(size_t iface, std::vector<uint8_t> report)
{
    // m_busMutex is held across QueueInput, so Unplug, which clears m_bus under it, cannot return
    // while a report is being queued; after that, reports are dropped here.
    std::lock_guard lock(m_busMutex);
    if (m_bus)
        m_bus->QueueInput(m_busId, iface, std::move(report));
}

// The empty entry makes the next Read on that interface fail with an Io error instead of returning
// a report.
void CVirtualHidDevice::InputFailure(size_t iface)
{
    std::lock_guard lock(m_busMutex);
    if (m_bus)
        m_bus->QueueInput(m_busId, iface, std::nullopt);
}

// ---- Notifications -------------------------------------------------------------

class CVirtualHidBus::CMonitor : public IHidMonitor {
public:
    CMonitor(CVirtualHidBus& bus) : m_bus(bus) {}
    ~CMonitor() override
    {
        {
            // The same lock Notify holds while pushing, so no Push reaches a monitor once it is
            // destroyed.
            std::lock_guard lock(m_bus.m_mutex);
            std::erase(m_bus.m_monitors, this);
        }
    }
    int Fd() const override { return m_signal.Fd(); }
    std::vector<HidNotification> TakeNotifications() override
    {
        // Clearing before taking means a Push that lands after the take raises the signal again,
        // so pending notifications are never left behind an unreadable descriptor.
        m_signal.Clear();
        std::lock_guard lock(m_mutex);
        std::vector<HidNotification> out(m_pending.begin(), m_pending.end());
        m_pending.clear();
        return out;
    }
    void Push(HidNotification n)
    {
        {
            std::lock_guard lock(m_mutex);
            m_pending.push_back(std::move(n));
        }
        m_signal.Raise();
    }

private:
    CVirtualHidBus& m_bus;
    CMonitorSignal m_signal;
    std::mutex m_mutex;
    std::deque<HidNotification> m_pending;
};

// ---- Bus -------------------------------------------------------------------

std::string VirtualPortOf(const std::string& node)
{
    constexpr std::string_view NODE = "virtual";
    // "virtual7" gives "virtual-7"; "virtual", "virtual7x" and "abc" have no digit-only rest and
    // give "virtual-virtual", "virtual-virtual7x" and "virtual-abc".
    const std::string_view rest = std::string_view(node).substr(node.starts_with(NODE) ? NODE.size() : 0);
    const bool numbered = node.starts_with(NODE) && !rest.empty() &&
                          std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    return "virtual-" + (numbered ? std::string(rest) : node);
}

CVirtualHidBus::CVirtualHidBus() = default;

CVirtualHidBus::~CVirtualHidBus()
{
    UnplugAll();
}

// Interfaces keep any path, phys or port the device supplies; only empty ones are filled in from
// the bus id.
uint32_t CVirtualHidBus::Plug(std::shared_ptr<CVirtualHidDevice> device)
{
    std::vector<std::string> paths;
    uint32_t id;
    {
        std::lock_guard lock(m_mutex);
        id = m_nextBusId++;
        Device d;
        d.device = device;
        for (auto& info : device->Interfaces()) {
            Interface i{info, {}};
            if (i.info.path.empty()) {
                char buf[96];
                // VID 0x1234, PID 0x5678, interface 1 on bus id 3 give
                // \\?\hid#vid_1234&pid_5678&mi_01#virtual3.
                std::snprintf(buf, sizeof buf, "\\\\?\\hid#vid_%04x&pid_%04x&mi_%02x#virtual%u",
                              info.attributes.VendorID, info.attributes.ProductID,
                              static_cast<unsigned>(info.interfaceNumber), id);
                i.info.path = buf;
            }
            if (i.info.phys.empty())
                i.info.phys = std::string(SIMULATED_PHYS_PREFIX) + "virtual" + std::to_string(id);
            if (i.info.port.empty())
                i.info.port = VirtualPortOf(NodeOf(i.info.path));
            i.info.serial = SanitizeDeviceText(i.info.serial);
            i.info.port = SanitizeDeviceText(i.info.port);
            paths.push_back(i.info.path);
            d.interfaces.push_back(std::move(i));
        }
        m_devices.emplace(id, std::move(d));
    }
    {
        // Taken only after m_mutex is released: Input holds m_busMutex while QueueInput takes
        // m_mutex, so nesting them the other way here could deadlock.
        std::lock_guard lock(device->m_busMutex);
        device->m_bus = this;
        device->m_busId = id;
    }
    // Notify takes m_mutex itself, so it runs after that scope; each interface path gets its own
    // Arrival.
    Notify(HidNotification::Kind::Arrival, paths);
    return id;
}

void CVirtualHidBus::Unplug(uint32_t busId)
{
    std::shared_ptr<CVirtualHidDevice> device;
    std::vector<std::string> paths;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_devices.find(busId);
        // An unknown id is ignored, so unplugging twice does nothing; open handles keep the id and
        // then fail with Gone.
        if (it == m_devices.end())
            return;
        device = it->second.device;
        for (auto& i : it->second.interfaces)
            paths.push_back(i.info.path);
        m_devices.erase(it);
    }
    m_inputArrived.notify_all();  // blocked reads see the device gone and fail
    {
        std::lock_guard lock(device->m_busMutex);
        device->m_bus = nullptr;
    }
    // One Removal per interface path, sent with m_mutex released because Notify takes it.
    Notify(HidNotification::Kind::Removal, paths);
}

void CVirtualHidBus::UnplugAll()
{
    // Ids are collected first because Unplug takes m_mutex and erases from m_devices.
    std::vector<uint32_t> ids;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, d] : m_devices)
            ids.push_back(id);
    }
    for (uint32_t id : ids)
        Unplug(id);
}

std::vector<std::string> CVirtualHidBus::PathsOf(uint32_t busId) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> paths;
    if (auto it = m_devices.find(busId); it != m_devices.end())
        for (auto& i : it->second.interfaces)
            paths.push_back(i.info.path);
    return paths;
}

void CVirtualHidBus::FailListing(bool fail)
{
    std::lock_guard lock(m_mutex);
    m_failListing = fail;
}

size_t CVirtualHidBus::OpenHandleCount() const
{
    std::lock_guard lock(m_mutex);
    return m_handles.Size();
}

size_t CVirtualHidBus::BlockedReads() const
{
    std::lock_guard lock(m_mutex);
    return m_blockedReads;
}

void CVirtualHidBus::Notify(HidNotification::Kind kind, const std::vector<std::string>& paths)
{
    std::lock_guard lock(m_mutex);
    // Holding m_mutex keeps m_monitors stable against a CMonitor's destructor, which removes
    // itself under the same lock.
    for (CMonitor* m : m_monitors)
        for (auto& p : paths)
            m->Push({kind, p});
}

std::unique_ptr<IHidMonitor> CVirtualHidBus::CreateMonitor()
{
    // Registered only after it is built; the monitor removes itself on destruction.
    auto monitor = std::make_unique<CMonitor>(*this);
    std::lock_guard lock(m_mutex);
    m_monitors.push_back(monitor.get());
    return monitor;
}

HidInterfaceList CVirtualHidBus::ListInterfaces()
{
    std::lock_guard lock(m_mutex);
    // Every call is counted, failed ones included; a failed listing keeps available false and
    // carries the error.
    ++m_listCount;
    HidInterfaceList list;
    if (m_failListing) {
        list.error = SystemCodeOf(FailureKind::Io);
        return list;
    }
    list.available = true;
    for (auto& [id, d] : m_devices)
        for (auto& i : d.interfaces)
            list.interfaces.push_back(
                {i.info.path, i.info.attributes.VendorID, i.info.attributes.ProductID, i.info.port, i.info.serial});
    return list;
}

size_t CVirtualHidBus::ListCount() const
{
    std::lock_guard lock(m_mutex);
    return m_listCount;
}

size_t CVirtualHidBus::OpenCount() const
{
    std::lock_guard lock(m_mutex);
    return m_openCount;
}

std::string CVirtualHidBus::ErrorText(int code)
{
    return SystemCodeText(code);
}

std::string CVirtualHidBus::NodeOf(const std::string& path)
{
    // With no '#', find_last_of gives npos and npos + 1 wraps to 0, so the whole path is the node.
    return path.substr(path.find_last_of('#') + 1);
}

HidHandle CVirtualHidBus::Open(const std::string& path, HidOpenError& error)
{
    std::lock_guard lock(m_mutex);
    // Every attempt is counted. The node is filled in before the search, so failures carry it too.
    ++m_openCount;
    error = {0, NodeOf(path)};
    for (auto& [id, d] : m_devices)
        for (size_t k = 0; k < d.interfaces.size(); ++k)
            if (d.interfaces[k].info.path == path) {
                // An interface's openError makes every Open of it fail with that code.
                if (d.interfaces[k].info.openError != 0) {
                    error.code = d.interfaces[k].info.openError;
                    return INVALID_HANDLE_VALUE;
                }
                // The handle stores the bus id and interface index, not a pointer, so it outlives
                // an unplug and later lookups report the device gone.
                return m_handles.Add(Handle{id, k});
            }
    error.code = SystemCodeOf(FailureKind::Gone);
    return INVALID_HANDLE_VALUE;
}

// Returns null once the device is unplugged. The index comes from Open's scan of that device's
// interfaces, which are only built in Plug.
CVirtualHidBus::Interface* CVirtualHidBus::FindInterface(const Handle& h)
{
    auto it = m_devices.find(h.busId);
    return it == m_devices.end() ? nullptr : &it->second.interfaces[h.iface];
}

// This and the three getters after it return false both for an unknown handle and for one whose
// device was unplugged.
bool CVirtualHidBus::GetAttributes(HidHandle handle, HidAttributes& attributes)
{
    std::lock_guard lock(m_mutex);
    Handle* h = m_handles.Find(handle);
    Interface* i = h ? FindInterface(*h) : nullptr;
    if (!i)
        return false;
    attributes = i->info.attributes;
    return true;
}

bool CVirtualHidBus::GetCaps(HidHandle handle, HidCaps& caps)
{
    std::lock_guard lock(m_mutex);
    Handle* h = m_handles.Find(handle);
    Interface* i = h ? FindInterface(*h) : nullptr;
    if (!i)
        return false;
    caps = i->info.caps;
    return true;
}

bool CVirtualHidBus::GetPhysical(HidHandle handle, std::string& phys)
{
    std::lock_guard lock(m_mutex);
    Handle* h = m_handles.Find(handle);
    Interface* i = h ? FindInterface(*h) : nullptr;
    if (!i)
        return false;
    phys = i->info.phys;
    return true;
}

bool CVirtualHidBus::GetSerial(HidHandle handle, std::string& serial)
{
    std::lock_guard lock(m_mutex);
    Handle* h = m_handles.Find(handle);
    Interface* i = h ? FindInterface(*h) : nullptr;
    if (!i)
        return false;
    serial = i->info.serial;
    return true;
}

HidResult CVirtualHidBus::Write(HidHandle handle, const uint8_t* report, size_t len)
{
    std::shared_ptr<CVirtualHidDevice> device;
    size_t iface;
    {
        std::lock_guard lock(m_mutex);
        Handle* h = m_handles.Find(handle);
        if (!h)
            return {SystemCodeOf(FailureKind::NotOpen)};
        if (!FindInterface(*h))
            return {SystemCodeOf(FailureKind::Gone)};
        device = m_devices[h->busId].device;
        iface = h->iface;
    }
    // Outside the lock: the device answers through Input(), which takes it.
    return {device->OnOutput(iface, report, len) ? 0 : SystemCodeOf(FailureKind::Io)};
}

HidReadResult CVirtualHidBus::Read(HidHandle handle, uint8_t* report, size_t len, int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    // Counts every Read from entry to exit, not only those waiting on the condition variable.
    ++m_blockedReads;
    // A negative timeout waits without end below; 0 gives a deadline of now, so the queue is
    // checked once and the read then times out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::optional<std::vector<uint8_t>> item;
    HidReadResult result{HidRead::Failed, SystemCodeOf(FailureKind::NotOpen)};
    bool waitedOnClock = false;
    // Each pass rechecks all state, so spurious wakeups and notify_all calls meant for other
    // handles are harmless.
    for (;;) {
        Handle* h = m_handles.Find(handle);
        if (!h)
            break;
        // Nothing here clears cancelled, so once CancelIo runs, every later Read on that handle
        // fails with Stopped.
        if (h->cancelled) {
            result.error = SystemCodeOf(FailureKind::Stopped);
            break;
        }
        Interface* i = FindInterface(*h);
        if (!i) {
            result.error = SystemCodeOf(FailureKind::Gone);  // unplugged
            break;
        }
        // Entries come out in the order QueueInput added them.
        if (!i->input.empty()) {
            item = std::move(i->input.front());
            i->input.pop_front();
            result = item.has_value() ? HidReadResult{HidRead::Report, 0}
                                      : HidReadResult{HidRead::Failed, SystemCodeOf(FailureKind::Io)};
            break;
        }
        if (timeoutMs < 0) {
            m_inputArrived.wait(lock);
        } else if (m_readClock) {
            if (waitedOnClock) {
                result = {HidRead::TimedOut, SystemCodeOf(FailureKind::TimedOut)};
                break;
            }
            waitedOnClock = true;
            lock.unlock();
            m_readClock->DelayMs(static_cast<uint32_t>(timeoutMs));
            lock.lock();
        } else if (m_inputArrived.wait_until(lock, deadline) == std::cv_status::timeout) {
            result = {HidRead::TimedOut, SystemCodeOf(FailureKind::TimedOut)};
            break;
        }
    }
    --m_blockedReads;
    if (result == HidRead::Report) {
        // Shorter reports are zero-padded and longer ones cut to len: a 3-byte report into 8 bytes
        // leaves bytes 3 to 7 zero, and an empty report leaves all zero.
        std::memset(report, 0, len);
        if (!item->empty())
            std::memcpy(report, item->data(), std::min(len, item->size()));
    }
    return result;
}

void CVirtualHidBus::SetReadClock(IClock* clock)
{
    std::lock_guard lock(m_mutex);
    m_readClock = clock;
}

void CVirtualHidBus::CancelIo(HidHandle handle)
{
    {
        std::lock_guard lock(m_mutex);
        if (Handle* h = m_handles.Find(handle))
            h->cancelled = true;
    }
    // Wakes a Read blocked on this handle so it sees the flag and fails.
    m_inputArrived.notify_all();
}

void CVirtualHidBus::Close(HidHandle handle)
{
    {
        std::lock_guard lock(m_mutex);
        m_handles.Take(handle);
    }
    // A Read blocked on the closed handle wakes, no longer finds it and fails with NotOpen.
    m_inputArrived.notify_all();
}

void CVirtualHidBus::QueueInput(uint32_t busId, size_t iface, std::optional<std::vector<uint8_t>> report)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = m_devices.find(busId);
        // Input for an unplugged device or an out-of-range interface is dropped silently.
        if (it == m_devices.end() || iface >= it->second.interfaces.size())
            return;
        it->second.interfaces[iface].input.push_back(std::move(report));
    }
    // One condition variable serves every handle, so all readers wake and each checks its own
    // queue.
    m_inputArrived.notify_all();
}
