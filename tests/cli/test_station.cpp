// SPDX-License-Identifier: MIT
// The station: the real binary with simulated dongles (one worker process
// each, on virtual time but for one test on the real clock), and the
// station's own bookkeeping in this process
// with stand-in workers and a virtual bus, for what simulated dongles cannot
// show: workers that die, queueing, and dongles plugged in again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/EventJson.h"
#include "cli/Reporter.h"
#include "cli/Station.h"
#include "cli/StationView.h"
#include "cli/UpgradeRun.h"
#include "common/Subprocess.h"
#include "device/hid/ForwardingPlatform.h"
#include "history/History.h"
#include "history/Timestamps.h"
#include "sim/VirtualDongle.h"

namespace {

using nlohmann::json;

// Orphaned workers become this process's children, so that none can hide.
void AdoptOrphans()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// True while any child of this process exists, running or not yet reaped.
bool AnyChildLeft()
{
    int status = 0;
    return waitpid(-1, &status, WNOHANG) != -1;
}

// The process group of `pid`, from /proc (field 5 of stat); -1 once it is gone.
pid_t GroupOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, group = -1;
    rest >> state >> ppid >> group;
    return group;
}

bool ProcessExists(pid_t pid)
{
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::vector<RunRecord> HistoryAt(const std::string& path)
{
    std::string error;
    auto runs = CHistory(path).Query(std::nullopt, error);
    EXPECT_TRUE(runs.has_value()) << error;
    return runs.value_or(std::vector<RunRecord>{});
}

struct StationRun {
    SubprocessResult process;
    std::vector<json> events;  // every stdout line, parsed
    size_t unparsed = 0;
    std::map<std::string, pid_t> pids;     // node -> its worker
    std::vector<std::string> zombies;      // results shown while their worker was not yet reaped
    std::vector<std::string> sharedGroup;  // workers in the station's process group (a Ctrl-C would reach them)

    std::vector<json> Of(const std::string& event) const
    {
        std::vector<json> out;
        for (const json& e : events)
            if (e.value("event", "") == event)
                out.push_back(e);
        return out;
    }
    std::map<std::string, json> Results() const
    {
        std::map<std::string, json> out;
        for (const json& e : Of("result"))
            out[e.value("node", "")] = e;
        return out;
    }
};

class StationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AdoptOrphans();
        m_state = MakeTempDir("q7-station-state");
    }

    // `onEvent` may signal the station (its pid is given) as events arrive.
    // The workers run on virtual time unless `realClock`.
    StationRun Run(const std::vector<std::string>& args, std::function<void(const json&, pid_t)> onEvent = {},
                   bool realClock = false)
    {
        StationRun run;
        SubprocessOptions options;
        options.env.emplace("XDG_STATE_HOME", m_state);
        options.env.emplace("Q7_SIMULATED_TIME", realClock ? std::nullopt : std::optional<std::string>("virtual"));
        options.env.emplace("Q7_OPERATOR", std::nullopt);
        options.guardSeconds = 90;
        options.onLine = [&](const std::string& line, pid_t pid) {
            const json e = json::parse(line, nullptr, false);
            if (!e.is_object()) {
                ++run.unparsed;
                return;
            }
            const std::string event = e.value("event", "");
            const std::string node = e.value("node", "");
            if (event == "started") {
                run.pids[node] = e.value("pid", -1);
                if (GroupOf(run.pids[node]) == GroupOf(pid))
                    run.sharedGroup.push_back(node);
            }
            // A zombie still has its /proc entry; a reaped worker has none.
            if (event == "result" && run.pids.count(node) && ProcessExists(run.pids[node]))
                run.zombies.push_back(node);
            run.events.push_back(e);
            if (onEvent)
                onEvent(e, pid);
        };
        std::vector<std::string> all{"station"};
        all.insert(all.end(), args.begin(), args.end());
        run.process = RunProgram(Q7_UPGRADE_CLI_BINARY, all, options);
        return run;
    }

    std::vector<RunRecord> History() { return HistoryAt(m_state + "/q7-upgrade/history.sqlite3"); }

    std::string m_state;
};

TEST_F(StationTest, FourDonglesWithDifferentFaultsEachGetTheirOwnResult)
{
    struct Case {
        std::string node, fault;
        int exitCode;
        std::string result, failedStep;
    };
    const std::vector<Case> cases = {
        {"sim1", "ok", 0, "PASS", ""},
        {"sim2", "wrong-readbacks=5", 1, "FAIL", "checksum read-back"},
        {"sim3", "complete=silent", 1, "FAIL", "Complete reply (SUCC)"},
        {"sim4", "unplug-at-data=200", 5, "LEFT", "data stream"},
    };
    std::string dongles;
    for (const Case& c : cases)
        dongles += (dongles.empty() ? "" : ",") + c.fault;
    const StationRun run = Run({"--simulate=" + dongles, "--reply-timeout", "1", "--json"});

    EXPECT_EQ(run.process.exitCode, 1) << "a run failed\n" << run.process.err;
    EXPECT_EQ(run.unparsed, 0u) << "every line is one JSON event";
    EXPECT_FALSE(AnyChildLeft()) << "a worker outlived the station";
    EXPECT_TRUE(run.sharedGroup.empty()) << "each worker has a process group of its own";

    // All four ran at once: every worker started before the first result.
    size_t started = 0;
    for (const json& e : run.events) {
        if (e["event"] == "result")
            break;
        started += e["event"] == "started";
    }
    EXPECT_EQ(started, cases.size());
    std::set<pid_t> pids;
    for (const auto& [node, pid] : run.pids)
        pids.insert(pid);
    EXPECT_EQ(pids.size(), cases.size()) << "one worker process per dongle";

    const auto results = run.Results();
    ASSERT_EQ(results.size(), cases.size());
    std::multiset<std::pair<std::string, std::string>> wanted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const json& r = results.at(c.node);
        EXPECT_EQ(r["exit_code"], c.exitCode);
        EXPECT_EQ(r["result"], c.result);
        EXPECT_EQ(r["failed_step"], c.failedStep);
        wanted.insert({c.result, c.failedStep});
        const auto starts = run.Of("started");
        EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [&](const json& s) {
            return s["node"] == c.node && s["simulate"] == c.fault;
        })) << "the row runs its own entry";
    }
    // The workers' own events come through, each under its row's name.
    for (const json& e : run.events) {
        const std::string event = e["event"];
        if (event == "stage" || event == "progress" || event == "version") {
            EXPECT_TRUE(results.count(e.value("node", ""))) << e.dump();
        }
    }

    const auto summary = run.Of("summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["passed"], 1);
    EXPECT_EQ(summary[0]["failed"], 3);
    EXPECT_EQ(summary[0]["units"].size(), cases.size());

    std::multiset<std::pair<std::string, std::string>> recorded;
    for (const RunRecord& r : History())
        recorded.insert({r.result, r.failedStep});
    EXPECT_EQ(recorded, wanted) << "each worker recorded its own run";
}

