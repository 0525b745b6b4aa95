// SPDX-License-Identifier: MIT
// The progress bar on a terminal against -q: one simulated upgrade on the real
// clock each, drawn into a pseudo-terminal whose reader is slow. The run's wall
// time and its smallest gap between data reports must come out the same: the
// engine's pacing never waits for a terminal to draw.
// Usage: bench_console [pairs] [terminal read delay, ms]
#include <pty.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "cli/ConsoleStyle.h"
#include "cli/Reporter.h"
#include "cli/Simulate.h"
#include "cli/UpgradeRun.h"
#include "device/Clock.h"

namespace {

struct Figures {
    double wallMs = 0;
    double minGapUs = 0;
    bool pass = false;
};

Figures RunOnce(bool quiet, int readDelayMs)
{
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        std::perror("openpty");
        std::exit(1);
    }
    // A terminal that takes its time: a small read, then a pause.
    std::thread reader([&] {
        char buffer[256];
        while (read(master, buffer, sizeof buffer) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs));
    });
    Figures f;
    {
        __gnu_cxx::stdio_filebuf<char> buffer(slave, std::ios::out);
        std::ostream out(&buffer);
        SimulatedDongle dongle;
        CSimulatedBus bus(dongle, "virtual1");
        CPreciseClock clock;
        const auto reporter = CreateReporter(OutputMode::Terminal, out, ConsoleStyle{true, true, false, true}, quiet);
        CUpgradeRun run(bus.Platform(), clock, *reporter, nullptr);
        const auto start = std::chrono::steady_clock::now();
        const RunResult result = run.Run(RunOptions{});
        f.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        f.minGapUs = static_cast<double>(bus.Timed().MinDataGapUs().value_or(-1));
        f.pass = result.outcome == Outcome::Pass;
    }  // closes the slave
    close(master);
    reader.join();
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const int readDelayMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5;
    std::printf("terminal: a pty read 256 bytes at a time, %d ms apart\n", readDelayMs);
    for (int i = 0; i < pairs; ++i) {
        const Figures bar = RunOnce(false, readDelayMs);
        const Figures quiet = RunOnce(true, readDelayMs);
        std::printf(
            "bar: %.1f ms, smallest data gap %.0f us%s | -q: %.1f ms, %.0f us%s | wall %+.2f %%, gap %+.2f %%\n",
            bar.wallMs, bar.minGapUs, bar.pass ? "" : " (not PASS)", quiet.wallMs, quiet.minGapUs,
            quiet.pass ? "" : " (not PASS)", 100.0 * (bar.wallMs - quiet.wallMs) / quiet.wallMs,
            100.0 * (bar.minGapUs - quiet.minGapUs) / quiet.minGapUs);
    }
    return 0;
}
