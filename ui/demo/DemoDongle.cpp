#include "ui/demo/DemoDongle.h"

#include <chrono>

CDemoDongle::CDemoDongle(DongleVariant variant, DongleFaultPlan faults, DongleTimeFn now,
                         std::array<uint8_t, 4> version)
    : m_model(variant, version, std::move(faults)), m_now(std::move(now))
{
    if (!m_now)
        m_now = [] {
            using namespace std::chrono;
            return static_cast<uint64_t>(
                duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        };
}

void CDemoDongle::AttachTo(CVirtualHidBus& bus, uint32_t busId)
{
    std::lock_guard lock(m_mutex);
    m_bus = &bus;
    m_busId = busId;
}

std::vector<VirtualInterfaceInfo> CDemoDongle::Interfaces() const
{
    const DongleIdentity id = IdentityOf(m_model.Variant());
    VirtualInterfaceInfo info;
    info.attributes = {id.vendorId, id.productId, 0x0100};
    info.caps = {id.usage, id.usagePage, id.inputLen, id.outputLen};
    if (m_model.Variant() != DongleVariant::Gamepad2217)
        return {info};
    const DongleIdentity dongle = IdentityOf(DongleVariant::Dongle05C1);
    VirtualInterfaceInfo arrival;
    arrival.attributes = {dongle.vendorId, dongle.productId, 0x0100};
    arrival.caps = {dongle.usage, dongle.usagePage, dongle.inputLen, dongle.outputLen};
    arrival.interfaceNumber = 1;
    arrival.openRefused = true;
    return {info, arrival};
}

bool CDemoDongle::OnOutput(size_t iface, const uint8_t* report, size_t len)
{
    if (iface != 0)
        return false;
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
            std::lock_guard lock(m_mutex);
            bus = m_bus;
            id = m_busId;
        }
        if (bus)  // the bus calls devices outside its lock
            bus->Unplug(id);
    }
    return response.accepted;
}

std::shared_ptr<CDemoDongle> PlugDemoDongle(CVirtualHidBus& bus, DongleVariant variant, DongleFaultPlan faults,
                                            DongleTimeFn now, std::array<uint8_t, 4> version)
{
    auto dongle = std::make_shared<CDemoDongle>(variant, std::move(faults), std::move(now), version);
    const uint32_t id = bus.Plug(dongle);
    dongle->AttachTo(bus, id);
    return dongle;
}