TEST_F(StationTest, ASigintLetsTheRunningUpgradesFinishAndStartsNoMore)
{
    // Three dongles, two at a time: the third is waiting for a slot when the SIGINT comes.
    // On the real clock: the workers' pacing between data reports is the protocol's own.
    bool sent = false;
    const StationRun run = Run(
        {"--simulate=3", "--max-parallel", "2", "--json"},
        [&](const json& e, pid_t station) {
            if (e["event"] == "queued" && !sent) {
                sent = true;
                kill(station, SIGINT);
            }
        },
        true);
    ASSERT_TRUE(sent) << run.process.out;
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_EQ(run.Of("finishing").size(), 1u);
    EXPECT_TRUE(run.Of("stopping").empty());
    const auto results = run.Results();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& [node, r] : results) {
        EXPECT_EQ(r["result"], "PASS") << node << " ran to its end";
        EXPECT_GE(r.value("min_data_gap_us", 0), 3000) << node << ": the pacing between data reports";
    }
    EXPECT_FALSE(run.pids.count("sim3")) << "no upgrade starts after the SIGINT";
    ASSERT_EQ(run.Of("not_started").size(), 1u);
    EXPECT_EQ(run.Of("not_started")[0]["node"], "sim3");
    const auto summary = run.Of("summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["passed"], 2);
    EXPECT_EQ(summary[0]["failed"], 0);
    EXPECT_EQ(summary[0]["not_started"], 1);
    EXPECT_EQ(History().size(), 2u);
    EXPECT_FALSE(AnyChildLeft());
}

TEST_F(StationTest, ASecondSigintOrASigtermStopsEveryRunAndEachIsRecorded)
{
    struct Case {
        const char* name;
        std::vector<int> signals;  // one at a time, each once the station has shown the last
    };
    for (const Case& c : {Case{"SIGINT twice", {SIGINT, SIGINT}}, Case{"SIGTERM", {SIGTERM}}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        size_t sent = 0, downloading = 0;
        // Dongles that never confirm the transfer, waited on for ever: only the signals end these runs.
        const std::string silent = "complete=silent";
        const StationRun run =
            Run({"--simulate=" + silent + "," + silent + "," + silent, "--reply-timeout", "0", "--json"},
                [&](const json& e, pid_t station) {
                    downloading += e["event"] == "stage" && e["stage"] == "downloading";
                    // The first once every dongle is being written; the next once the
                    // first has been taken.
                    const bool due = sent == 0 ? downloading == 3 : e["event"] == "finishing";
                    if (due && sent < c.signals.size())
                        kill(station, c.signals[sent++]);
                });
        ASSERT_EQ(sent, c.signals.size()) << run.process.out;
        EXPECT_EQ(run.process.exitCode, 1) << run.process.err;
        EXPECT_EQ(run.Of("stopping").size(), 1u);
        const auto results = run.Results();
        ASSERT_EQ(results.size(), 3u) << "every worker ends with a result of its own";
        for (const auto& [node, r] : results) {
            EXPECT_EQ(r["result"], "FAIL") << node;
            EXPECT_NE(r.value("message", "").find("stopped"), std::string::npos) << r.dump();
        }
        EXPECT_FALSE(AnyChildLeft());
        const auto history = History();
        ASSERT_EQ(history.size(), 3u) << "each stopped run is still recorded";
        for (const RunRecord& r : history)
            EXPECT_EQ(r.result, "FAIL");
        const auto summary = run.Of("summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0]["failed"], 3);
    }
}

// The real worker on a simulated gamepad: SWITCHED, then the dongle it became
// on the same row gets its run, and the summary counts two units, not three.
TEST_F(StationTest, AGamepadSwitchesAndTheDongleItBecomesIsUpgradedOnTheSameRow)
{
    const StationRun run = Run({"--simulate=gamepad,ok", "--json"});
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    std::map<std::string, std::vector<std::string>> results;
    json summary;
    for (const json& e : run.events) {
        if (e.value("event", "") == "result")
            results[e.value("node", "")].push_back(e.value("result", ""));
        if (e.value("event", "") == "summary")
            summary = e;
    }
    EXPECT_EQ(results["sim1"], (std::vector<std::string>{"SWITCHED", "PASS"}));
    EXPECT_EQ(results["sim2"], (std::vector<std::string>{"PASS"}));
    EXPECT_EQ(summary.value("passed", -1), 2);
    EXPECT_EQ(summary.value("failed", -1), 0);
    const std::vector<RunRecord> records = History();
    ASSERT_EQ(records.size(), 3u) << "each run recorded, the gamepad's too";
    // The dongle's record names the gamepad's run it came back from; no other run follows one.
    std::map<std::string, const RunRecord*> byResult;
    for (const RunRecord& r : records)
        if (r.node == "sim1")
            byResult[r.result] = &r;
    ASSERT_TRUE(byResult.count("SWITCHED") && byResult.count("PASS"));
    EXPECT_FALSE(byResult["SWITCHED"]->runId.empty());
    EXPECT_EQ(byResult["PASS"]->followsRunId, byResult["SWITCHED"]->runId);
    for (const RunRecord& r : records) {
        if (r.node != "sim1" || r.result != "PASS") {
            EXPECT_EQ(r.followsRunId, "") << r.node << " " << r.result;
        }
    }
}

// A line where every run must be traceable: the station takes upgrade's
// --operator and --require-history and hands them to every worker.
TEST_F(StationTest, OperatorAndRequireHistoryReachEveryRun)
{
    const StationRun run =
        Run({"--simulate=2", "--json", "--operator", "Ana", "--station", "line-3", "--lot", "WO-17"});
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    const auto records = History();
    ASSERT_EQ(records.size(), 2u);
    std::set<std::string> recordIds;
    for (const RunRecord& r : records) {
        EXPECT_EQ(r.operatorName, "Ana");
        EXPECT_EQ(r.station, "line-3");
        EXPECT_EQ(r.lot, "WO-17");
        recordIds.insert(r.runId);
    }
    // The first line names the session's place and people; every line its time and the one session,
    // the workers' lines too; each result the record it joins.
    ASSERT_FALSE(run.events.empty());
    const json& ready = run.events.front();
    EXPECT_EQ(ready.value("station", ""), "line-3");
    EXPECT_EQ(ready.value("lot", ""), "WO-17");
    EXPECT_EQ(ready.value("operator", ""), "Ana");
    const std::string session = ready.value("session", "");
    EXPECT_EQ(session.size(), 32u) << ready.dump();
    for (const json& e : run.events) {
        EXPECT_EQ(e.value("session", ""), session) << e.dump();
        EXPECT_TRUE(history::IsWallClockIso(e.value("utc", ""))) << e.dump();
    }
    std::set<std::string> resultIds;
    for (const json& r : run.Of("result"))
        resultIds.insert(r.value("run_id", ""));
    EXPECT_EQ(resultIds, recordIds);

    // No history to write to: each run ends UNRECORDED, and the station exits as they do (6): records were lost.
    m_state = "/dev/null/state";
    const StationRun unrecorded = Run({"--simulate=2", "--json", "--require-history"});
    EXPECT_EQ(unrecorded.process.exitCode, 6) << unrecorded.process.err;
    const auto results = unrecorded.Results();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& [node, result] : results)
        EXPECT_EQ(result.value("result", ""), "UNRECORDED") << node;
}

// A line that labels its sockets: each run's slot in the events, the summary
// and the history; a port the file does not name has its port and no slot.
TEST_F(StationTest, SlotsNameEachRunInItsEventsSummaryAndRecords)
{
    const std::string slots = m_state + "/slots.txt";
    std::ofstream(slots) << "# bench 3\nsim1 A1\nsim2 B2\nsim3 C3\n";
    const std::string dongles = "--simulate=ok,wrong-readbacks=5,gamepad,ok";
    const std::map<std::string, std::string> slotOf = {{"sim1", "A1"}, {"sim2", "B2"}, {"sim3", "C3"}, {"sim4", ""}};

    const StationRun run = Run({dongles, "--json", "--slots", slots});
    EXPECT_EQ(run.process.exitCode, 1) << run.process.err;
    size_t starts = 0, results = 0;
    for (const json& e : run.events) {
        const std::string event = e.value("event", "");
        if (event != "started" && event != "result")
            continue;
        SCOPED_TRACE(e.dump());
        const std::string& slot = slotOf.at(e.value("node", ""));
        EXPECT_EQ(e.value("slot", ""), slot);
        EXPECT_EQ(e.contains("slot"), !slot.empty()) << "no slot, no key";
        ++(event == "started" ? starts : results);
    }
    EXPECT_EQ(starts, 5u) << "the gamepad's dongle started again on its slot";
    EXPECT_EQ(results, 5u);
    const auto records = History();
    ASSERT_EQ(records.size(), 5u);
    for (const RunRecord& r : records)
        EXPECT_EQ(r.slot, slotOf.at(r.port)) << r.port << " " << r.result;

    // Piped: the lines and the summary name the slot, then the port.
    const StationRun plain = Run({dongles, "--slots", slots});
    EXPECT_EQ(plain.process.exitCode, 1) << plain.process.err;
    for (const std::string& said :
         {std::string("sim2: started (worker "), std::string(", slot B2, port sim2)"),
          std::string(", slot B2, port sim2, serial "), std::string("\n  B2  sim2  FAIL at checksum read-back  "),
          std::string("\n  sim4  PASS  "), std::string("\n  C3  sim3  SWITCHED  ")})
        EXPECT_NE(plain.process.out.find(said), std::string::npos) << said << "\n" << plain.process.out;

    // A file with a mistake: a usage error that names the file and the line, and no dongle is touched.
    std::ofstream(slots) << "sim1 A1\nsim2 A1\n";
    const StationRun refused = Run({dongles, "--json", "--slots", slots});
    EXPECT_EQ(refused.process.exitCode, 2);
    EXPECT_NE(refused.process.err.find("--slots " + slots + ": line 2: the slot A1 is named twice"), std::string::npos)
        << refused.process.err;
    EXPECT_TRUE(refused.pids.empty());
}

TEST_F(StationTest, UsageMistakesAndHelp)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;  // on stdout for help, stderr otherwise
    };
    const std::vector<Case> cases = {
        {{"--simulate=ok,frobnicate"}, 2, "not a simulated dongle's fault: 'frobnicate'"},
        {{"--simulate=0"}, 2, "1 to 64"},
        {{"--image", "/nonexistent/fw.bin"}, 2, "/nonexistent/fw.bin"},
        {{"--max-parallel", "-1"}, 2, "--max-parallel"},
        {{"--reply-timeout", "soon"}, 2, "--reply-timeout"},
        {{"--simulate=1", "--require-operator"}, 2, "--require-operator: no operator is named"},
        {{"--slots", "/nonexistent/slots.txt"}, 2, "--slots /nonexistent/slots.txt: "},
        {{"--slots="}, 2, "--slots"},
        {{"--help"}, 0, "ends by itself once each has its result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const StationRun run = Run(c.args);
        EXPECT_EQ(run.process.exitCode, c.exitCode);
        const std::string& text = c.exitCode == 0 ? run.process.out : run.process.err;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_TRUE(run.pids.empty()) << "nothing started";
    }
}

