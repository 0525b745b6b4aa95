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

class CDemoDongle : public CVirtualHidDevice {
public:
    CDemoDongle(DongleVariant variant, DongleFaultPlan faults, DongleTimeFn now = {},
                std::array<uint8_t, 4> version = {0x09, 0x02, 0x01, 0x00});

    CDongleModel& Model() { return m_model; }
    void AttachTo(CVirtualHidBus& bus, uint32_t busId);

    std::vector<VirtualInterfaceInfo> Interfaces() const override;
    bool OnOutput(size_t iface, const uint8_t* report, size_t len) override;

private:
    CDongleModel m_model;
    DongleTimeFn m_now;
    std::mutex m_mutex;
    CVirtualHidBus* m_bus = nullptr;
    uint32_t m_busId = 0;
};

// Plugs a dongle of `variant` in; its interfaces arrive at once.
std::shared_ptr<CDemoDongle> PlugDemoDongle(CVirtualHidBus& bus, DongleVariant variant, DongleFaultPlan faults = {},
                                            DongleTimeFn now = {},
                                            std::array<uint8_t, 4> version = {0x09, 0x02, 0x01, 0x00});
