// SPDX-License-Identifier: MIT
#include "device/hid/hidraw/HidrawPlatform.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/DebugLog.h"
#include "device/DeviceText.h"
#include "device/ErrnoText.h"
#include "device/hid/hidraw/HidrawNaming.h"
#include "device/hid/hidraw/ReportDescriptor.h"

namespace {

struct UdevDeleter {
    void operator()(udev* p) const { udev_unref(p); }
    void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
    void operator()(udev_device* p) const { udev_device_unref(p); }
    void operator()(udev_monitor* p) const { udev_monitor_unref(p); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeleter>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevDeleter>;

constexpr char SUBSYSTEM_HIDRAW[] = "hidraw";

// One hidraw node as listed: its number (the sort key) and one path per
// top-level collection.
struct NodeListing {
    uint32_t number = 0;
    std::string sysname;
    HidIdentity identity;  // from HID_ID, read in the same scan
    std::string port;      // see PortFromUdev
    std::string serial;    // sanitised
    std::vector<std::string> paths;
};

// The hid parent's report_descriptor in sysfs is readable without opening the
// node, which may be refused to us; a missing one counts as one collection.
size_t CollectionCount(udev_device* hid)
{
    const char* syspath = udev_device_get_syspath(hid);
    if (!syspath)
        return 1;
    std::ifstream in(std::string(syspath) + "/report_descriptor", std::ios::binary);
    if (!in)
        return 1;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ReportDescriptorInfo info = ParseReportDescriptor(bytes.data(), bytes.size());
    return std::max<size_t>(1, info.Collections.size());
}

// The name of the host controller a USB device's bus hangs on ("0000:00:14.0"):
// the first parent above the USB devices, as the kernel names the bus.
const char* ControllerOf(udev_device* usbDevice)
{
    udev_device* d = usbDevice;
    while (udev_device* parent = udev_device_get_parent(d)) {
        const char* subsystem = udev_device_get_subsystem(parent);
        if (!subsystem || std::strcmp(subsystem, "usb") != 0)
            return udev_device_get_sysname(parent);
        d = parent;
    }
    return nullptr;
}

// Identity comes from the hid parent's HID_ID, never from USB attributes alone:
// uhid and Bluetooth devices have no USB parent.
std::optional<NodeListing> DescribeNode(udev_device* dev)
{
    const char* sysname = udev_device_get_sysname(dev);
    if (!sysname)
        return std::nullopt;
    const auto number = ParseHidrawNumber(sysname);
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
    if (!number || !hid)
        return std::nullopt;
    const char* hidId = udev_device_get_property_value(hid, "HID_ID");
    udev_device* usbInterface = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_interface");
    const char* ifNumber = usbInterface ? udev_device_get_sysattr_value(usbInterface, "bInterfaceNumber") : nullptr;

    NodeListing node;
    node.number = *number;
    node.sysname = sysname;
    if (const auto identity = hidId ? ParseHidId(hidId) : std::nullopt)
        node.identity = *identity;
    udev_device* usbDevice = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    node.port =
        PortFromUdev(udev_device_get_property_value(dev, "ID_PATH"), usbDevice ? ControllerOf(usbDevice) : nullptr,
                     usbDevice ? udev_device_get_sysattr_value(usbDevice, "devpath") : nullptr,
                     udev_device_get_property_value(hid, "HID_PHYS"));
    // The kernel's HID_UNIQ is the USB serial string; the USB attribute covers a driver that leaves it out.
    const char* serial = udev_device_get_property_value(hid, "HID_UNIQ");
    if ((!serial || !*serial) && usbDevice)
        serial = udev_device_get_sysattr_value(usbDevice, "serial");
    if (serial)
        node.serial = SanitizeDeviceText(serial);
    const size_t count = CollectionCount(hid);
    for (size_t c = 0; c < count; ++c) {
        auto path = InterfacePathFromUdev(hidId, ifNumber, sysname, c, count);
        if (!path)
            return std::nullopt;
        node.paths.push_back(std::move(*path));
    }
    return node;
}

// Every present hidraw node, ordered by node number so that positions are stable.
std::optional<std::vector<NodeListing>> ListNodes(udev* ctx)
{
    UdevEnumeratePtr en(udev_enumerate_new(ctx));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), SUBSYSTEM_HIDRAW) < 0 ||
        udev_enumerate_scan_devices(en.get()) < 0)
        return std::nullopt;
    std::vector<NodeListing> nodes;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get()))
    {
        UdevDevicePtr dev(udev_device_new_from_syspath(ctx, udev_list_entry_get_name(entry)));
        if (!dev)
            continue;  // gone since the scan
        if (auto node = DescribeNode(dev.get()))
            nodes.push_back(std::move(*node));
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const NodeListing& a, const NodeListing& b) { return a.number < b.number; });
    return nodes;
}

