// SPDX-License-Identifier: MIT
// A full upgrade against the virtual dongle on the real clock: how close the
// run comes to the protocol's own waits, and what it costs in CPU.
// Usage: bench_upgrade [runs]
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    std::printf("full upgrade, virtual dongle, real clock; floor %.0f ms (+%.0f ms of waits after the stream)\n",
                kFloorMs, kTailMs);
    bool allPassed = true;
    for (int run = 0; run < runs; ++run) {
        CVirtualHidBus bus;
        CPreciseClock clock;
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
    }
    std::printf("goals: <= 1.015 x floor, <= 2%% CPU\n");
    return allPassed ? 0 : 1;
}
