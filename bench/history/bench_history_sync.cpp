// SPDX-License-Identifier: MIT
// The factory's shared history against a throwaway PostgreSQL server with TLS
// (tests/server/pg-throwaway): how fast `history sync` sends runs that wait
// (a local history filled with N records, then one sync), and what a server
// adds to a simulated station session, against the same session with none.
// Usage: bench_history_sync [runs=10000] [sessions=3] [q7-upgrade-cli]
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Subprocess.h"
#include "history/History.h"

namespace {

double NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// RunProgram takes a path; psql is wherever PATH has it.
std::string FindInPath(const std::string& name)
{
    // Splits PATH on ':' and skips empty entries. When nothing executable is found, it still
    // returns /usr/bin/<name>, so a missing psql shows up later as a failing Run.
    std::istringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (std::string d; std::getline(path, d, ':');)
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0)
            return d + "/" + name;
    return "/usr/bin/" + name;
}

std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    // Strips spaces, tabs, CR and LF at both ends; an all-whitespace string gives "".
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// pg-throwaway's env file: `export NAME='value'` lines, into this process's environment.
bool LoadEnv(const std::string& file)
{
    // Returns false only when the file cannot be opened; lines without a leading "export " or
    // without '=' are skipped.
    std::ifstream in(file);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("export ", 0) != 0)
            continue;
        line = line.substr(7);
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1), plain;
        // Single-quoted pieces, with '\'' for a quote inside.
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\'') {
                const auto end = value.find('\'', i + 1);
                plain += value.substr(i + 1, end - i - 1);
                i = end;
            } else if (value[i] == '\\' && i + 1 < value.size()) {
                plain += value[++i];
            } else {
                plain += value[i];
            }
        }
        // Overwrite is on, so the file's values replace any this process already had.
        setenv(line.substr(0, eq).c_str(), plain.c_str(), 1);
    }
    return true;
}

// The GRANT and REVOKE statements server-init prints, each from its first word to its semicolon.
std::string Grants(const std::string& out)
{
    std::istringstream lines(out);
    std::string grants;
    bool on = false;
    for (std::string line; std::getline(lines, line);) {
        std::string lower = Trim(line);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // The test is case-insensitive and made on the trimmed line, but the line is kept as
        // printed; a statement runs from its GRANT or REVOKE line to the first line ending in ';'.
        if (lower.rfind("grant ", 0) == 0 || lower.rfind("revoke ", 0) == 0)
            on = true;
        if (on)
            grants += line + "\n";
        // Checked after the append, so the semicolon's line is kept; a one-line statement turns on
        // and off on the same line.
        if (on && !lower.empty() && lower.back() == ';')
            on = false;
    }
    return grants;
}

struct Timed {
    SubprocessResult run;
    double ms = 0;
};

Timed Run(const std::string& program, const std::vector<std::string>& args, const std::string& stateHome,
          int guardSeconds = 600)
{
    // Every child gets its own XDG_STATE_HOME and no Q7_HISTORY_SERVER, so only a --history-server
    // argument names the server. The time includes spawning and waiting for exit.
    SubprocessOptions options;
    options.guardSeconds = guardSeconds;
    options.env["XDG_STATE_HOME"] = stateHome;
    options.env["Q7_HISTORY_SERVER"] = std::nullopt;
    Timed t;
    const double start = NowMs();
    t.run = RunProgram(program, args, options);
    t.ms = NowMs() - start;
    return t;
}

std::string Env(const char* name)
{
    // An unset variable gives "".
    return getenv(name) ? getenv(name) : "";
}

int Fail(const std::string& what, const SubprocessResult& r)
{
    // Prints the exit code and both outputs; returning 1 lets callers pass it straight on as the
    // exit status.
    std::fprintf(stderr, "%s: exit %d\n%s%s", what.c_str(), r.exitCode, r.out.c_str(), r.err.c_str());
    return 1;
}

