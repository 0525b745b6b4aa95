// SPDX-License-Identifier: MIT
// Seeded random station runs: `station --simulate=...` with 2 to 6 dongles of
// random faults, and zero, one or two SIGINTs at random moments (counted in
// the station's output lines). After each: the station exited, no worker or
// anything in a worker's process group survives, nothing is left unreaped,
// and the history holds one record for every worker that started.
//
// Q7_STATION_SCHEDULES=N runs N (seeds Q7_STATION_SCHEDULE_FIRST.., default
// 1..5); Q7_STATION_SCHEDULE_SEED=S runs only seed S. A seed fixes the dongles
// and the signals' moments, not the processes' timing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Subprocess.h"
#include "history/History.h"

namespace {

using nlohmann::json;

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

struct StationSchedule {
    uint32_t seed = 0;
    std::vector<std::string> dongles;  // one fault entry each
    unsigned maxParallel = 0;
    std::vector<size_t> sigintAtLine;  // SIGINT when this many lines have come (0: at the first)

    std::string Dongles() const
    {
        std::string joined;
        for (const auto& d : dongles)
            joined += (joined.empty() ? "" : ",") + d;
        return joined;
    }
    std::string Describe() const
    {
        std::ostringstream s;
        s << "seed " << seed << ": station --simulate=" << Dongles() << " --reply-timeout 1";
        if (maxParallel)
            s << " --max-parallel " << maxParallel;
        s << " --json; SIGINT at lines [";
        for (size_t i = 0; i < sigintAtLine.size(); ++i)
            s << (i ? ", " : "") << sigintAtLine[i];
        s << "]";
        return s.str();
    }
};

StationSchedule MakeStationSchedule(uint32_t seed)
{
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    StationSchedule s;
    s.seed = seed;
    const uint32_t n = pick(2, 6);
    for (uint32_t i = 0; i < n; ++i) {
        switch (pick(0, 5)) {
        case 0: s.dongles.push_back("ok"); break;
        case 1: s.dongles.push_back("wrong-readbacks=5"); break;
        case 2: s.dongles.push_back("complete=silent"); break;
        case 3: s.dongles.push_back("unplug-at-data=" + std::to_string(pick(0, 802))); break;
        case 4: s.dongles.push_back("no-permission"); break;
        default: s.dongles.push_back("busy"); break;
        }
    }
    s.maxParallel = pick(0, 2) == 0 ? pick(1, n) : 0;
    const uint32_t signals = pick(0, 2);
    size_t at = 0;
    for (uint32_t i = 0; i < signals; ++i) {
        // A few dozen lines per dongle: anywhere from the start to past the end.
        at += pick(0, 30 * n);
        s.sigintAtLine.push_back(at);
    }
    return s;
}

std::vector<RunRecord> HistoryAt(const std::string& path, std::string& error)
{
    if (!std::filesystem::exists(path))
        return {};
    return CHistory(path).Query(std::nullopt, error).value_or(std::vector<RunRecord>{});
}

// A group with no process left answers ESRCH.
bool GroupAlive(pid_t group)
{
    return kill(-group, 0) == 0 || errno == EPERM;
}

std::vector<std::string> RunStationSchedule(const StationSchedule& s)
{
    std::vector<std::string> problems;
    const std::string state = MakeTempDir("q7-station-sched");
    std::map<std::string, std::vector<pid_t>> started;  // node -> its workers, in order
    std::map<std::string, int> results;
    size_t lines = 0, sent = 0, unparsed = 0;

    SubprocessOptions options;
    options.env.emplace("XDG_STATE_HOME", state);
    // Virtual time: the moments that matter are counted in lines, not waited for.
    options.env.emplace("Q7_SIMULATED_TIME", "virtual");
    options.guardSeconds = 120;
    options.onLine = [&](const std::string& line, pid_t station) {
        while (sent < s.sigintAtLine.size() && lines >= s.sigintAtLine[sent]) {
            kill(station, SIGINT);
            ++sent;
        }
        ++lines;
        const json e = json::parse(line, nullptr, false);
        if (!e.is_object()) {
            ++unparsed;
            return;
        }
        const std::string event = e.value("event", "");
        const std::string node = e.value("node", "");
        if (event == "started")
            started[node].push_back(e.value("pid", -1));
        else if (event == "result")
            ++results[node];
    };
    std::vector<std::string> args{"station", "--simulate=" + s.Dongles(), "--reply-timeout", "1", "--json"};
    if (s.maxParallel) {
        args.push_back("--max-parallel");
        args.push_back(std::to_string(s.maxParallel));
    }
    const SubprocessResult r = RunProgram(Q7_UPGRADE_CLI_BINARY, args, options);

    if (r.exitCode == -1)
        problems.push_back("the station did not exit (killed by the guard or a signal)\n" + r.err);
    else if (r.exitCode != 0 && r.exitCode != 1)
        problems.push_back("station exit code " + std::to_string(r.exitCode) + "\n" + r.err);
    if (unparsed)
        problems.push_back(std::to_string(unparsed) + " line(s) were not JSON");

    // Orphans come to this process (a subreaper): one still here, running or dead, is a leak.
    int status = 0;
    for (pid_t p; (p = waitpid(-1, &status, WNOHANG)) != -1;) {
        if (p == 0) {
            problems.push_back("a process the station started is still running");
            break;
        }
        problems.push_back("process " + std::to_string(p) + " was left unreaped");
    }
    size_t workers = 0;
    std::multiset<std::string> startedNodes;
    for (const auto& [node, pids] : started) {
        for (pid_t pid : pids) {
            ++workers;
            startedNodes.insert(node);
            if (pid > 0 && GroupAlive(pid))
                problems.push_back(node + ": worker " + std::to_string(pid) + "'s process group outlived the station");
        }
        if (results[node] != static_cast<int>(pids.size()))
            problems.push_back(node + ": " + std::to_string(pids.size()) + " started, " +
                               std::to_string(results[node]) + " result(s)");
    }

    std::string error;
    const auto records = HistoryAt(state + "/q7-upgrade/history.sqlite3", error);
    if (!error.empty())
        problems.push_back("history: " + error);
    std::multiset<std::string> recordedNodes;
    for (const RunRecord& rec : records)
        recordedNodes.insert(rec.node);
    if (recordedNodes != startedNodes) {
        std::string text =
            std::to_string(workers) + " worker(s) started, " + std::to_string(records.size()) + " record(s):";
        for (const RunRecord& rec : records)
            text += " " + rec.node + "=" + rec.result + (rec.failedStep.empty() ? "" : "/" + rec.failedStep);
        problems.push_back(text);
    }
    std::printf("[ station  ] %s: %zu SIGINT sent, %zu worker(s), %zu record(s), exit %d\n", s.Describe().c_str(), sent,
                workers, records.size(), r.exitCode);
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
    return problems;
}

}  // namespace

TEST(StationSchedules, RandomFaultsAndSigintsLeaveNoProcessAndOneRecordPerWorker)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<uint32_t> seeds;
    if (const int one = EnvInt("Q7_STATION_SCHEDULE_SEED", -1); one >= 0) {
        seeds.push_back(static_cast<uint32_t>(one));
    } else {
        const int first = EnvInt("Q7_STATION_SCHEDULE_FIRST", 1);
        const int count = EnvInt("Q7_STATION_SCHEDULES", 5);
        for (int i = 0; i < count; ++i)
            seeds.push_back(static_cast<uint32_t>(first + i));
    }
    for (uint32_t seed : seeds) {
        const StationSchedule s = MakeStationSchedule(seed);
        for (const std::string& p : RunStationSchedule(s))
            ADD_FAILURE() << p << "\n  replay: Q7_STATION_SCHEDULE_SEED=" << seed << "\n  " << s.Describe();
    }
}
