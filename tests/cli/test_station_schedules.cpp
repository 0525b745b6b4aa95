// SPDX-License-Identifier: MIT
// Station runs by schedule: `station --simulate=...` with 2 to 6 dongles of
// random faults, and events at given moments (counted in the station's output
// lines): SIGINT, a hang-up, the station killed outright, its reader gone (a
// closed pipe, a closed terminal), its image replaced, a worker stopped dead.
// After each: the station exited by itself, no worker or anything in a
// worker's process group survives, nothing is left unreaped, the history
// holds one record for every worker that started, and every record names the
// image the session began with.
//
// A table of fixed schedules, one per event kind, then random ones:
// Q7_STATION_SCHEDULES=N runs N (seeds Q7_STATION_SCHEDULE_FIRST.., default
// 1..5); Q7_STATION_SCHEDULE_SEED=S runs only seed S. A seed fixes the dongles
// and the events' moments, not the processes' timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Subprocess.h"
#include "history/History.h"
#include "protocol/Firmware.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

enum class Action {
    Sigint,
    Sighup,
    KillStation,    // SIGKILL: its workers must notice on their own
    CloseReader,    // as `| head -1`: the pipe's reader goes away
    ClosePty,       // the station on a terminal that is closed (its session gets the hang-up)
    ReplaceImage,   // the user's file gets other bytes
    StopWorker,     // SIGSTOP to the last started worker still running
    KillWorker,     // SIGKILL to a worker: before its result, or after it while it records
    LockHistory,    // another program takes the history's write lock...
    UnlockHistory,  // ...and lets it go
    FillDisk,       // the history's disk (a tmpfs of the test's own) left with about 40 KB
};

const char* NameOf(Action a)
{
    switch (a) {
    case Action::Sigint: return "SIGINT";
    case Action::Sighup: return "SIGHUP";
    case Action::KillStation: return "SIGKILL station";
    case Action::CloseReader: return "close reader";
    case Action::ClosePty: return "close terminal";
    case Action::ReplaceImage: return "replace image";
    case Action::StopWorker: return "SIGSTOP worker";
    case Action::KillWorker: return "SIGKILL worker";
    case Action::LockHistory: return "lock history";
    case Action::UnlockHistory: return "unlock history";
    case Action::FillDisk: return "fill disk";
    }
    return "?";
}

struct Step {
    size_t atLine;  // when this many lines have come (0: at the first)
    Action action;
};

struct StationSchedule {
    std::string name;  // fixed schedules; random ones have their seed
    uint32_t seed = 0;
    std::vector<std::string> dongles;  // one fault entry each
    unsigned maxParallel = 0;
    std::vector<Step> steps;  // in line order

    bool Has(Action a) const
    {
        for (const Step& s : steps)
            if (s.action == a)
                return true;
        return false;
    }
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
        s << (name.empty() ? "seed " + std::to_string(seed) : name) << ": station --simulate=" << Dongles()
          << " --reply-timeout 1";
        if (maxParallel)
            s << " --max-parallel " << maxParallel;
        s << " --json --image FILE;";
        for (const Step& step : steps)
            s << " " << NameOf(step.action) << " at line " << step.atLine << ";";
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
    // A stopped worker costs the watchdog's wait: the fixed table has it; a closed
    // terminal needs a terminal from the start, and the fixed table has that too.
    const Action kinds[] = {Action::Sigint,      Action::Sigint,        Action::Sighup,     Action::KillStation,
                            Action::CloseReader, Action::ReplaceImage,  Action::KillWorker, Action::KillWorker,
                            Action::LockHistory, Action::UnlockHistory, Action::FillDisk};
    const uint32_t events = pick(0, 3);
    size_t at = 0;
    for (uint32_t i = 0; i < events; ++i) {
        // A few dozen lines per dongle: anywhere from the start to past the end.
        at += pick(0, 30 * n);
        s.steps.push_back({at, kinds[pick(0, std::size(kinds) - 1)]});
    }
    return s;
}

