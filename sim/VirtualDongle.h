// SPDX-License-Identifier: MIT
// The dongle model plugged into the in-process HID bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "device/hid/virtual/VirtualHidBus.h"
#include "sim/DongleModel.h"

// Milliseconds on whatever clock the test or benchmark runs on (e.g. the
// virtual clock's NowMs); stamps the dongle's timeline.
using DongleTimeFn = std::function<uint64_t()>;

// The one interface a dongle of `variant` shows on the bus: its ids and caps.
VirtualInterfaceInfo InterfaceOf(DongleVariant variant);

class CVirtualDongle : public CVirtualHidDevice {
public:
    // Without a time function the timeline is stamped with the monotonic clock.
    explicit CVirtualDongle(DongleVariant variant = DongleVariant::Dongle05C1,
                            std::array<uint8_t, 4> version = {0x09, 0x02, 0x01, 0x00}, DongleFaultPlan faults = {},
                            DongleTimeFn now = {});

    CDongleModel& Model() { return m_model; }
    const CDongleModel& Model() const { return m_model; }

    // Shows the bus `phys` as the dongle's location, as a real USB dongle
    // would, instead of the simulated one. Before it is plugged in.
    void PresentAsReal(std::string phys) { m_realPhys = std::move(phys); }

    // Shows `port` as where the dongle is plugged in (the bus names one
    // otherwise), so that a re-plug comes back on the same port. Before it is plugged in.
    void SetPort(std::string port) { m_port = std::move(port); }
    // "Q7SIM-0001": every dongle made in this process has its own, for life.
    const std::string& Serial() const { return m_serial; }

    // Where the dongle sits, so that it can leave the bus by itself.
    void AttachTo(CVirtualHidBus& bus, uint32_t busId);
    uint32_t BusId() const;
    bool Unplugged() const;

    // CVirtualHidDevice
    std::vector<VirtualInterfaceInfo> Interfaces() const override;
    bool OnOutput(size_t iface, const uint8_t* report, size_t len) override;

private:
    CDongleModel m_model;
    DongleTimeFn m_now;
    std::string m_realPhys;
    std::string m_port;
    std::string m_serial;
    mutable std::mutex m_mutex;
    CVirtualHidBus* m_bus = nullptr;
    uint32_t m_busId = 0;
    bool m_unplugged = false;
};

// Creates a dongle and plugs it into `bus` (its interface arrives at once).
std::shared_ptr<CVirtualDongle> PlugDongle(CVirtualHidBus& bus, DongleVariant variant = DongleVariant::Dongle05C1,
                                           DongleFaultPlan faults = {}, DongleTimeFn now = {},
                                           std::array<uint8_t, 4> version = {0x09, 0x02, 0x01, 0x00});
