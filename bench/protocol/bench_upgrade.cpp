// SPDX-License-Identifier: MIT
// A full upgrade against the virtual dongle on the real clock: how close the
// run comes to the protocol's own waits, how late each wait ends (never
// early), and what it costs in CPU. The same source for Linux and Windows
// (clock_gettime comes from winpthreads there).
// Usage: bench_upgrade [runs]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/Downloader.h"
#include "sim/VirtualDongle.h"

namespace {

// 2000 ms before the first report, 12 x 60 ms and 791 x 3 ms between data reports.
constexpr double kFloorMs = 2000.0 + 3093.0;
// Three 3 ms waits after the stream (before ReadBack, after 100%, before FileIsOK).
constexpr double kTailMs = 9.0;

double NowMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The precise clock, with how long each wait really took beyond what was asked.
class CTimedClock : public IClock {
public:
    void DelayMs(uint32_t ms) override
    {
        const auto start = std::chrono::steady_clock::now();
        m_clock.DelayMs(ms);
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        m_overshootUs.push_back(took.count() - ms * 1e3);
    }
    void Interrupt() override { m_clock.Interrupt(); }

    uint64_t WakeMarginNs() const { return m_clock.WakeMarginNs(); }
    // How many waits ended early (the goal is none), and the median and 99th
    // percentile of how late they ended, in microseconds.
    size_t Waits() const { return m_overshootUs.size(); }
    size_t Early() const
    {
        return static_cast<size_t>(
            std::count_if(m_overshootUs.begin(), m_overshootUs.end(), [](double us) { return us < 0; }));
    }
    double PercentileUs(double p) const
    {
        if (m_overshootUs.empty())
            return 0;
        std::vector<double> sorted = m_overshootUs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
    }

private:
    CPreciseClock m_clock;
    std::vector<double> m_overshootUs;
};

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    std::printf("full upgrade, virtual dongle, real clock; floor %.0f ms (+%.0f ms of waits after the stream)\n",
                kFloorMs, kTailMs);
    bool allPassed = true;
    for (int run = 0; run < runs; ++run) {
        CVirtualHidBus bus;
        CTimedClock clock;
        auto dongle = PlugDongle(bus, DongleVariant::Dongle05C1);
        CQuietObserver quiet;
        CDownloader downloader(bus, clock, quiet);
        if (!downloader.OpenDevice()) {
            std::fprintf(stderr, "the virtual dongle was not found\n");
            return 1;
        }
        uint8_t version[4] = {};
        const double wall0 = NowMs(CLOCK_MONOTONIC);
        const double cpu0 = NowMs(CLOCK_PROCESS_CPUTIME_ID);
        const bool ok = downloader.Download(false, version);
        const double wall = NowMs(CLOCK_MONOTONIC) - wall0;
        const double cpu = NowMs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        allPassed = allPassed && ok && dongle->Model().FileIsOkCount() == 1;

        // How late the stream's pauses ended, from the dongle's own timeline.
        const auto timeline = dongle->Model().Timeline();
        const double streamMs = timeline.size() > 806 ? double(timeline[806].timeMs - timeline[3].timeMs) : 0;
        std::printf(
            "run %d: %s  wall %.1f ms = %.4f x floor (%.4f x floor+tail)  stream %.0f ms (waits 3093)  "
            "cpu %.1f ms = %.2f%% of wall  wake margin %.0f us\n",
            run + 1, ok ? "PASS" : "FAIL", wall, wall / kFloorMs, wall / (kFloorMs + kTailMs), streamMs, cpu,
            100.0 * cpu / wall, clock.WakeMarginNs() / 1e3);
        std::printf("       %zu waits: %zu early, overshoot median %.0f us, p99 %.0f us\n", clock.Waits(),
                    clock.Early(), clock.PercentileUs(0.5), clock.PercentileUs(0.99));
    }
    std::printf("goals: <= 1.015 x floor, <= 2%% CPU, no early wait\n");
    return allPassed ? 0 : 1;
}
