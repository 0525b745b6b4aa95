// SPDX-License-Identifier: MIT
// A virtual dongle for the demo, the window tests and the benchmark.
//
// The window starts a worker only for interfaces named like the 05C1 dongle.
// A 0738:2217 gamepad alone never starts one, so the 2217 case is a device
// that shows two interfaces: the gamepad (iface 0, which the search opens)
// and a dongle-named interface that cannot be opened (iface 1, which only
// brings the arrival). The 05C1 case is the plain dongle.
#pragma once

#include <memory>

#include "device/hid/virtual/VirtualHidBus.h"
#include "sim/DongleModel.h"
#include "sim/VirtualDongle.h"

class CDemoDongle : public CVirtualDongle {
public:
    using CVirtualDongle::CVirtualDongle;

    std::vector<VirtualInterfaceInfo> Interfaces() const override;
    bool OnOutput(size_t iface, const uint8_t* report, size_t len) override;
};

// Plugs a dongle of `variant` in; its interfaces arrive at once.
std::shared_ptr<CDemoDongle> PlugDemoDongle(CVirtualHidBus& bus, DongleVariant variant, DongleFaultPlan faults = {},
                                            DongleTimeFn now = {},
                                            std::array<uint8_t, 4> version = {0x09, 0x02, 0x01, 0x00});