ssize_t RetryOnEintr(auto&& call)
{
    ssize_t n;
    do
        n = call();
    while (n < 0 && errno == EINTR);
    return n;
}

// ---- Monitor ----------------------------------------------------------------

class CHidrawMonitor : public IHidMonitor {
public:
    CHidrawMonitor()
    {
        m_udev.reset(udev_new());
        if (!m_udev) {
            PlatformDebug("udev_new", errno);
            return;
        }
        // The "udev" source delivers once rules (permissions) are applied. It
        // stays silent where no udevd runs, so fall back to the kernel's events.
        const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        m_monitor.reset(udev_monitor_new_from_netlink(m_udev.get(), source));
        if (!m_monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(m_monitor.get(), SUBSYSTEM_HIDRAW, nullptr) < 0 ||
            udev_monitor_enable_receiving(m_monitor.get()) < 0) {
            PlatformDebug("udev_monitor_enable_receiving", errno);
            m_monitor.reset();
            return;
        }
        // Nodes present now can be removed later, when sysfs no longer names them.
        if (auto nodes = ListNodes(m_udev.get()))
            for (auto& n : *nodes)
                m_paths[n.sysname] = std::move(n.paths);
    }

    int Fd() const override { return m_monitor ? udev_monitor_get_fd(m_monitor.get()) : -1; }

    std::vector<HidNotification> TakeNotifications() override
    {
        std::vector<HidNotification> out;
        if (!m_monitor)
            return out;
        while (UdevDevicePtr dev{udev_monitor_receive_device(m_monitor.get())}) {
            const char* action = udev_device_get_action(dev.get());
            const char* sysname = udev_device_get_sysname(dev.get());
            if (!action || !sysname)
                continue;
            if (std::strcmp(action, "add") == 0) {
                auto node = DescribeNode(dev.get());
                if (!node)
                    continue;
                for (auto& p : node->paths)
                    out.push_back({HidNotification::Kind::Arrival, p});
                m_paths[node->sysname] = std::move(node->paths);
            } else if (std::strcmp(action, "remove") == 0) {
                auto it = m_paths.find(sysname);
                if (it == m_paths.end())
                    continue;  // never described: nothing was announced for it
                for (auto& p : it->second)
                    out.push_back({HidNotification::Kind::Removal, p});
                m_paths.erase(it);
            }
        }
        return out;
    }

private:
    UdevPtr m_udev;
    UdevMonitorPtr m_monitor;
    std::map<std::string, std::vector<std::string>> m_paths;  // sysname -> paths announced at arrival
};

}  // namespace

// ---- Handles ------------------------------------------------------------------

struct CHidrawPlatform::HandleState {
    CUniqueFd fd;
    CUniqueFd wakeFd;  // eventfd: readable once the handle is cancelled or closed
    ReportDescriptorInfo descriptor;
    bool descriptorRead = false;
    size_t collection = 0;
    std::atomic<bool> cancelled{false};

    // A read blocked in poll() wakes on the eventfd and fails.
    void Cancel()
    {
        cancelled = true;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd.Get(), &one, sizeof one);
    }
};

CHidrawPlatform::CHidrawPlatform() = default;
CHidrawPlatform::~CHidrawPlatform() = default;

HidInterfaceList CHidrawPlatform::ListInterfaces()
{
    HidInterfaceList list;
    UdevPtr ctx(udev_new());
    if (!ctx) {
        list.error = errno;
        PlatformDebug("udev_new", list.error);
        return list;
    }
    const auto nodes = ListNodes(ctx.get());
    if (!nodes) {
        list.error = errno;
        PlatformDebug("udev_enumerate_scan_devices", list.error);
        return list;
    }
    list.available = true;
    for (const auto& node : *nodes)
        for (const auto& p : node.paths)
            list.interfaces.push_back({p, node.identity.VendorID, node.identity.ProductID, node.port, node.serial});
    return list;
}