// One of each event kind, at a moment where it shows its fault.
std::vector<StationSchedule> FixedSchedules()
{
    const std::vector<std::string> four(4, "ok");
    return {
        // Lines: ready, then one started per dongle; a moment when all four run.
        {"hang-up", 0, four, 0, {{5, Action::Sighup}}},
        // At once: each worker is still starting up when its parent goes.
        {"station killed at once", 0, four, 0, {{5, Action::KillStation}}},
        {"closed pipe", 0, {"ok", "ok", "ok"}, 0, {{4, Action::CloseReader}}},
        {"closed terminal", 0, four, 0, {{5, Action::ClosePty}}},
        {"station killed", 0, four, 0, {{8, Action::KillStation}}},
        // One at a time: the later workers start long after the file changed.
        {"image replaced", 0, four, 1, {{2, Action::ReplaceImage}}},
        // The first Ctrl-C waits for the running: the stopped one must not hold the station.
        {"worker stopped", 0, {"ok", "ok"}, 0, {{2, Action::StopWorker}, {3, Action::Sigint}}},
        // Workers killed while the history is locked: their results are shown, and their records kept by the station.
        {"workers killed, history locked",
         0,
         four,
         0,
         {{0, Action::LockHistory}, {20, Action::KillWorker}, {60, Action::KillWorker}, {200, Action::UnlockHistory}}},
        {"disk full", 0, four, 0, {{0, Action::FillDisk}}},
    };
}

std::vector<RunRecord> HistoryAt(const std::string& path, std::string& error)
{
    if (!std::filesystem::exists(path))
        return {};
    return CHistory(path).Query(std::nullopt, error).value_or(std::vector<RunRecord>{});
}

// Another program's write lock on a history, held until Release() or the end.
class CHistoryLock {
public:
    explicit CHistoryLock(const std::string& path)
    {
        std::string error;
        CHistory(path).Query(std::nullopt, error);  // made, with its schema, to be locked
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK ||
            sqlite3_exec(m_db, "BEGIN EXCLUSIVE; DELETE FROM runs WHERE 0;", nullptr, nullptr, nullptr) != SQLITE_OK)
            Release();
    }
    ~CHistoryLock() { Release(); }
    void Release()
    {
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
};

// A small disk of the test's own at `dir`: a tmpfs in a mount namespace of
// this process (and of the station it starts), which nothing else sees. False
// where it cannot be made (not root).
bool MountSmallDisk(const std::string& dir)
{
    static const bool own =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own && mount("q7-test-disk", dir.c_str(), "tmpfs", 0, "size=2m") == 0;
}

// Leaves about 40 KB free on the disk of `dir`, in one file.
void FillDisk(const std::string& dir)
{
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) != 0)
        return;
    const off_t avail = static_cast<off_t>(fs.f_bavail) * static_cast<off_t>(fs.f_frsize);
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (avail > 40 * 1024)
            posix_fallocate(fd, 0, avail - 40 * 1024);
        close(fd);
    }
}

// Started runs without a record, over the schedules run so far.
size_t& RecordsLost()
{
    static size_t lost = 0;
    return lost;
}

// A group with no process left answers ESRCH.
bool GroupAlive(pid_t group)
{
    return kill(-group, 0) == 0 || errno == EPERM;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ImageBytes(uint8_t fill)
{
    std::vector<uint8_t> bytes(FIRMWARE_SIZE);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(fill + i * 7);
    return bytes;
}

// The command line as a person or a pipeline runs it: its stdout a pipe or a
// terminal (stderr a pipe either way). `onLine` may close that stdout.
struct StationProcess {
    pid_t pid = -1;
    int outFd = -1;  // the pipe's read end, or the terminal's master
    int errFd = -1;
    std::string err;
    int exitCode = -1;  // -1: a signal ended it, or the guard did
    int signal = 0;
};

StationProcess StartCli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        bool onTerminal)
{
    StationProcess p;
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0)
        return p;
    int outPipe[2] = {-1, -1};
    if (onTerminal) {
        p.pid = forkpty(&p.outFd, nullptr, nullptr, nullptr);
    } else if (pipe2(outPipe, O_CLOEXEC) == 0) {
        p.pid = fork();
        p.outFd = outPipe[0];
    }
    if (p.pid == 0) {
        if (!onTerminal)
            dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(Q7_UPGRADE_CLI_BINARY)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(Q7_UPGRADE_CLI_BINARY, argv.data());
        _exit(127);
    }
    if (!onTerminal)
        close(outPipe[1]);
    close(errPipe[1]);
    p.errFd = errPipe[0];
    return p;
}