// ---- The station's bookkeeping, in this process --------------------------------

// Keeps every event, for a test thread to wait on while the station runs on another.
class CRecordingView : public IStationView {
public:
    struct Event {
        std::string kind, node;
        std::optional<RunResult> result = {};
        std::string port = {};  // a start's
        std::string slot = {};  // ditto
    };

    void Ready(const ReadyEvent&) override { Add({"ready", ""}); }
    void Queued(const std::string& node) override { Add({"queued", node}); }
    void Started(const std::string& node, pid_t, const std::string*, const std::string& port,
                 const std::string& slot) override
    {
        Add({"started", node, std::nullopt, port, slot});
    }
    void WorkerEvent(const RunEvent& e) override
    {
        const auto* r = e.As<ResultEvent>();
        Add({e.Kind(), e.node, r ? std::optional<RunResult>(r->result) : std::nullopt});
    }
    void Removed(const std::string& node) override { Add({"removed", node}); }
    void NotStarted(const std::string& node) override { Add({"not_started", node}); }
    void Finishing() override { Add({"finishing", ""}); }
    void Stopping() override { Add({"stopping", ""}); }
    void Summary(const StationSummary&) override { Add({"summary", ""}); }

    // Waits (with a guard against a hang, not a limit on speed) until `count` events of `kind` have come.
    bool WaitFor(const std::string& kind, size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return CountLocked(kind) >= count; });
    }
    std::vector<Event> Events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    void Add(Event e)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(e));
        m_changed.notify_all();
    }
    size_t CountLocked(const std::string& kind) const
    {
        return std::count_if(m_events.begin(), m_events.end(), [&](const Event& e) { return e.kind == kind; });
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Stand-in workers: shell scripts that say what a worker may say, or die.
WorkerCommand Script(const std::string& script)
{
    return [script](const WorkerFacts&) { return std::vector<std::string>{"/bin/sh", "-c", script}; };
}

constexpr char PASS_LINE[] =
    R"({"event":"result","outcome":"pass","kind":"upgrade","exit_code":0,"result":"PASS","duration_ms":5})";

// A worker that gives its result only once the file `gate` exists: the test
// decides when each run ends, instead of guessing how long one takes.
WorkerCommand GatedPass(const std::string& gate)
{
    return Script("while [ ! -e '" + gate + "' ]; do sleep 0.02; done; echo '" + PASS_LINE + "'");
}

TEST(StationBookkeeping, AWorkerWithoutAResultFailsWithItsReasonAndIsRecorded)
{
    AdoptOrphans();
    struct Case {
        std::string script;
        std::string result, failedStep, message;
    };
    const std::vector<Case> cases = {
        {R"(echo '{"event":"stage","stage":"connected"}'; kill -9 $$)", "FAIL", "worker", "worker ended by signal 9"},
        {R"(echo 'not json at all'; echo 'cannot open the database' >&2; exit 3)", "FAIL", "worker",
         "worker exited with status 3 without a result: cannot open the database"},
        // Cut off in the middle of its result: no result.
        {R"(printf '{"event":"result","exit_code":0,"result":"PA')", "FAIL", "worker", "status 0 without a result"},
        // Whole, though the newline never came: a result.
        {R"(echo garbage; printf '{"event":"result","outcome":"pass","kind":"upgrade","exit_code":0,"result":"PASS"}')",
         "PASS", "", ""},
        // Killed after its result, before its record was kept: the station keeps it.
        {R"(echo '{"event":"result","outcome":"pass","kind":"upgrade","exit_code":0,"result":"PASS"}'; kill -9 $$)",
         "PASS", "", ""},
    };
    const std::string dir = MakeTempDir("q7-station-book");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.script);
        const std::string db = dir + "/h" + std::to_string(i) + ".sqlite3";
        CHistoryRecorder history(db);
        StationOptions options;
        options.simulate = std::vector<std::string>{"ok"};
        CRecordingView view;
        CStation station(options, nullptr, view, &history);
        station.SetWorkerCommand(Script(c.script));
        StationSummary summary;
        ASSERT_TRUE(station.Run(summary));
        ASSERT_EQ(summary.runs.size(), 1u);
        const RunResult& r = summary.runs[0].result;
        EXPECT_EQ(r.ResultText(), c.result);
        EXPECT_EQ(r.failedStep, c.failedStep);
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        EXPECT_EQ(summary.runs[0].node, "sim1");
        // None of these workers said its record was kept: the station keeps every one.
        const auto records = HistoryAt(db);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].node, "sim1");
        EXPECT_EQ(records[0].result, c.result);
        EXPECT_EQ(records[0].failedStep, c.failedStep);
        EXPECT_EQ(summary.recordsLost, 0);
        EXPECT_EQ(StationExitCode(summary), c.result == "PASS" ? 0 : 1);
    }
    EXPECT_FALSE(AnyChildLeft());
}