std::string CHidrawPlatform::ErrorText(int code)
{
    return ErrnoText(code);
}

std::string CHidrawPlatform::NodeOf(const std::string& path)
{
    const auto parsed = ParseInterfacePath(path);
    return parsed ? "/dev/" + parsed->sysname : std::string();
}

HidHandle CHidrawPlatform::Open(const std::string& path, HidOpenError& error)
{
    error = {};
    const auto parsed = ParseInterfacePath(path);
    if (!parsed) {
        error.code = ENOENT;
        return INVALID_HANDLE_VALUE;
    }

    std::string devnode = "/dev/" + parsed->sysname;
    if (UdevPtr ctx{udev_new()}) {
        UdevDevicePtr dev(udev_device_new_from_subsystem_sysname(ctx.get(), SUBSYSTEM_HIDRAW, parsed->sysname.c_str()));
        if (dev && udev_device_get_devnode(dev.get()))
            devnode = udev_device_get_devnode(dev.get());
    }
    error.node = devnode;

    CUniqueFd fd(open(devnode.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        error.code = errno;
        PlatformDebug("open(" + devnode + ")", error.code);
        return INVALID_HANDLE_VALUE;
    }

    // The node number may have passed to another device since the list was read.
    hidraw_devinfo info{};
    if (ioctl(fd.Get(), HIDIOCGRAWINFO, &info) == 0 && (static_cast<uint16_t>(info.vendor) != parsed->VendorID ||
                                                        static_cast<uint16_t>(info.product) != parsed->ProductID)) {
        error.code = ENODEV;
        return INVALID_HANDLE_VALUE;
    }

    // Without its descriptor the node still opens, but shows no caps.
    std::vector<uint8_t> descriptor;
    int descSize = 0;
    if (ioctl(fd.Get(), HIDIOCGRDESCSIZE, &descSize) != 0) {
        PlatformDebug("ioctl(" + devnode + ", HIDIOCGRDESCSIZE)", errno);
    } else if (descSize > 0 && descSize <= HID_MAX_DESCRIPTOR_SIZE) {
        auto desc = std::make_unique<hidraw_report_descriptor>();
        desc->size = static_cast<uint32_t>(descSize);
        if (ioctl(fd.Get(), HIDIOCGRDESC, desc.get()) == 0)
            descriptor.assign(desc->value, desc->value + std::min<size_t>(desc->size, HID_MAX_DESCRIPTOR_SIZE));
        else
            PlatformDebug("ioctl(" + devnode + ", HIDIOCGRDESC)", errno);
    }
    const HidHandle h =
        Adopt(std::move(fd), descriptor.empty() ? nullptr : descriptor.data(), descriptor.size(), parsed->collection);
    if (h == INVALID_HANDLE_VALUE)
        error.code = EMFILE;
    return h;
}

HidHandle CHidrawPlatform::Adopt(CUniqueFd fd, const uint8_t* descriptor, size_t descriptorSize, size_t collection)
{
    auto state = std::make_shared<HandleState>();
    state->fd = std::move(fd);
    state->wakeFd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wakeFd)
        PlatformDebug("eventfd", errno);
    if (!state->fd || !state->wakeFd)
        return INVALID_HANDLE_VALUE;
    if (descriptor) {
        state->descriptor = ParseReportDescriptor(descriptor, descriptorSize);
        state->descriptorRead = true;
    }
    state->collection = collection;
    return m_handles.Add(std::move(state));
}

bool CHidrawPlatform::GetAttributes(HidHandle handle, HidAttributes& attributes)
{
    const auto state = m_handles.Find(handle);
    if (!state)
        return false;
    hidraw_devinfo info{};
    if (ioctl(state->fd.Get(), HIDIOCGRAWINFO, &info) != 0) {
        PlatformDebug("ioctl(HIDIOCGRAWINFO)", errno);
        return false;
    }
    attributes = {static_cast<uint16_t>(info.vendor), static_cast<uint16_t>(info.product), 0};
    return true;
}

bool CHidrawPlatform::GetCaps(HidHandle handle, HidCaps& caps)
{
    const auto state = m_handles.Find(handle);
    if (!state || !state->descriptorRead || state->collection >= state->descriptor.Collections.size())
        return false;
    const HidCollectionCaps& c = state->descriptor.Collections[state->collection];
    caps = {c.Usage, c.UsagePage, c.InputReportByteLength, c.OutputReportByteLength};
    return true;
}

