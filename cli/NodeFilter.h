// A view of a HID platform that shows only the interfaces of one node, so
// that the device search (which walks every interface) finds that dongle and
// no other: how a station's worker keeps to its own port.
#pragma once

#include <string>

#include "device/hid/HidPlatform.h"

class CNodeFilterPlatform : public IHidPlatform {
public:
    // `node` as NodeOf gives it ("/dev/hidraw3"), or its last part ("hidraw3").
    CNodeFilterPlatform(IHidPlatform& inner, std::string node) : m_inner(inner), m_node(std::move(node)) {}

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
    std::string NodeOf(const std::string& path) override { return m_inner.NodeOf(path); }
    HidHandle Open(const std::string& path, HidOpenError& error) override { return m_inner.Open(path, error); }
    bool GetAttributes(HidHandle h, HidAttributes& a) override { return m_inner.GetAttributes(h, a); }
    bool GetCaps(HidHandle h, HidCaps& c) override { return m_inner.GetCaps(h, c); }
    bool GetPhysical(HidHandle h, std::string& phys) override { return m_inner.GetPhysical(h, phys); }
    bool Write(HidHandle h, const uint8_t* r, size_t n) override { return m_inner.Write(h, r, n); }
    HidRead Read(HidHandle h, uint8_t* r, size_t n, int t) override { return m_inner.Read(h, r, n, t); }
    void CancelIo(HidHandle h) override { m_inner.CancelIo(h); }
    void Close(HidHandle h) override { m_inner.Close(h); }
    std::unique_ptr<IHidMonitor> CreateMonitor() override { return m_inner.CreateMonitor(); }

private:
    IHidPlatform& m_inner;
    std::string m_node;
};