// The runs the station records itself carry the slot too: the worker's port, as the station knew it.
TEST(StationBookkeeping, TheStationsOwnRecordsCarryTheSlotOfTheirPort)
{
    AdoptOrphans();
    std::string error;
    const auto slots = CSlotMap::Parse("sim1 A1\n", error);
    ASSERT_TRUE(slots) << error;
    const std::string dir = MakeTempDir("q7-station-slots");
    const std::string scripts[] = {
        R"(kill -9 $$)",  // no result: the station's own
        R"(echo '{"event":"result","outcome":"pass","kind":"upgrade","exit_code":0,"result":"PASS","port":"sim1"}'; kill -9 $$)",  // the worker's
    };
    for (const std::string& script : scripts) {
        SCOPED_TRACE(script);
        const std::string db = dir + "/h" + std::to_string(&script - scripts) + ".sqlite3";
        CHistoryRecorder history(db);
        StationOptions options;
        options.simulate = std::vector<std::string>{"ok"};
        options.slots = *slots;
        CRecordingView view;
        CStation station(options, nullptr, view, &history);
        std::vector<std::string> command;
        station.SetWorkerCommand([&](const WorkerFacts& worker) {
            // What the real worker would get: its slot.
            command = UpgradeWorkerCommand(options, worker);
            return std::vector<std::string>{"/bin/sh", "-c", script};
        });
        StationSummary summary;
        ASSERT_TRUE(station.Run(summary));
        EXPECT_NE(std::find(command.begin(), command.end(), "--slot=A1"), command.end());
        const auto events = view.Events();
        const auto started = std::find_if(events.begin(), events.end(), [](auto& e) { return e.kind == "started"; });
        ASSERT_NE(started, events.end());
        EXPECT_EQ(started->slot, "A1");
        ASSERT_EQ(summary.runs.size(), 1u);
        EXPECT_EQ(summary.runs[0].result.slot, "A1");
        const auto records = HistoryAt(db);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].port, "sim1");
        EXPECT_EQ(records[0].slot, "A1");
    }
}

TEST(StationBookkeeping, AWorkersLinesThatAreAStationsOwnAreNotTakenAsItsRun)
{
    AdoptOrphans();
    StationOptions options;
    options.simulate = std::vector<std::string>{"ok"};
    CRecordingView view;
    CStation station(options, nullptr, view, nullptr);
    // A worker that says what only a station says: none of it is the worker's run.
    station.SetWorkerCommand(
        Script(R"(echo '{"event":"started","node":"sim9","pid":1}'; )"
               R"(echo '{"event":"summary","passed":0,"failed":1,"skipped":0,"not_started":0,"units":[]}'; )" +
               std::string("echo '") + PASS_LINE + "'"));
    StationSummary summary;
    ASSERT_TRUE(station.Run(summary));
    EXPECT_EQ(summary.passed, 1);
    std::vector<std::string> kinds;
    for (const auto& e : view.Events())
        kinds.push_back(e.kind + (e.node.empty() ? "" : " " + e.node));
    EXPECT_EQ(kinds, (std::vector<std::string>{"ready", "started sim1", "result sim1", "summary"}));
}

TEST(StationBookkeeping, WorkersInheritTheStationsEnvironmentSoVirtualTimeReachesThem)
{
    AdoptOrphans();
    ASSERT_EQ(setenv("Q7_SIMULATED_TIME", "virtual", 1), 0);
    StationOptions options;
    options.simulate = std::vector<std::string>{"ok"};
    CRecordingView view;
    CStation station(options, nullptr, view, nullptr);
    // The stand-in says, in its result, what it was given.
    station.SetWorkerCommand(Script(
        R"(printf '{"event":"result","outcome":"pass","kind":"upgrade","exit_code":0,"result":"PASS","message":"time %s"}\n' "$Q7_SIMULATED_TIME")"));
    StationSummary summary;
    const bool ran = station.Run(summary);
    unsetenv("Q7_SIMULATED_TIME");
    ASSERT_TRUE(ran);
    ASSERT_EQ(summary.runs.size(), 1u);
    EXPECT_EQ(summary.runs[0].result.message, "time virtual");
}

