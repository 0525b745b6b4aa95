// SPDX-License-Identifier: MIT
// Prints how the waits of a full upgrade and a failed device search behave on
// this machine: the precise clock against a busy loop on a 1 ms tick.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "device/Clock.h"
#include "device/DebugLog.h"
#include "device/Variants.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "protocol/Downloader.h"

namespace {

uint64_t NowNs(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The waits of one upgrade run, in order: 2000 ms, then the data reports 3 ms
// apart with 60 ms after each 4096-byte step, and the search's 21 x 5 ms.
std::vector<uint32_t> UpgradeWaits()
{
    // The vector opens with the search's 21 waits of 5 ms and the 2000 ms wait, so the 5 ms waits
    // come first here; the total is 21 + 1 + 791 + 12 = 825 waits.
    std::vector<uint32_t> waits(21, 5);
    waits.push_back(2000);
    for (int i = 0; i < 791; ++i) {
        waits.push_back(3);
        // A 60 ms wait follows each 66th data wait (i = 65, 131, … 725), which fits only 11 of
        // them inside the 791 data waits, since the next would need i = 791.
        if (i % 66 == 65 && std::count(waits.begin(), waits.end(), 60u) < 12)
            waits.push_back(60);
    }
    // Tops the 60 ms waits up to exactly 12; with the loop's 11 this appends one more at the very
    // end.
    while (std::count(waits.begin(), waits.end(), 60u) < 12)
        waits.push_back(60);
    return waits;
}

// The old platform's wait: a millisecond counter read in a loop until the
// difference reaches `ms`. The counter is floor(monotonic ms), like a 1 ms tick.
class CTickBusyLoop : public IClock {
public:
    // The unsigned difference stays right when the 32-bit tick wraps. Because the tick is a floor,
    // a wait can end nearly 1 ms early: started at 0.99 ms with the tick at 0, a 3 ms wait ends
    // when the tick reads 3, after only 2.01 ms. Those are the early wakes Measure counts.
    void DelayMs(uint32_t ms) override
    {
        const uint32_t start = Tick();
        uint32_t now;
        do
            now = Tick();
        while (now - start < ms);
    }

private:
    // Truncating to 32 bits makes the tick wrap after about 49.7 days of monotonic time.
    static uint32_t Tick() { return static_cast<uint32_t>(NowNs(CLOCK_MONOTONIC) / 1'000'000); }
};

// CPU time as a percentage of wall time, the count of waits that ended before the asked time,
// overshoot figures in microseconds, and the measured against the summed asked time in ms.
struct Figures {
    double cpuPercent;
    size_t earlyWakes;
    double medianOvershootUs, p99OvershootUs, maxOvershootUs;
    double totalMs, idealMs;
};

Figures Measure(IClock& clock, const std::vector<uint32_t>& waits)
{
    std::vector<int64_t> overshootNs;
    overshootNs.reserve(waits.size());
    uint64_t ideal = 0;
    const uint64_t cpu0 = NowNs(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t wall0 = NowNs(CLOCK_MONOTONIC);
    // Each wait is timed on its own, so one long overshoot cannot hide behind an early one in the
    // total.
    for (uint32_t ms : waits) {
        const uint64_t t0 = NowNs(CLOCK_MONOTONIC);
        clock.DelayMs(ms);
        const uint64_t t1 = NowNs(CLOCK_MONOTONIC);
        // Both sides are made signed before subtracting, so an early wake gives a negative
        // overshoot and not a huge unsigned value.
        overshootNs.push_back(static_cast<int64_t>(t1 - t0) - static_cast<int64_t>(ms) * 1'000'000);
        ideal += uint64_t{ms} * 1'000'000;
    }
    const uint64_t wall = NowNs(CLOCK_MONOTONIC) - wall0;
    const uint64_t cpu = NowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;

    Figures f{};
    // This thread's CPU time over wall time: a busy loop comes out near 100%, a blocking wait near
    // 0.
    f.cpuPercent = 100.0 * static_cast<double>(cpu) / static_cast<double>(wall);
    f.earlyWakes =
        static_cast<size_t>(std::count_if(overshootNs.begin(), overshootNs.end(), [](int64_t o) { return o < 0; }));
    std::sort(overshootNs.begin(), overshootNs.end());
    // Index-based percentiles on the sorted overshoots need at least one wait; with 825 waits the
    // median is element 412 and the 99th percentile element 816.
    f.medianOvershootUs = static_cast<double>(overshootNs[overshootNs.size() / 2]) / 1e3;
    f.p99OvershootUs = static_cast<double>(overshootNs[overshootNs.size() * 99 / 100]) / 1e3;
    f.maxOvershootUs = static_cast<double>(overshootNs.back()) / 1e3;
    f.totalMs = static_cast<double>(wall) / 1e6;
    f.idealMs = static_cast<double>(ideal) / 1e6;
    return f;
}

class CNoDevice : public CVirtualHidDevice {
public:
    // Every plugged copy reports the same single interface, so the search finds 32 interfaces and
    // accepts none.
    std::vector<VirtualInterfaceInfo> Interfaces() const override
    {
        // Something HID-like that is neither variant: the search opens and closes each.
        return {{{0x046D, 0xC31C, 0x0100}, {0x06, 0x01, 9, 2}, 0, 0, "", "", "", ""}};
    }
    // Accepts every output report without answering, so nothing the search sends fails at the
    // write.
    bool OnOutput(size_t, const uint8_t*, size_t) override { return true; }
};

}  // namespace

int main()
{
    const std::vector<uint32_t> waits = UpgradeWaits();
    std::printf("Waits of one upgrade: %zu (1 x 2000 ms, 791 x 3 ms, 12 x 60 ms, 21 x 5 ms)\n\n", waits.size());

    CPreciseClock precise;
    CTickBusyLoop busy;
    const Figures p = Measure(precise, waits);
    const Figures b = Measure(busy, waits);

    std::printf("%-26s %16s %16s   goal\n", "", "precise clock", "1 ms tick loop");
    std::printf("%-26s %15.2f%% %15.2f%%   <= 2%%\n", "CPU time of wall time", p.cpuPercent, b.cpuPercent);
    std::printf("%-26s %16zu %16zu   0\n", "early wakes", p.earlyWakes, b.earlyWakes);
    std::printf("%-26s %13.1f us %13.1f us   <= 20 us\n", "median overshoot", p.medianOvershootUs, b.medianOvershootUs);
    std::printf("%-26s %13.1f us %13.1f us\n", "p99 overshoot", p.p99OvershootUs, b.p99OvershootUs);
    std::printf("%-26s %13.1f us %13.1f us\n", "max overshoot", p.maxOvershootUs, b.maxOvershootUs);
    std::printf("%-26s %13.1f ms %13.1f ms\n", "total", p.totalMs, b.totalMs);
    std::printf("%-26s %16.4f %16.4f   <= 1.015\n", "total / ideal", p.totalMs / p.idealMs, b.totalMs / b.idealMs);
    std::printf("%-26s %16.1f\n", "final wake margin (us)", static_cast<double>(precise.WakeMarginNs()) / 1e3);

    // A failed search: 32 interfaces, none a dongle, 21 passes 5 ms apart.
    size_t debugLines = 0;
    // The search's debug lines are counted, not printed, until the sink is cleared after
    // OpenDevice.
    SetDebugSink([&](std::string_view) { ++debugLines; });
    CVirtualHidBus bus;
    for (int i = 0; i < 32; ++i)
        bus.Plug(std::make_shared<CNoDevice>());
    CPreciseClock searchClock;
    CQuietObserver quiet;
    CDownloader downloader(bus, searchClock, quiet);
    const uint64_t s0 = NowNs(CLOCK_MONOTONIC);
    const uint64_t c0 = NowNs(CLOCK_THREAD_CPUTIME_ID);
    // With no dongle present this is expected to return false after all 21 passes, so wall time
    // should sit just above 21 x 5 ms = 105 ms.
    const bool found = downloader.OpenDevice();
    const double searchMs = static_cast<double>(NowNs(CLOCK_MONOTONIC) - s0) / 1e6;
    const double searchCpuMs = static_cast<double>(NowNs(CLOCK_THREAD_CPUTIME_ID) - c0) / 1e6;
    SetDebugSink({});

    std::printf("\nFailed search over 32 virtual interfaces (%s, %zu debug lines)\n", found ? "FOUND?" : "none found",
                debugLines);
    std::printf("%-26s %13.2f ms   ideal 105 ms of waits\n", "wall time", searchMs);
    std::printf("%-26s %13.2f ms\n", "CPU time", searchCpuMs);
    std::printf("%-26s %16.4f   <= 1.1\n", "wall / 105 ms", searchMs / 105.0);
    return 0;
}
