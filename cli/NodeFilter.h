// SPDX-License-Identifier: MIT
// A view of a HID platform that shows only the interfaces of one node, so
// that the device search (which walks every interface) finds that dongle and
// no other: how a station's worker keeps to its own port.
#pragma once

#include <string>

#include "device/hid/ForwardingPlatform.h"

class CNodeFilterPlatform : public CForwardingPlatform {
public:
    // `node` as NodeOf gives it ("/dev/hidraw3"), or its last part ("hidraw3").
    CNodeFilterPlatform(IHidPlatform& inner, std::string node) : CForwardingPlatform(inner), m_node(std::move(node)) {}

    bool Matches(const std::string& path)
    {
        const std::string node = m_inner.NodeOf(path);
        return node == m_node || node.substr(node.find_last_of('/') + 1) == m_node;
    }

    HidInterfaceList ListInterfaces() override
    {
        HidInterfaceList list = m_inner.ListInterfaces();
        std::erase_if(list.interfaces, [this](const HidInterfaceInfo& i) { return !Matches(i.path); });
        return list;
    }

private:
    std::string m_node;
};