TEST(StationBookkeeping, BeyondMaxParallelTheRestWaitTheirTurn)
{
    AdoptOrphans();
    StationOptions options;
    options.simulate = std::vector<std::string>{"ok", "ok", "ok", "ok"};
    options.maxParallel = 2;
    CRecordingView view;
    CStation station(options, nullptr, view, nullptr);
    const std::string gate = MakeTempDir("q7-station-parallel") + "/go";
    station.SetWorkerCommand(GatedPass(gate));
    StationSummary summary;
    std::thread loop([&] { station.Run(summary); });
    // No run ends before two have started: a third start would show now.
    const bool two = view.WaitFor("started", 2);
    std::ofstream(gate) << "";
    loop.join();
    ASSERT_TRUE(two);
    EXPECT_EQ(summary.passed, 4);
    size_t running = 0, most = 0;
    std::set<std::string> queued;
    for (const auto& e : view.Events()) {
        if (e.kind == "started")
            most = std::max(most, ++running);
        else if (e.kind == "result")
            --running;
        else if (e.kind == "queued")
            queued.insert(e.node);
    }
    EXPECT_EQ(most, 2u);
    EXPECT_EQ(queued, (std::set<std::string>{"sim3", "sim4"}));
}

// A worker that stops talking (stopped, deadlocked) is killed once it has been
// silent longer than it may be, and its run fails and is recorded; a station
// asked to finish still ends.
TEST(StationBookkeeping, ASilentWorkerIsKilledAndItsRunFailsAndIsRecorded)
{
    AdoptOrphans();
    const std::string dir = MakeTempDir("q7-station-silent");
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "after a Ctrl-C" : "on its own");
        const std::string db = dir + (interrupted ? "/i.sqlite3" : "/o.sqlite3");
        CHistoryRecorder history(db);
        StationOptions options;
        options.simulate = std::vector<std::string>{"ok"};
        options.silenceLimit = std::chrono::milliseconds(500);
        CRecordingView view;
        CStation station(options, nullptr, view, &history);
        station.SetWorkerCommand(Script(R"(echo '{"event":"stage","stage":"connected"}'; kill -STOP $$)"));
        StationSummary summary;
        std::thread loop([&] { station.Run(summary); });
        if (interrupted) {
            ASSERT_TRUE(view.WaitFor("stage", 1));
            station.Interrupt();
        }
        // Without the watchdog this never returns: the test's own timeout is the bound.
        loop.join();
        ASSERT_EQ(summary.runs.size(), 1u);
        const RunResult& r = summary.runs[0].result;
        EXPECT_EQ(r.ResultText(), "FAIL");
        EXPECT_EQ(r.failedStep, "worker");
        EXPECT_EQ(r.cause, "worker stopped responding");
        const auto records = HistoryAt(db);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].cause, "worker stopped responding");
        EXPECT_FALSE(AnyChildLeft());
    }
}

// A second request to stop kills the workers still running, but not one that
// has given its result: it is recording the run, and a kill would lose the record.
TEST(StationBookkeeping, AStopAskedTwiceSparesAWorkerThatGaveItsResult)
{
    AdoptOrphans();
    const std::string mark = MakeTempDir("q7-station-twice") + "/recorded";
    StationOptions options;
    options.simulate = std::vector<std::string>{"ok"};
    CRecordingView view;
    CStation station(options, nullptr, view, nullptr);
    // Deaf to the first request, as a worker busy recording is. Its stderr line comes after its
    // result: once it is shown, the result has been read.
    station.SetWorkerCommand(Script(std::string("trap '' TERM; echo '") + PASS_LINE +
                                    "'; echo recording >&2; sleep 1; touch '" + mark + "'"));
    StationSummary summary;
    std::thread loop([&] { station.Run(summary); });
    const bool shown = view.WaitFor("message", 1);
    station.Terminate();
    station.Terminate();
    loop.join();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the worker was killed after its result";
    EXPECT_EQ(summary.passed, 1);
    EXPECT_FALSE(AnyChildLeft());
}

TEST(StationBookkeeping, TheWatchdogWaitsTheReplyTimeoutAndAMarginAndNotAtAllForEver)
{
    struct Case {
        std::optional<double> replyTimeoutS;
        std::optional<std::chrono::milliseconds> limit;
    };
    using std::chrono::milliseconds;
    const std::vector<Case> cases = {
        {std::nullopt, milliseconds(DEFAULT_REPLY_TIMEOUT_S * 1000) + WORKER_SILENCE_MARGIN},
        {2.5, milliseconds(2500) + WORKER_SILENCE_MARGIN},
        {0.0, std::nullopt},  // for as long as the dongle stays: a silent run may be a healthy one
    };
    for (const Case& c : cases)
        EXPECT_EQ(WorkerSilenceLimit(c.replyTimeoutS), c.limit) << c.replyTimeoutS.value_or(-1);
}

// A gamepad's run ends SWITCHED: it comes back as the dongle on the same port,
// which gets its own run, and the unit counts once, by that run.
TEST(StationBookkeeping, ASwitchedGamepadComesBackAsTheDongleAndTheUnitCountsOnce)
{
    AdoptOrphans();
    StationOptions options;
    options.simulate = std::vector<std::string>{"gamepad+wrong-readbacks=5", "ok"};
    CRecordingView view;
    CStation station(options, nullptr, view, nullptr);
    std::vector<std::string> given;  // each worker's simulated dongle
    station.SetWorkerCommand([&](const WorkerFacts& worker) {
        const std::string* simulate = worker.simulate;
        given.push_back(simulate ? *simulate : "(none)");
        const bool gamepad = simulate && simulate->find("gamepad") != std::string::npos;
        const std::string line =
            gamepad
                ? R"({"event":"result","outcome":"switched","kind":"begin-download","exit_code":0,"result":"SWITCHED","duration_ms":100})"
                : R"({"event":"result","outcome":"pass","kind":"upgrade","exit_code":0,"result":"PASS","duration_ms":300})";
        return std::vector<std::string>{"/bin/sh", "-c", "echo '" + line + "'"};
    });
    StationSummary summary;
    ASSERT_TRUE(station.Run(summary));
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, (std::vector<std::string>{"gamepad+wrong-readbacks=5", "ok", "wrong-readbacks=5"}))
        << "the gamepad's faults stay with the dongle it became";
    EXPECT_EQ(summary.passed, 2);
    EXPECT_EQ(summary.switched, 1);
    EXPECT_EQ(summary.failed, 0);
    ASSERT_EQ(summary.runs.size(), 3u);
    EXPECT_EQ(summary.meanUnitMs, 300) << "a unit's time is its dongle run's";
    EXPECT_EQ(StationExitCode(summary), 0);
}