// N runs such as a station records, each waiting to be sent.
bool Fill(const std::string& stateHome, int runs, double& ms)
{
    CHistory history(stateHome + "/q7-upgrade/history.sqlite3");
    const auto t0 = std::chrono::system_clock::now() - std::chrono::hours(24);
    const double start = NowMs();
    for (int i = 0; i < runs; ++i) {
        RunRecord r;
        // Starts are 5200 / 16 = 325 ms apart from 24 h ago, cycling nodes sim1 to sim16, so each
        // node starts a run every 5.2 s; 10000 runs span about 3250 s.
        const auto t = t0 + std::chrono::milliseconds(5200LL * i / 16);
        r.startUtc = WallClockIso(t);
        r.endUtc = WallClockIso(t + std::chrono::milliseconds(5190));
        r.node = "sim" + std::to_string(i % 16 + 1);
        r.port = r.node;
        r.serial = "SIM" + std::to_string(10000 + i);
        r.variant = "1D79:05C1";
        r.versionBefore = "0001.0208";
        // Every 50th record (i = 0, 50, 100 …) is a FAIL with no version after and exit 1; with
        // 10000 runs that makes 200 FAILs.
        r.versionAfter = i % 50 ? "0001.0209" : "";
        r.imageSha256 = "0f9984dab6ef2efd20bf84a9052448c0c376abfef2a0fdcc898903906e80849b";
        r.result = i % 50 ? "PASS" : "FAIL";
        r.failedStep = i % 50 ? "" : "checksum read-back";
        r.cause = i % 50 ? "" : "the dongle's checksums differ from the image's";
        r.exitCode = i % 50 ? 0 : 1;
        r.durationMs = 5190;
        r.frontEnd = "cli";
        r.toolVersion = "bench";
        r.host = "bench-host";
        r.operatorName = "bench";
        std::string error;
        // Stops at the first failed Append, keeping the records already written; ms is set only on
        // success.
        if (!history.Append(r, error)) {
            std::fprintf(stderr, "record %d: %s\n", i, error.c_str());
            return false;
        }
    }
    ms = NowMs() - start;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int sessions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string cli = argc > 3 ? argv[3] : Q7_UPGRADE_CLI_BINARY;
    const std::string psql = FindInPath("psql");
    const std::string work = MakeTempDir("q7-bench-sync");
    // As root the server runs as nobody, which must pass through this folder.
    chmod(work.c_str(), 0711);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("shared history, %ld core(s), load average %.2f; %s\n", sysconf(_SC_NPROCESSORS_ONLN), load[0],
                cli.c_str());

    int rc = 0;
    const std::string pg = work + "/pg";
    const Timed start = Run(Q7_PG_THROWAWAY, {"start", pg}, work, 120);
    // If the server fails to start or its env file cannot be read, rc is set and the stop and
    // cleanup below still run.
    if (start.run.exitCode != 0 || !LoadEnv(pg + "/env")) {
        rc = Fail("the throwaway server", start.run);
    } else {
        std::printf("throwaway server started in %.0f ms\n", start.ms);
        // The lambda's early returns all land here, so the server is always stopped and the folder
        // always removed.
        rc = [&] {
            const std::string owner = Env("Q7PG_OWNER"), station = Env("Q7PG_STATION"), quality = Env("Q7PG_QUALITY");
            const std::string filled = work + "/filled";
            double fillMs = 0;
            if (!Fill(filled, runs, fillMs))
                return 1;
            std::printf("local history filled with %d runs in %.0f ms\n", runs, fillMs);
            const Timed init = Run(cli, {"history", "server-init", "--history-server", owner}, work);
            if (init.run.exitCode != 0)
                return Fail("server-init", init.run);
            // psql runs every printed GRANT and REVOKE as one -c script. -X skips the user's
            // psqlrc, and ON_ERROR_STOP makes the first failing statement give a nonzero exit.
            const Timed grant =
                Run(psql, {"-X", "-q", "-v", "ON_ERROR_STOP=1", owner, "-c", Grants(init.run.out)}, work);
            if (grant.run.exitCode != 0)
                return Fail("the GRANTs server-init printed", grant.run);

            const Timed sync = Run(cli, {"history", "sync", "--history-server", station}, filled);
            if (sync.run.exitCode != 0)
                return Fail("history sync", sync.run);
            // Unaligned, tuples-only output leaves the bare count. The exit code is not checked,
            // so a failed query shows as empty text in the line below.
            const Timed count = Run(psql, {"-X", "-A", "-t", quality, "-c", "SELECT count(*) FROM runs"}, work);
            // Runs per second is runs over seconds: for example, 10000 runs in 2500 ms is 4000
            // runs/s.
            std::printf("history sync of %d waiting runs: %.0f ms = %.0f runs/s (said: %s; the server holds %s)\n",
                        runs, sync.ms, runs / (sync.ms / 1e3), Trim(sync.run.out).c_str(), Trim(count.run.out).c_str());
            // The same history again, now with nothing waiting, times the fixed cost of a sync.
            const Timed again = Run(cli, {"history", "sync", "--history-server", station}, filled);
            std::printf("history sync with nothing waiting: %.0f ms (exit %d)\n", again.ms, again.run.exitCode);

            // The same sessions with a server and without, alternated so a slow spell touches both alike.
            for (const bool virtualTime : {true, false}) {
                // With virtual time the session runs 16 dongles; on the real clock
                // (Q7_SIMULATED_TIME removed) it runs 4.
                const std::string dongles = virtualTime ? "16" : "4";
                std::vector<double> none, with;
                for (int s = 0; s < sessions; ++s) {
                    for (const bool server : {false, true}) {
                        std::vector<std::string> args{"station", "--json", "--simulate=" + dongles};
                        if (server)
                            args.insert(args.end(), {"--history-server", station, "--station", "bench"});
                        SubprocessOptions options;
                        options.guardSeconds = 300;
                        // The with and without sessions each reuse one state folder across
                        // sessions and both time modes, so their histories accumulate.
                        options.env["XDG_STATE_HOME"] = work + (server ? "/with" : "/none");
                        options.env["Q7_HISTORY_SERVER"] = std::nullopt;
                        options.env["Q7_SIMULATED_TIME"] =
                            virtualTime ? std::optional<std::string>("virtual") : std::nullopt;
                        const double t = NowMs();
                        const SubprocessResult r = RunProgram(cli, args, options);
                        (server ? with : none).push_back(NowMs() - t);
                        if (r.exitCode != 0)
                            std::printf("  session exited %d: %s", r.exitCode, r.err.c_str());
                    }
                }
                std::printf(
                    "station --simulate=%s (%s): median %.0f ms with a server, %.0f ms without: %+.0f ms "
                    "(%+.1f%%) over %d session(s) each (goal: none measurable)\n",
                    dongles.c_str(), virtualTime ? "virtual time" : "real clock", Median(with), Median(none),
                    Median(with) - Median(none), 100.0 * (Median(with) / Median(none) - 1.0), sessions);
            }
            // Reports what the station sessions with a server left unsent in their history.
            const Timed left = Run(cli, {"history", "sync", "--history-server", station}, work + "/with");
            std::printf("after the sessions with a server, history sync says: %s\n", Trim(left.run.out).c_str());
            return 0;
        }();
    }
    // Runs whatever happened above; its own result is not checked.
    Run(Q7_PG_THROWAWAY, {"stop", pg}, work, 60);
    std::filesystem::remove_all(work);
    return rc;
}
