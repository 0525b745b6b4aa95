// SPDX-License-Identifier: MIT
// A view of a HID platform that shows only the interfaces --device names, so
// that the device search (which walks every interface) finds that dongle and
// no other: how a station's worker keeps to its own port.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "device/DevicePath.h"
#include "device/HidDevice.h"
#include "device/hid/ForwardingPlatform.h"

class CNodeFilterPlatform : public CForwardingPlatform {
public:
    // `device` names the interface by its node as NodeOf gives it ("/dev/hidraw3")
    // or the node's last part ("hidraw3"), by a link to the node (udev's
    // /dev/hidraw/by-path and by-id names), by its port ("usb-0000:00:14.0-1.3")
    // or by its serial.
    CNodeFilterPlatform(IHidPlatform& inner, std::string device)
        : CForwardingPlatform(inner), m_device(std::move(device))
    {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::canonical(m_device, error);
        if (!error)
            m_target = target.string();
    }

    bool Matches(const HidInterfaceInfo& i)
    {
        // Paths, nodes and ports in the system's rule (case-insensitive on
        // Windows); a serial is the device's own text, byte for byte.
        if (!m_device.empty() && (SameDevicePath(i.port, m_device) || i.serial == m_device))
            return true;
        const std::string node = m_inner.NodeOf(i.path);
        return !node.empty() &&
               (SameDevicePath(node, m_device) || SameDevicePath(node.substr(node.find_last_of('/') + 1), m_device) ||
                (!m_target.empty() && SameDevicePath(node, m_target)));
    }

    // Other devices that --device names stay in the list: the search never
    // opens an interface of other ids, and DescribeDeviceMiss can tell the
    // person what was named instead.
    HidInterfaceList ListInterfaces() override
    {
        HidInterfaceList list = m_inner.ListInterfaces();
        std::erase_if(list.interfaces, [this](const HidInterfaceInfo& i) { return !Matches(i); });
        return list;
    }

private:
    std::string m_device;
    std::string m_target;  // where `m_device` leads when it is a path on disk
};

// Why --device `device` led to no dongle, when it names something other than
// one: "/dev/hidraw0 is not a dongle interface (046D:C52B)". Empty when it
// names nothing present, so that the caller's "no dongle" stands. `platform`
// is the filtered one; it is listed once.
inline std::string DescribeDeviceMiss(IHidPlatform& platform, const std::string& device)
{
    const HidInterfaceList list = platform.ListInterfaces();
    if (!DongleInterfaces(list).empty())
        return {};
    if (!list.interfaces.empty()) {
        const HidInterfaceInfo& i = list.interfaces.front();
        return device + " is not a dongle interface (" + VariantText(i.vendorId, i.productId) + ")";
    }
    std::error_code error;
    if (list.interfaces.empty() && std::filesystem::exists(device, error))
        return device + " is not a dongle interface";
    return {};
}