// A gamepad that switched after the first Ctrl-C never gets its dongle run:
// left in download mode without firmware, it needs attention, and the
// station's exit code says so.
TEST(StationBookkeeping, ASwitchedGamepadWhoseDongleNeverCameBackNeedsAttention)
{
    AdoptOrphans();
    const std::string dir = MakeTempDir("q7-station-switched");
    const std::string go = dir + "/go";
    StationOptions options;
    options.simulate = std::vector<std::string>{"gamepad", "ok"};
    CRecordingView view;
    CStation station(options, nullptr, view, nullptr);
    station.SetWorkerCommand([&](const WorkerFacts& worker) {
        const std::string* simulate = worker.simulate;
        const bool gamepad = simulate && simulate->find("gamepad") != std::string::npos;
        const std::string result =
            gamepad
                ? R"({"event":"result","outcome":"switched","kind":"begin-download","exit_code":0,"result":"SWITCHED","duration_ms":9})"
                : PASS_LINE;
        // Each worker ends only once the station has been told to finish.
        return std::vector<std::string>{"/bin/sh", "-c",
                                        R"(echo '{"event":"stage","stage":"connected"}'; while [ ! -e ')" + go +
                                            R"(' ]; do sleep 0.02; done; echo ')" + result + "'"};
    });
    StationSummary summary;
    std::thread loop([&] { station.Run(summary); });
    ASSERT_TRUE(view.WaitFor("stage", 2));
    station.Interrupt();
    ASSERT_TRUE(view.WaitFor("finishing", 1));
    std::ofstream(go) << "";
    loop.join();
    EXPECT_EQ(summary.passed, 1);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(summary.switched, 1);
    EXPECT_EQ(summary.switchedNotBack, std::vector<std::string>{"sim1"});
    EXPECT_EQ(StationExitCode(summary), 1);
    const std::vector<std::string> lines = StationSummaryLines(summary);
    EXPECT_NE(lines.at(0).find("1 need attention"), std::string::npos) << lines[0];
    EXPECT_NE(lines.at(1).find("sim1  needs attention: switched to download mode"), std::string::npos) << lines[1];
    // The summary event carries it to a script.
    const auto parsed = ParseJsonLine(ToJsonLine(RunEvent(SummaryEvent{summary})));
    ASSERT_TRUE(parsed && parsed->As<SummaryEvent>());
    EXPECT_EQ(parsed->As<SummaryEvent>()->summary.switchedNotBack, summary.switchedNotBack);
}

// The end of a session lists every unit that needs attention, by the rule
// `history attention` follows: serial, port, slot, tries, how its last bad run
// ended. A gamepad whose dongle came back is no unit of its own; the dongle's
// failure is. The JSON summary carries the list and each unit's port and slot.
TEST(StationBookkeeping, TheSessionEndsWithTheUnitsThatNeedAttention)
{
    AdoptOrphans();
    StationOptions options;
    options.simulate = std::vector<std::string>{"fail", "left", "ok", "gamepad+fail"};
    std::string error;
    options.slots = *CSlotMap::Parse("sim1 A1\nsim2 A2\nsim4 A4\n", error);
    CRecordingView view;
    CStation station(options, nullptr, view, nullptr);
    station.SetWorkerCommand([&](const WorkerFacts& worker) {
        const std::string& node = worker.node;
        const std::string entry = worker.simulate ? *worker.simulate : "";
        std::string line;
        if (entry == "fail" && node != "sim4")
            line =
                R"({"event":"result","outcome":"fail","kind":"upgrade","exit_code":1,"result":"FAIL","failed_step":"checksum read-back",)"
                R"("cause":"checksum 0x12 instead of 0x34","serial":"SN-A","port":")" +
                node + R"(","duration_ms":5})";
        else if (entry == "left")
            line =
                R"({"event":"result","outcome":"left","kind":"upgrade","exit_code":5,"result":"LEFT","failed_step":"data stream","serial":"SN-B",)"
                R"("port":")" +
                node + R"(","duration_ms":5})";
        else if (entry == "gamepad+fail")
            line =
                R"({"event":"result","outcome":"switched","kind":"begin-download","exit_code":0,"result":"SWITCHED","serial":"GP-D","port":")" +
                node + R"(","duration_ms":5})";
        else if (node == "sim4")  // the dongle the gamepad became, with its faults
            line =
                R"j({"event":"result","outcome":"fail","kind":"upgrade","exit_code":1,"result":"FAIL","failed_step":"Complete reply (SUCC)",)j"
                R"("serial":"SN-D","port":"sim4","duration_ms":5})";
        else
            line =
                R"({"event":"result","outcome":"pass","kind":"upgrade","exit_code":0,"result":"PASS","serial":"SN-C","port":")" +
                node + R"(","duration_ms":5})";
        return std::vector<std::string>{"/bin/sh", "-c", "echo '" + line + "'"};
    });
    StationSummary summary;
    ASSERT_TRUE(station.Run(summary));
    EXPECT_TRUE(summary.switchedNotBack.empty());

    std::vector<StationAttention> attention = summary.attention;
    std::sort(attention.begin(), attention.end(), [](const auto& a, const auto& b) { return a.serial < b.serial; });
    ASSERT_EQ(attention.size(), 3u) << "SN-C passed; the gamepad GP-D came back as SN-D";
    struct Want {
        std::string serial, port, slot, result, failedStep;
    };
    const Want wanted[] = {{"SN-A", "sim1", "A1", "FAIL", "checksum read-back"},
                           {"SN-B", "sim2", "A2", "LEFT", "data stream"},
                           {"SN-D", "sim4", "A4", "FAIL", "Complete reply (SUCC)"}};
    for (size_t i = 0; i < attention.size(); ++i) {
        SCOPED_TRACE(wanted[i].serial);
        EXPECT_EQ(attention[i].serial, wanted[i].serial);
        EXPECT_EQ(attention[i].port, wanted[i].port);
        EXPECT_EQ(attention[i].slot, wanted[i].slot);
        EXPECT_EQ(attention[i].result, wanted[i].result);
        EXPECT_EQ(attention[i].failedStep, wanted[i].failedStep);
        EXPECT_EQ(attention[i].tries, 1);
        EXPECT_FALSE(attention[i].passedUtc);
        EXPECT_FALSE(attention[i].runId.empty()) << "the record to look up";
    }

    const std::vector<std::string> lines = StationSummaryLines(summary);
    const auto head = std::find(lines.begin(), lines.end(), "needs attention: 3 unit(s)");
    ASSERT_NE(head, lines.end()) << testing::PrintToString(lines);
    EXPECT_EQ(head + 4, lines.end()) << "the list closes the summary";
    EXPECT_NE(std::find(head, lines.end(),
                        "  A1  sim1  SN-A  FAIL at checksum read-back  1 try: checksum 0x12 instead of 0x34"),
              lines.end())
        << testing::PrintToString(lines);

    const auto parsed = ParseJsonLine(ToJsonLine(RunEvent(SummaryEvent{summary})));
    ASSERT_TRUE(parsed && parsed->As<SummaryEvent>());
    EXPECT_EQ(parsed->As<SummaryEvent>()->summary.attention, summary.attention);
    const json j = json::parse(ToJsonLine(RunEvent(SummaryEvent{summary})));
    ASSERT_EQ(j["units"].size(), 5u);
    for (const json& u : j["units"]) {
        EXPECT_EQ(u["port"], u["node"]) << u.dump();
        EXPECT_EQ(u["slot"], u["node"] == "sim3" ? "" : "A" + u["node"].get<std::string>().substr(3)) << u.dump();
    }
}

