// SPDX-License-Identifier: MIT
// The station on the real clock: eight simulated dongles at once against one
// alone, what the whole station (every worker included) costs in CPU, the
// pacing each worker kept, and how fast the command line reaches its first
// report after exec.
// Usage: bench_station [runs] [q7-upgrade-cli]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/EventJson.h"
#include "cli/Reporter.h"
#include "common/Subprocess.h"

namespace {

// The first Get Version waits 2000 ms after the open, by the protocol.
constexpr double kStartWaitMs = 2000.0;
// The protocol's own waits in one upgrade: 2000 ms, then 12 x 60 ms and 791 x 3 ms in the stream.
constexpr double kFloorMs = 2000.0 + 3093.0;

int64_t MonotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double CpuMs(const rusage& r)
{
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(r.ru_utime) + ms(r.ru_stime);
}

struct Launch {
    int64_t spawnMonoUs = 0;  // just before the fork
    double wallMs = 0;
    double cpuMs = 0;  // the child and everything it waited for
    int exitCode = -1;
    std::vector<RunResult> results;
};

Launch RunCli(const std::string& cli, const std::vector<std::string>& args)
{
    SubprocessOptions options;
    // The protocol's own waits: never virtual time, whatever this shell has set.
    options.env["Q7_SIMULATED_TIME"] = std::nullopt;
    options.guardSeconds = 120;
    Launch l;
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    l.spawnMonoUs = MonotonicUs();
    const SubprocessResult run = RunProgram(cli, args, options);
    l.wallMs = (MonotonicUs() - l.spawnMonoUs) / 1e3;
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    l.cpuMs = CpuMs(after) - CpuMs(before);
    l.exitCode = run.exitCode;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (auto e = ParseJsonLine(line); e && e->As<ResultEvent>())
            l.results.push_back(e->As<ResultEvent>()->result);
    if (!run.err.empty())
        std::fprintf(stderr, "%s", run.err.c_str());
    return l;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string cli = argc > 2 ? argv[2] : Q7_UPGRADE_CLI_BINARY;
    // The runs go into a history of their own, not the user's.
    const auto state = std::filesystem::temp_directory_path() / ("q7-bench-station-" + std::to_string(getpid()));
    std::filesystem::create_directories(state);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // Every figure here moves with whatever else the machine is doing.
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("station on the real clock, %ld core(s), load average %.2f, %d run(s) each; %s\n", cores, load[0], runs,
                cli.c_str());

    std::vector<double> wall1, wall8, cpuPerDongle;
    std::optional<int64_t> minGapUs;
    int passed = 0, total = 0;
    for (int run = 0; run < runs; ++run) {
        // Alternated, so that a slow spell on the machine touches both alike.
        const Launch one = RunCli(cli, {"station", "--simulate=1", "--json"});
        const Launch eight = RunCli(cli, {"station", "--simulate=8", "--json"});
        wall1.push_back(one.wallMs);
        wall8.push_back(eight.wallMs);
        cpuPerDongle.push_back(100.0 * eight.cpuMs / eight.wallMs / 8.0);
        for (const Launch* l : {&one, &eight})
            for (const RunResult& r : l->results) {
                ++total;
                passed += r.Passed();
                if (r.minDataGapUs)
                    minGapUs = std::min(minGapUs.value_or(*r.minDataGapUs), *r.minDataGapUs);
            }
        std::printf(
            "run %d: 1 dongle %.0f ms (exit %d); 8 dongles %.0f ms (exit %d, %zu results) = %.4f x; "
            "cpu %.0f ms = %.2f%% of a core per dongle\n",
            run + 1, one.wallMs, one.exitCode, eight.wallMs, eight.exitCode, eight.results.size(),
            eight.wallMs / one.wallMs, eight.cpuMs, cpuPerDongle.back());
    }
    std::printf("wall, 1 dongle through the station: median %.0f ms = %.4f x the protocol's %.0f ms (goal <= 1.02 x)\n",
                Median(wall1), Median(wall1) / kFloorMs, kFloorMs);
    std::printf("wall, 8 at once against 1 alone: %.4f x (median %.0f ms / %.0f ms; goal <= 1.03 x)\n",
                Median(wall8) / Median(wall1), Median(wall8), Median(wall1));
    std::printf("cpu, station and workers, per dongle: median %.2f%%, max %.2f%% of one core (goal <= 2%%)\n",
                Median(cpuPerDongle), *std::max_element(cpuPerDongle.begin(), cpuPerDongle.end()));
    std::printf("shortest gap after a data report, any worker: %s (goal never under 3 ms)\n",
                minGapUs ? (std::to_string(*minGapUs / 1000.0) + " ms").c_str() : "none reported");
    std::printf("results: %d of %d PASS\n", passed, total);

    // Exec to the first Get Version, less the protocol's 2000 ms wait (the
    // open's first 5 ms pass delay is counted in, as the run pays it).
    std::vector<double> startup;
    const int starts = std::max(5, runs * 2);
    for (int i = 0; i < starts; ++i) {
        const Launch l = RunCli(cli, {"upgrade", "--simulate", "--json"});
        if (l.results.size() == 1 && l.results[0].firstWriteMonoUs)
            startup.push_back((*l.results[0].firstWriteMonoUs - l.spawnMonoUs) / 1e3 - kStartWaitMs);
    }
    if (startup.empty()) {
        std::printf("start-up: no run reported its first write\n");
    } else {
        std::printf(
            "start-up, exec to first Get Version less %.0f ms, %zu runs: median %.2f ms, max %.2f ms "
            "(goal under 20 ms)\n",
            kStartWaitMs, startup.size(), Median(startup), *std::max_element(startup.begin(), startup.end()));
    }
    std::filesystem::remove_all(state);
    return 0;
}