// Reads until the station has ended; a guard against a hang kills it.
void RunToEnd(StationProcess& p, int guardSeconds, const std::function<void(const std::string&)>& onLine)
{
    const auto deadline = Clock::now() + std::chrono::seconds(guardSeconds);
    std::string out;
    size_t lineStart = 0;
    bool exited = false;
    for (;;) {
        int status = 0;
        if (!exited && waitpid(p.pid, &status, WNOHANG) == p.pid) {
            p.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            p.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            exited = true;
        }
        // Gone, and all it wrote read: a test that lags (it took a lock, filled a disk) still reads every line.
        if (exited && p.outFd < 0 && p.errFd < 0)
            break;
        if (exited && Clock::now() >= deadline)
            break;
        if (!exited && Clock::now() >= deadline) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, &status, 0);
            p.err += "\n[killed by the test's guard after " + std::to_string(guardSeconds) + " s]";
            exited = true;
            continue;
        }
        pollfd fds[2] = {{p.outFd, POLLIN, 0}, {p.errFd, POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0)
            continue;
        char buf[4096];
        if (p.errFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = read(p.errFd, buf, sizeof buf);
            if (n > 0)
                p.err.append(buf, static_cast<size_t>(n));
            else {
                close(p.errFd);
                p.errFd = -1;
            }
        }
        if (p.outFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(p.outFd, buf, sizeof buf);
            if (n <= 0) {
                close(p.outFd);
                p.outFd = -1;
                continue;
            }
            out.append(buf, static_cast<size_t>(n));
            for (size_t nl; p.outFd >= 0 && (nl = out.find('\n', lineStart)) != std::string::npos; lineStart = nl + 1) {
                std::string line = out.substr(lineStart, nl - lineStart);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                onLine(line);
            }
        }
    }
    for (int* fd : {&p.outFd, &p.errFd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

std::vector<std::string> RunStationSchedule(const StationSchedule& s)
{
    std::vector<std::string> problems;
    const std::string state = MakeTempDir("q7-station-sched");
    const std::string db = state + "/q7-upgrade/history.sqlite3";
    std::optional<CHistoryLock> lock;
    const bool smallDisk = s.Has(Action::FillDisk) && MountSmallDisk(state);
    std::mt19937 victims(s.seed);
    const std::string image = state + "/image.bin";
    const std::vector<uint8_t> first = ImageBytes(1);
    WriteFile(image, first);
    const std::string firstSha = Sha256Hex(first);

    std::map<std::string, std::vector<pid_t>> started;  // node -> its workers, in order
    std::map<std::string, int> results;
    std::vector<std::string> sent;
    size_t lines = 0, unparsed = 0, next = 0;
    std::vector<std::string> seen;
    bool readerGone = false, killed = false;
    bool stopSent = false;  // anything that stops runs: then not every dongle gets one

    std::vector<std::string> args{"station", "--simulate=" + s.Dongles(), "--reply-timeout", "1", "--json", "--image",
                                  image};
    if (s.maxParallel) {
        args.push_back("--max-parallel");
        args.push_back(std::to_string(s.maxParallel));
    }
    // Virtual time: the moments that matter are counted in lines, not waited for. Its temporary
    // directory is the test's: a killed station cannot remove its copy of the image.
    StationProcess p = StartCli(args, {{"XDG_STATE_HOME", state}, {"TMPDIR", state}, {"Q7_SIMULATED_TIME", "virtual"}},
                                s.Has(Action::ClosePty));
    if (p.pid <= 0)
        return {"the station could not be started"};
    auto act = [&](Action a) {
        stopSent |= a == Action::Sigint || a == Action::Sighup || a == Action::KillStation || a == Action::ClosePty;
        switch (a) {
        case Action::Sigint: kill(p.pid, SIGINT); break;
        case Action::Sighup: kill(p.pid, SIGHUP); break;
        case Action::KillStation:
            kill(p.pid, SIGKILL);
            killed = true;
            break;
        case Action::CloseReader:
        case Action::ClosePty:
            close(p.outFd);
            p.outFd = -1;
            readerGone = true;
            break;
        case Action::ReplaceImage: {
            WriteFile(image + ".new", ImageBytes(2));
            std::filesystem::rename(image + ".new", image);
            break;
        }
        case Action::KillWorker: {
            std::vector<pid_t> running;
            for (auto& [node, pids] : started)
                if (results[node] < static_cast<int>(pids.size()) && pids.back() > 0)
                    running.push_back(pids.back());
            // Some are between their result and their record: the result line may be on its way.
            if (!running.empty())
                kill(running[std::uniform_int_distribution<size_t>(0, running.size() - 1)(victims)], SIGKILL);
            break;
        }
        case Action::LockHistory:
            if (!lock)
                lock.emplace(db);
            break;
        case Action::UnlockHistory: lock.reset(); break;
        case Action::FillDisk:
            if (smallDisk)
                FillDisk(state);
            break;
        case Action::StopWorker:
            for (auto& [node, pids] : started)
                if (results[node] < static_cast<int>(pids.size()) && pids.back() > 0) {
                    kill(pids.back(), SIGSTOP);
                    break;
                }
            break;
        }
        sent.push_back(NameOf(a));
    };
    RunToEnd(p, 120, [&](const std::string& line) {
        while (next < s.steps.size() && lines >= s.steps[next].atLine && !readerGone && !killed)
            act(s.steps[next++].action);
        if (readerGone)
            return;  // read before the close: nobody would have seen it
        ++lines;
        seen.push_back(line);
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
    });

    lock.reset();
    if (smallDisk) {
        // Room again: the spooled records can be merged and read.
        std::filesystem::remove(state + "/filler");
        mount(nullptr, state.c_str(), nullptr, MS_REMOUNT, "size=16m");
    }
    if (p.exitCode == -1 && !killed)
        problems.push_back("the station did not exit by itself (" +
                           (p.signal ? "signal " + std::to_string(p.signal) : std::string("the guard")) + ")\n" +
                           p.err);
    else if (!killed && p.exitCode != 0 && p.exitCode != 1)
        problems.push_back("station exit code " + std::to_string(p.exitCode) + "\n" + p.err);
    if (unparsed)
        problems.push_back(std::to_string(unparsed) + " line(s) were not JSON");

    // Orphans come to this process (a subreaper). A killed station's workers
    // stop on their own: they are waited for (with a guard). Otherwise one
    // still here, running or dead, is a leak.
    const auto guard = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (pid_t c; (c = waitpid(-1, &status, WNOHANG)) != -1;) {
        if (c > 0 && !killed) {
            problems.push_back("process " + std::to_string(c) + " was left unreaped");
        } else if (c == 0 && (!killed || Clock::now() >= guard)) {
            problems.push_back("a process the station started is still running");
            break;
        } else if (c == 0) {
            usleep(20 * 1000);
        }
    }
    std::multiset<std::string> startedNodes;
    for (const auto& [node, pids] : started) {
        for (pid_t pid : pids) {
            startedNodes.insert(node);
            if (pid > 0 && GroupAlive(pid))
                problems.push_back(node + ": worker " + std::to_string(pid) + "'s process group outlived the station");
        }
        if (!readerGone && !killed && results[node] != static_cast<int>(pids.size()))
            problems.push_back(node + ": " + std::to_string(pids.size()) + " started, " +
                               std::to_string(results[node]) + " result(s)");
    }
    std::multiset<std::string> allDongles;
    for (size_t i = 0; i < s.dongles.size(); ++i)
        allDongles.insert("sim" + std::to_string(i + 1));

    std::string error;
    const auto records = HistoryAt(db, error);
    if (!error.empty())
        problems.push_back("history: " + error);
    std::multiset<std::string> recordedNodes;
    std::set<std::string> images;
    for (const RunRecord& rec : records) {
        recordedNodes.insert(rec.node);
        images.insert(rec.imageSha256);
    }
    bool recordsMatch = recordedNodes == startedNodes;
    if (readerGone && !stopSent) {
        // Nobody watching is no reason to stop: each dongle had its run.
        recordsMatch = recordedNodes == allDongles;
    } else if (readerGone || killed) {
        // What started after the close, or just before the kill, was not seen: at least what was, and each
        // dongle at most once.
        recordsMatch =
            std::includes(recordedNodes.begin(), recordedNodes.end(), startedNodes.begin(), startedNodes.end()) &&
            std::includes(allDongles.begin(), allDongles.end(), recordedNodes.begin(), recordedNodes.end());
    }
    if (!recordsMatch) {
        std::string text = std::to_string(startedNodes.size()) + " worker(s) started, " +
                           std::to_string(records.size()) + " record(s):";
        for (const RunRecord& rec : records)
            text += " " + rec.node + "=" + rec.result + (rec.failedStep.empty() ? "" : "/" + rec.failedStep) +
                    (rec.cause.empty() ? "" : " (" + rec.cause + ")");
        for (size_t i = seen.size() > 40 ? seen.size() - 40 : 0; i < seen.size(); ++i)
            text += "\n  | " + seen[i];
        problems.push_back(text + "\n" + p.err);
    }
    if (images.size() > 1 || (images.size() == 1 && *images.begin() != firstSha)) {
        std::string text = "the session began with image " + firstSha.substr(0, 12) + "; the history has";
        for (const RunRecord& rec : records)
            text += " " + rec.node + "=" + rec.imageSha256.substr(0, 12);
        problems.push_back(text);
    }
    std::string events;
    for (const auto& e : sent)
        events += (events.empty() ? "" : ", ") + e;
    // Lost: a started run without its record. (After a closed reader, what started unseen has records beyond.)
    const size_t lost = startedNodes.size() > records.size() ? startedNodes.size() - records.size() : 0;
    RecordsLost() += lost;
    std::printf("[ station  ] %s: sent [%s], %zu worker(s), %zu record(s), %zu image(s), exit %d\n",
                s.Describe().c_str(), events.c_str(), startedNodes.size(), records.size(), images.size(), p.exitCode);
    std::error_code ec;
    if (smallDisk)
        umount2(state.c_str(), MNT_DETACH);
    std::filesystem::remove_all(state, ec);
    return problems;
}

void RunAll(const std::vector<StationSchedule>& schedules, const std::string& replay)
{
    RecordsLost() = 0;
    for (const StationSchedule& s : schedules)
        for (const std::string& p : RunStationSchedule(s))
            ADD_FAILURE() << p << "\n  " << s.Describe()
                          << (replay.empty() ? "" : "\n  replay: " + replay + std::to_string(s.seed));
    std::printf("[ station  ] %zu schedule(s): records lost: %zu\n", schedules.size(), RecordsLost());
    EXPECT_EQ(RecordsLost(), 0u);
}

}  // namespace

TEST(StationSchedules, EachEventKindLeavesNoProcessOneRecordPerWorkerAndOneImage)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    RunAll(FixedSchedules(), "");
}