// A unit tried again in the same session and passed is listed as set right, with its tries.
TEST(StationBookkeeping, AttentionCountsTriesAndSeesALaterPass)
{
    auto run = [](std::string start, std::string serial, std::string result, RunKind kind = RunKind::Upgrade) {
        RunRecord r;
        r.startUtc = "2026-12-17T10:00:0" + start + ".000Z";
        r.serial = std::move(serial);
        r.result = std::move(result);
        r.kind = kind;
        r.node = "sim1";
        return r;
    };
    const auto units = SessionAttention({run("1", "SN-A", "FAIL"), run("2", "SN-B", "SWITCHED", RunKind::BeginDownload),
                                         run("3", "SN-A", "PASS"), run("4", "SN-C", "LEFT")});
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].serial, "SN-A");
    EXPECT_EQ(units[0].tries, 2);
    EXPECT_EQ(units[0].passedUtc, "2026-12-17T10:00:03.000Z");
    EXPECT_EQ(units[0].port, "sim1") << "placed by its node";
    EXPECT_EQ(units[1].serial, "SN-C") << "the gamepad came back on sim1: the runs after it are its dongle's";
    EXPECT_FALSE(units[1].passedUtc);
    StationSummary summary;
    summary.attention = units;
    const auto lines = StationSummaryLines(summary);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"needs attention: 1 unit(s), and 1 that passed on a later try",
                                        "  sim1  SN-C  LEFT  1 try",
                                        "  sim1  SN-A  FAIL  2 tries  passed on a later try"}));
}

// A port whose node keeps its name across plug-ins, as a hidraw minor does.
class CPort : public CVirtualHidDevice {
public:
    CPort(std::string node, DongleVariant variant) : m_node(std::move(node)), m_variant(variant) {}
    std::vector<VirtualInterfaceInfo> Interfaces() const override
    {
        VirtualInterfaceInfo info = InterfaceOf(m_variant);
        char path[96];
        std::snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x&mi_00#%s", info.attributes.VendorID,
                      info.attributes.ProductID, m_node.c_str());
        info.path = path;
        return {info};
    }
    bool OnOutput(size_t, const uint8_t*, size_t) override { return false; }

private:
    std::string m_node;
    DongleVariant m_variant;
};

// The bus as the station sees it, telling the test each time the station has
// taken its monitor's notifications: from then on the station knows of them.
class CTakenNotifications : public CForwardingPlatform {
public:
    using CForwardingPlatform::CForwardingPlatform;
    std::unique_ptr<IHidMonitor> CreateMonitor() override
    {
        return std::make_unique<CMonitor>(*this, m_inner.CreateMonitor());
    }
    // With a guard against a hang, not a limit on speed.
    bool WaitForArrivals(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_arrivals >= count; });
    }

private:
    class CMonitor : public IHidMonitor {
    public:
        CMonitor(CTakenNotifications& owner, std::unique_ptr<IHidMonitor> inner)
            : m_owner(owner), m_inner(std::move(inner))
        {
        }
        int Fd() const override { return m_inner->Fd(); }
        std::vector<HidNotification> TakeNotifications() override
        {
            auto taken = m_inner->TakeNotifications();
            std::lock_guard lock(m_owner.m_mutex);
            for (const HidNotification& n : taken)
                m_owner.m_arrivals += n.kind == HidNotification::Kind::Arrival;
            m_owner.m_changed.notify_all();
            return taken;
        }

    private:
        CTakenNotifications& m_owner;
        std::unique_ptr<IHidMonitor> m_inner;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_arrivals = 0;
};

TEST(StationBookkeeping, APlugInAfterARemovalGetsAFreshRunAndARunningNodeIsNeverStartedTwice)
{
    AdoptOrphans();
    CVirtualHidBus bus;
    bus.Plug(std::make_shared<CPort>("port1", DongleVariant::Dongle05C1));  // present before the station
    // Another device with other ids is no business of the station's.
    struct COther : CPort {
        using CPort::CPort;
        std::vector<VirtualInterfaceInfo> Interfaces() const override
        {
            auto i = CPort::Interfaces();
            i[0].attributes.VendorID = 0x046D;
            i[0].path = "\\\\?\\hid#vid_046d&pid_c52b&mi_00#port9";
            return i;
        }
    };
    bus.Plug(std::make_shared<COther>("port9", DongleVariant::Dongle05C1));

    CTakenNotifications seen(bus);
    StationOptions options;
    CRecordingView view;
    CStation station(options, &seen, view, nullptr);
    // Each run lasts until the test opens the gate, so it can plug and unplug while it runs.
    const std::string gate = MakeTempDir("q7-station-replug") + "/go";
    station.SetWorkerCommand(GatedPass(gate));
    StationSummary summary;
    std::thread loop([&] { station.Run(summary); });
    // A failed step below must not leave the loop running.
    struct Joiner {
        CStation& station;
        std::thread& loop;
        ~Joiner()
        {
            if (loop.joinable()) {
                station.Terminate();
                loop.join();
            }
        }
    } joiner{station, loop};

    // 1: the dongle already present runs; plugged in meanwhile is a second port, also at once.
    ASSERT_TRUE(view.WaitFor("started", 1));
    uint32_t port2 = bus.Plug(std::make_shared<CPort>("port2", DongleVariant::Dongle05C1));
    ASSERT_TRUE(view.WaitFor("started", 2));
    std::ofstream(gate) << "";
    ASSERT_TRUE(view.WaitFor("result", 2));
    std::filesystem::remove(gate);
    // 2: after its result, port1 leaves and comes back: a fresh run.
    bus.Unplug(1);
    const uint32_t again = bus.Plug(std::make_shared<CPort>("port1", DongleVariant::Dongle05C1));
    ASSERT_TRUE(view.WaitFor("started", 3));
    // 3: while that run goes on, port1 leaves and comes back once more: one more run, after this one.
    bus.Unplug(again);
    bus.Plug(std::make_shared<CPort>("port1", DongleVariant::Dongle05C1));
    // The station has taken the arrivals of port2, port1 again and port1 once more, all while a run went on.
    ASSERT_TRUE(seen.WaitForArrivals(3));
    std::ofstream(gate) << "";
    ASSERT_TRUE(view.WaitFor("result", 4));
    station.Interrupt();
    loop.join();
    bus.Unplug(port2);

    std::map<std::string, std::vector<std::string>> perNode;
    for (const auto& e : view.Events())
        if (e.kind == "started" || e.kind == "result")
            perNode[e.node].push_back(e.kind);
    const std::vector<std::string> threeRuns = {"started", "result", "started", "result", "started", "result"};
    EXPECT_EQ(perNode["port1"], threeRuns) << "one run at a time, and one per plug-in";
    EXPECT_EQ(perNode["port2"], (std::vector<std::string>{"started", "result"}));
    EXPECT_FALSE(perNode.count("port9"));
    // Each row names its USB port from its start, as the platform lists it.
    for (const auto& e : view.Events()) {
        if (e.kind == "started") {
            EXPECT_EQ(e.port, VirtualPortOf(e.node)) << e.node;
        }
    }
    EXPECT_EQ(summary.passed, 4);
    EXPECT_FALSE(AnyChildLeft());
}

}  // namespace

