// SPDX-License-Identifier: MIT
// What one look at the list of HID interfaces costs: SetupAPI and the
// configuration manager over this system's interfaces, and the rescan
// monitor's comparison over a virtual bus of 100 interfaces. The window does
// both off its own thread; these are the figures behind that.
// Usage: bench_rescan [walks]
#include "device/hid/virtual/VirtualHidBus.h"
#include "device/hid/win/WinHidPlatform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A device of `count` interfaces, each a keyboard-like HID interface.
class CManyInterfaces : public CVirtualHidDevice {
public:
    explicit CManyInterfaces(int count) : m_count(count) {}
    std::vector<VirtualInterfaceInfo> Interfaces() const override
    {
        std::vector<VirtualInterfaceInfo> out(static_cast<size_t>(m_count));
        for (int i = 0; i < m_count; ++i) {
            out[static_cast<size_t>(i)].attributes = {0x046D, static_cast<uint16_t>(0xC000 + i), 1};
            out[static_cast<size_t>(i)].caps = {6, 1, 9, 2};
            out[static_cast<size_t>(i)].interfaceNumber = i;
        }
        return out;
    }
    bool OnOutput(size_t, const uint8_t*, size_t) override { return true; }

private:
    int m_count;
};

struct Figures {
    double medianMs, maxMs;
};

Figures Time(int walks, const std::function<void()>& walk)
{
    std::vector<double> ms;
    for (int i = 0; i < walks; ++i) {
        const auto start = std::chrono::steady_clock::now();
        walk();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv)
{
    const int walks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

    CWinHidPlatform platform;
    size_t present = 0;
    const Figures system = Time(walks, [&] { present = platform.ListInterfaces().interfaces.size(); });
    std::printf("SetupAPI walk, %zu interfaces here: median %.2f ms, max %.2f ms (%d walks)\n", present,
                system.medianMs, system.maxMs, walks);

    CVirtualHidBus bus;
    bus.Plug(std::make_shared<CManyInterfaces>(100));
    const auto monitor = CWinHidPlatform::CreateRescanMonitor([&] { return bus.ListInterfaces(); });
    const Figures virtualBus = Time(walks, [&] { monitor->TakeNotifications(); });
    std::printf("rescan over 100 virtual interfaces: median %.3f ms, max %.3f ms (%d walks)\n", virtualBus.medianMs,
                virtualBus.maxMs, walks);
    return 0;
}