bool CHidrawPlatform::GetPhysical(HidHandle handle, std::string& phys)
{
    const auto state = m_handles.Find(handle);
    if (!state)
        return false;
    char buf[256] = {};
    const int n = ioctl(state->fd.Get(), HIDIOCGRAWPHYS(sizeof buf - 1), buf);
    if (n < 0) {
        PlatformDebug("ioctl(HIDIOCGRAWPHYS)", errno);
        return false;
    }
    phys = buf;
    return true;
}

bool CHidrawPlatform::GetSerial(HidHandle handle, std::string& serial)
{
    const auto state = m_handles.Find(handle);
    if (!state)
        return false;
    char buf[256] = {};
    if (ioctl(state->fd.Get(), HIDIOCGRAWUNIQ(sizeof buf - 1), buf) < 0) {
        PlatformDebug("ioctl(HIDIOCGRAWUNIQ)", errno);
        return false;
    }
    serial = SanitizeDeviceText(buf);
    return true;
}

HidResult CHidrawPlatform::Write(HidHandle handle, const uint8_t* report, size_t len)
{
    const auto state = m_handles.Find(handle);
    if (!state)
        return {EBADF};
    if (len == 0)
        return {EINVAL};
    // hidraw takes the report id in byte 0, 0 for a device without numbered reports.
    const ssize_t n = RetryOnEintr([&] { return write(state->fd.Get(), report, len); });
    if (n < 0) {
        const int error = errno;
        PlatformDebug("write", error);
        return {error};
    }
    // Part of a report is no report: the dongle would take the rest as garbage.
    if (static_cast<size_t>(n) != len) {
        PlatformDebug("write: " + std::to_string(n) + " of " + std::to_string(len) + " bytes", EIO);
        return {EIO};
    }
    return {};
}

HidReadResult CHidrawPlatform::Read(HidHandle handle, uint8_t* report, size_t len, int timeoutMs)
{
    const auto state = m_handles.Find(handle);
    if (!state)
        return {HidRead::Failed, EBADF};
    if (len == 0)
        return {HidRead::Failed, EINVAL};
    const bool numbered = state->descriptor.NumberedInputReports;
    // A node with several collections delivers every collection's reports;
    // this handle stands for one collection, so it takes only that one's ids.
    std::span<const uint8_t> acceptIds;
    if (numbered && state->descriptor.Collections.size() > 1 &&
        state->collection < state->descriptor.Collections.size())
        acceptIds = state->descriptor.Collections[state->collection].InputReportIds;

    // Without numbered reports the payload comes alone: room for len - 1 bytes.
    const size_t rawCap = numbered ? len : len - 1;
    std::vector<uint8_t> raw(std::max<size_t>(rawCap, 1));
    // One deadline for the whole call: reports of other collections do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (state->cancelled)
            return {HidRead::Failed, ECANCELED};
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{state->fd.Get(), POLLIN, 0}, {state->wakeFd.Get(), POLLIN, 0}};
        const int ready = poll(fds, 2, wait);
        if (ready == 0)
            return {HidRead::TimedOut, ETIMEDOUT};
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            PlatformDebug("poll", error);
            return {HidRead::Failed, error};
        }
        if (fds[1].revents != 0)
            return {HidRead::Failed, ECANCELED};  // cancelled or closed from another thread
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            PlatformDebug("poll: the node hung up", ENODEV);
            return {HidRead::Failed, ENODEV};  // the device has gone
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        const ssize_t n = read(state->fd.Get(), raw.data(), rawCap);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            const int error = errno;
            PlatformDebug("read", error);
            return {HidRead::Failed, error};  // EIO / ENODEV after removal
        }
        if (n == 0 && rawCap > 0)
            return {HidRead::Failed, ENODEV};
        if (PlaceInputReport(raw.data(), static_cast<size_t>(n), numbered, acceptIds, report, len))
            return {HidRead::Report, 0};
    }
}

void CHidrawPlatform::CancelIo(HidHandle handle)
{
    m_handles.Cancel(handle);
}

void CHidrawPlatform::Close(HidHandle handle)
{
    // A read still blocked on it wakes and fails; the fds close with the last user.
    m_handles.Close(handle);
}

std::unique_ptr<IHidMonitor> CHidrawPlatform::CreateMonitor()
{
    return std::make_unique<CHidrawMonitor>();
}
