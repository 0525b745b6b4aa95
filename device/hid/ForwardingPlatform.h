// SPDX-License-Identifier: MIT
// A platform that hands every call to another one: the base of views that
// change one or two calls (a filtered list, timed writes, failing queries).
#pragma once

#include "device/hid/HidPlatform.h"

// Every override calls the same method on `m_inner` with unchanged arguments and returns its
// result. A subclass therefore overrides only the calls it alters and keeps plain forwarding for
// the rest.
class CForwardingPlatform : public IHidPlatform {
public:
    // Holds a reference, not ownership, so the inner platform must outlive this view.
    explicit CForwardingPlatform(IHidPlatform& inner) : m_inner(inner) {}

    HidInterfaceList ListInterfaces() override { return m_inner.ListInterfaces(); }
    std::string NodeOf(const std::string& path) override { return m_inner.NodeOf(path); }
    HidHandle Open(const std::string& path, HidOpenError& error) override { return m_inner.Open(path, error); }
    bool GetAttributes(HidHandle h, HidAttributes& a) override { return m_inner.GetAttributes(h, a); }
    bool GetCaps(HidHandle h, HidCaps& c) override { return m_inner.GetCaps(h, c); }
    bool GetPhysical(HidHandle h, std::string& phys) override { return m_inner.GetPhysical(h, phys); }
    bool GetSerial(HidHandle h, std::string& serial) override { return m_inner.GetSerial(h, serial); }
    HidResult Write(HidHandle h, const uint8_t* r, size_t n) override { return m_inner.Write(h, r, n); }
    HidReadResult Read(HidHandle h, uint8_t* r, size_t n, int t) override { return m_inner.Read(h, r, n, t); }
    void CancelIo(HidHandle h) override { m_inner.CancelIo(h); }
    void Close(HidHandle h) override { m_inner.Close(h); }
    // Monitors come straight from the inner platform, so a subclass that changes ListInterfaces
    // does not change what a monitor reports unless it overrides this too.
    std::unique_ptr<IHidMonitor> CreateMonitor() override { return m_inner.CreateMonitor(); }
    std::string ErrorText(int code) override { return m_inner.ErrorText(code); }

protected:
    // Protected so that subclasses reach the inner platform directly, for example to call its
    // ListInterfaces in their own override.
    IHidPlatform& m_inner;
};