namespace {

// Another program's write lock on a history, held until Release().
class CHistoryLock {
public:
    explicit CHistoryLock(const std::string& path)
    {
        std::string error;
        CHistory(path).Query(std::nullopt, error);  // made, with its schema, before it is locked
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, "BEGIN EXCLUSIVE; DELETE FROM runs WHERE 0;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ~CHistoryLock() { Release(); }
    void Release()
    {
        if (m_db)
            sqlite3_close_v2(m_db);  // rolls the empty transaction back
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
};

}  // namespace

// A worker that is killed once it has given its result, before its record is
// kept (or while a lock holds its write), loses nothing: the station holds the
// result, shows it at once, and keeps the record itself under the run's id, so
// a record kept by both is there once.
TEST_F(StationTest, WorkersKilledAfterTheirResultLoseNoRecord)
{
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "history locked" : "history free");
        SetUp();
        const std::string db = m_state + "/q7-upgrade/history.sqlite3";
        std::optional<CHistoryLock> lock;
        if (locked)
            lock.emplace(db);
        std::set<std::string> killedAlive;
        std::map<std::string, pid_t> workers;
        const StationRun run = Run({"--simulate=8", "--json"}, [&](const json& e, pid_t) {
            const std::string node = e.value("node", "");
            const std::string event = e.value("event", "");
            if (event == "started")
                workers[node] = e.value("pid", -1);
            // The result comes before its worker ends: with the lock held, it is still waiting to record.
            if (event == "result" && workers.count(node) && kill(workers.at(node), SIGKILL) == 0)
                killedAlive.insert(node);
        });
        lock.reset();
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        if (locked) {
            EXPECT_EQ(killedAlive.size(), 8u) << "each result was shown while its worker waited for the lock";
        }
        const auto summary = run.Of("summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0]["passed"], 8);
        EXPECT_EQ(summary[0].value("records_lost", -1), 0);
        if (locked) {
            EXPECT_EQ(summary[0].value("records_spooled", -1), 8);
        }
        const auto history = History();
        std::multiset<std::string> nodes;
        for (const RunRecord& r : history)
            nodes.insert(r.node);
        EXPECT_EQ(nodes.size(), 8u) << "every run recorded";
        EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()).size(), nodes.size()) << "and each once";
        EXPECT_FALSE(AnyChildLeft());
    }
}

// With no history to write at all, the station does not say "all passed" and exit 0.
TEST_F(StationTest, RecordsThatCannotBeKeptAreCountedAndSetTheExitCode)
{
    // The state folder is a file: neither the database nor its spool can be made.
    const std::string blocked = m_state + "/q7-upgrade";
    std::ofstream(blocked) << "x";
    const StationRun run = Run({"--simulate=3", "--json"});
    EXPECT_EQ(run.process.exitCode, 6) << run.process.err;
    const auto summary = run.Of("summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["passed"], 3);
    EXPECT_EQ(summary[0].value("records_lost", -1), 3);
}

// The station's copy of the image: a folder private from the moment it exists,
// a file made new, and the copies of stations that died (SIGKILL) removed at
// the next start; a live station's copy, and anything that is not a copy's
// folder, stay.
TEST(StationImageCopy, PrivateFromTheStartAndTheDeadStationsCopiesAreSwept)
{
    const std::string tmp = MakeTempDir("q7-station-tmpdir");
    const std::optional<std::string> saved =
        std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", tmp.c_str(), 1);

    // A process that is gone for sure: a child of ours, reaped.
    const pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string deadCopy = tmp + "/q7-station-" + std::to_string(dead) + "-abcdef";
    const std::string liveCopy = tmp + "/q7-station-1-abcdef";  // init never dies
    const std::string deadLink = tmp + "/q7-station-" + std::to_string(dead) + "-link";
    for (const std::string& dir : {deadCopy, liveCopy})
        ASSERT_TRUE(std::filesystem::create_directory(dir));
    std::ofstream(deadCopy + "/image.bin") << "old";
    std::filesystem::create_directory_symlink(liveCopy, deadLink);

    const std::vector<uint8_t> bytes(64, 0x5a);
    std::string error;
    std::string dir, path;
    {
        CPrivateImageCopy copy(bytes, error);
        ASSERT_FALSE(copy.Path().empty()) << error;
        path = copy.Path();
        dir = std::filesystem::path(path).parent_path().string();
        struct stat st {};
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(dir.rfind(tmp + "/q7-station-" + std::to_string(getpid()) + "-", 0), 0u) << dir;
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), bytes);
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the copy goes with the station";
    EXPECT_FALSE(std::filesystem::exists(deadCopy)) << "a dead station's copy is swept";
    EXPECT_TRUE(std::filesystem::exists(liveCopy)) << "a live station's copy stays";
    EXPECT_TRUE(std::filesystem::is_symlink(deadLink)) << "a link is never taken for a copy";

    if (saved)
        setenv("TMPDIR", saved->c_str(), 1);
    else
        unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp);
}
