// SPDX-License-Identifier: MIT
#include "ui/demo/DemoDongle.h"

#include <cerrno>

// For the 2217 variant, the base interfaces get a 05C1-shaped interface numbered 1 added, whose
// open fails with EBUSY. Every other variant gets the base list unchanged.
std::vector<VirtualInterfaceInfo> CDemoDongle::Interfaces() const
{
    std::vector<VirtualInterfaceInfo> interfaces = CVirtualDongle::Interfaces();
    if (Model().Variant() != DongleVariant::Gamepad2217)
        return interfaces;
    VirtualInterfaceInfo arrival = InterfaceOf(DongleVariant::Dongle05C1);
    arrival.interfaceNumber = 1;
    arrival.openError = EBUSY;
    interfaces.push_back(arrival);
    return interfaces;
}

bool CDemoDongle::OnOutput(size_t iface, const uint8_t* report, size_t len)
{
    // Only the gamepad's own interface talks.
    return iface == 0 && CVirtualDongle::OnOutput(iface, report, len);
}

std::shared_ptr<CDemoDongle> PlugDemoDongle(CVirtualHidBus& bus, DongleVariant variant, DongleFaultPlan faults,
                                            DongleTimeFn now, std::array<uint8_t, 4> version)
{
    // The dongle is made before it is plugged, since Plug takes it and AttachTo takes what Plug
    // returns.
    auto dongle = std::make_shared<CDemoDongle>(variant, version, std::move(faults), std::move(now));
    dongle->AttachTo(bus, bus.Plug(dongle));
    return dongle;
}
