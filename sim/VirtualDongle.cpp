// SPDX-License-Identifier: MIT
#include "sim/VirtualDongle.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {
uint64_t MonotonicMs()
{
    using namespace std::chrono;
    // steady_clock never goes back, so timeline stamps stay in order.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string NextSerial()
{
    // The counter is shared by every dongle in the process, so the first serial is "Q7SIM-0001";
    // above 9999 the number just grows wider.
    static std::atomic<unsigned> made{0};
    char buf[24];
    std::snprintf(buf, sizeof buf, "Q7SIM-%04u", ++made);
    return buf;
}
}  // namespace

CVirtualDongle::CVirtualDongle(DongleVariant variant, std::array<uint8_t, 4> version, DongleFaultPlan faults,
                               DongleTimeFn now)
    : m_model(variant, version, std::move(faults)),
      m_now(now ? std::move(now) : DongleTimeFn(MonotonicMs)),
      m_serial(NextSerial())
{
}

void CVirtualDongle::AttachTo(CVirtualHidBus& bus, uint32_t busId)
{
    // Locked because OnOutput reads m_bus and m_busId when the model asks to unplug.
    std::lock_guard lock(m_mutex);
    m_bus = &bus;
    m_busId = busId;
}

uint32_t CVirtualDongle::BusId() const
{
    std::lock_guard lock(m_mutex);
    return m_busId;
}

bool CVirtualDongle::Unplugged() const
{
    std::lock_guard lock(m_mutex);
    return m_unplugged;
}

VirtualInterfaceInfo InterfaceOf(DongleVariant variant)
{
    const DongleIdentity id = IdentityOf(variant);
    VirtualInterfaceInfo info;
    info.attributes = {id.vendorId, id.productId, 0x0100};
    info.caps = {id.usage, id.usagePage, id.inputLen, id.outputLen};
    return info;
}

std::vector<VirtualInterfaceInfo> CVirtualDongle::Interfaces() const
{
    VirtualInterfaceInfo info = InterfaceOf(m_model.Variant());
    // m_realPhys stays empty unless PresentAsReal was called.
    info.phys = m_realPhys;
    info.port = m_port;
    info.serial = m_serial;
    return {info};
}

bool CVirtualDongle::OnOutput(size_t iface, const uint8_t* report, size_t len)
{
    // The model's inputs are delivered in order; a nullopt entry becomes a failed read on that
    // interface.
    DongleResponse response = m_model.OnOutput(report, len, m_now());
    for (auto& input : response.inputs) {
        if (input)
            Input(iface, std::move(*input));
        else
            InputFailure(iface);
    }
    if (response.unplug) {
        CVirtualHidBus* bus;
        uint32_t id;
        {
            // Bus and id are copied under the lock and Unplug is called after it is released, so
            // this mutex is never held while the bus works.
            std::lock_guard lock(m_mutex);
            bus = m_bus;
            id = m_busId;
            m_unplugged = true;
        }
        // The bus calls us outside its lock, so we can leave it from here.
        if (bus)
            bus->Unplug(id);
    }
    // false tells the bus that the write failed, as it does for the write that unplugs the dongle.
    return response.accepted;
}

std::shared_ptr<CVirtualDongle> PlugDongle(CVirtualHidBus& bus, DongleVariant variant, DongleFaultPlan faults,
                                           DongleTimeFn now, std::array<uint8_t, 4> version)
{
    auto dongle = std::make_shared<CVirtualDongle>(variant, version, std::move(faults), std::move(now));
    // The bus id is known only after Plug, so the dongle is attached after it is plugged in.
    const uint32_t id = bus.Plug(dongle);
    dongle->AttachTo(bus, id);
    return dongle;
}