TEST(StationSchedules, RandomFaultsAndEventsLeaveNoProcessAndOneRecordPerWorker)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<StationSchedule> schedules;
    if (const int one = EnvInt("Q7_STATION_SCHEDULE_SEED", -1); one >= 0) {
        schedules.push_back(MakeStationSchedule(static_cast<uint32_t>(one)));
    } else {
        const int first = EnvInt("Q7_STATION_SCHEDULE_FIRST", 1);
        const int count = EnvInt("Q7_STATION_SCHEDULES", 5);
        for (int i = 0; i < count; ++i)
            schedules.push_back(MakeStationSchedule(static_cast<uint32_t>(first + i)));
    }
    RunAll(schedules, "Q7_STATION_SCHEDULE_SEED=");
}

// `upgrade` alone, as a script runs it: a reader that goes away or a hang-up
// still leaves its run recorded, and ends it as a run, not by the signal.
TEST(StationSchedules, AnUpgradeAloneRecordsItsRunWhenItsReaderGoesOrItHangsUp)
{
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::optional<Action> afterFirstLine;
        int exitCode;
        size_t records;
        std::string err;  // a part of stderr
    };
    const std::vector<Case> cases = {
        {"| head -1", {}, Action::CloseReader, 0, 1, ""},
        {"a closed terminal", {}, Action::ClosePty, 1, 1, ""},
        {"SIGHUP", {}, Action::Sighup, 1, 1, ""},
        {"an image that is not the station's",
         {"--image-sha256", std::string(64, '0')},
         std::nullopt,
         2,
         0,
         "is not the image the station loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string state = MakeTempDir("q7-upgrade-alone");
        const std::string image = state + "/image.bin";
        WriteFile(image, ImageBytes(3));
        std::vector<std::string> args{"upgrade", "--simulate=ok", "--json", "--image", image};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // The real clock: the run lasts seconds, the signal comes at its first line.
        StationProcess p = StartCli(args, {{"XDG_STATE_HOME", state}}, c.afterFirstLine == Action::ClosePty);
        ASSERT_GT(p.pid, 0);
        bool acted = false;
        RunToEnd(p, 60, [&](const std::string&) {
            if (!c.afterFirstLine || acted)
                return;
            acted = true;
            if (*c.afterFirstLine == Action::Sighup) {
                kill(p.pid, SIGHUP);
            } else {
                close(p.outFd);
                p.outFd = -1;
            }
        });
        EXPECT_EQ(p.exitCode, c.exitCode) << "signal " << p.signal << "\n" << p.err;
        EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
        std::string error;
        EXPECT_EQ(HistoryAt(state + "/q7-upgrade/history.sqlite3", error).size(), c.records) << error;
        std::error_code ec;
        std::filesystem::remove_all(state, ec);
    }
}
