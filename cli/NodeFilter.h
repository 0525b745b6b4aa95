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

    HidListResult InterfacePath(uint32_t position, std::string& path) override
    {
        uint32_t seen = 0;
        std::string candidate;
        for (uint32_t p = 0;; ++p) {
            const HidListResult r = m_inner.InterfacePath(p, candidate);
            if (r == HidListResult::NoInterface || r == HidListResult::ListUnavailable)
                return r;
            if (r == HidListResult::Ok && Matches(candidate) && seen++ == position) {
                path = candidate;
                return HidListResult::Ok;
            }
        }
    }

private:
    std::string m_node;
};
