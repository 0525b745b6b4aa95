// SPDX-License-Identifier: MIT
// The command line on Windows, as a person or a script runs it there: the
// station's workers (CreateProcessW, their stop events, the job), Ctrl-C on
// the station's console with its two steps, the stop event as SIGTERM is on
// Linux, and the commands on the Windows HID platform with no dongle present.
// Simulated dongles on virtual time unless a test says otherwise.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "common/Subprocess.h"
#include "history/History.h"

// After our headers: see device/hid/HidPlatform.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

using nlohmann::json;

bool ProcessGone(int64_t pid)
{
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h)
        return true;
    const bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

struct StationRun {
    SubprocessResult process;
    std::vector<json> events;
    size_t unparsed = 0;
    std::map<std::string, int64_t> pids;  // node -> its worker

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

class StationWinTest : public CliTest {
protected:
    // `onEvent` may interrupt the station (its pid is given) as events arrive.
    StationRun Station(const std::vector<std::string>& args, std::function<void(const json&, pid_t)> onEvent = {},
                       bool realClock = false)
    {
        StationRun run;
        SubprocessOptions options;
        options.env.emplace("LOCALAPPDATA", m_state);
        options.env.emplace("Q7_SIMULATED_TIME", realClock ? std::nullopt : std::optional<std::string>("virtual"));
        options.guardSeconds = 90;
        options.onLine = [&](const std::string& line, pid_t pid) {
            const json e = json::parse(line, nullptr, false);
            if (!e.is_object()) {
                ++run.unparsed;
                return;
            }
            if (e.value("event", "") == "started")
                run.pids[e.value("node", "")] = e.value("pid", int64_t{-1});
            run.events.push_back(e);
            if (onEvent)
                onEvent(e, pid);
        };
        std::vector<std::string> all{"station"};
        all.insert(all.end(), args.begin(), args.end());
        run.process = RunProgram(Q7_UPGRADE_CLI_BINARY, all, options);
        return run;
    }
};

TEST_F(StationWinTest, TwoSimulatedDonglesBothPassEachInAWorkerOfItsOwn)
{
    const StationRun run = Station({"--simulate=2", "--json"});
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_EQ(run.unparsed, 0u) << "every line is one JSON event";
    const auto results = run.Results();
    ASSERT_EQ(results.size(), 2u) << run.process.out;
    for (const char* node : {"sim1", "sim2"}) {
        SCOPED_TRACE(node);
        EXPECT_EQ(results.at(node)["result"], "PASS");
        EXPECT_EQ(results.at(node)["exit_code"], 0);
        EXPECT_EQ(results.at(node)["version_after"], "0001.0209");
    }
    // The workers' own events come through, each under its row's name.
    size_t progress = 0;
    for (const json& e : run.Of("progress"))
        progress += results.count(e.value("node", ""));
    EXPECT_GT(progress, 0u);
    EXPECT_EQ(progress, run.Of("progress").size());
    ASSERT_EQ(run.pids.size(), 2u);
    EXPECT_NE(run.pids.at("sim1"), run.pids.at("sim2")) << "one worker process per dongle";
    for (const auto& [node, pid] : run.pids)
        EXPECT_TRUE(ProcessGone(pid)) << node << "'s worker outlived the station";

    const auto summary = run.Of("summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["passed"], 2);
    EXPECT_EQ(summary[0]["failed"], 0);
    std::multiset<std::string> recorded;
    for (const RunRecord& r : History())
        recorded.insert(r.node + " " + r.result);
    EXPECT_EQ(recorded, (std::multiset<std::string>{"sim1 PASS", "sim2 PASS"})) << "each worker recorded its own run";
}

// Each worker gets its slot on its command line, whatever its characters (a
// leading '-', a quote, a backslash before it), and records the run with it.
TEST_F(StationWinTest, SlotsReachEachWorkersEventsAndRecord)
{
    const std::map<std::string, std::string> slotOf = {{"sim1", R"(-A"1\)"}, {"sim2", "B2"}, {"sim3", ""}};
    const std::string slots = m_state + "/slots.txt";
    std::ofstream(slots, std::ios::binary) << "# bench\r\nsim1 " << slotOf.at("sim1") << "\r\nsim2 B2\r\n";
    const StationRun run = Station({"--simulate=3", "--json", "--slots", slots});
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    const auto starts = run.Of("started");
    const auto results = run.Of("result");
    EXPECT_EQ(starts.size(), 3u);
    EXPECT_EQ(results.size(), 3u);
    for (const auto* events : {&starts, &results})
        for (const json& e : *events) {
            SCOPED_TRACE(e.dump());
            EXPECT_EQ(e.value("slot", ""), slotOf.at(e.value("node", "")));
        }
    const auto records = History();
    ASSERT_EQ(records.size(), 3u);
    for (const RunRecord& r : records)
        EXPECT_EQ(r.slot, slotOf.at(r.port)) << r.port;
}

TEST_F(StationWinTest, ACtrlCLetsTheRunningUpgradesFinishAndStartsNoMore)
{
    // Three dongles, two at a time: the third is waiting for a slot when the Ctrl-C comes.
    // On the real clock, so that the two are still running then.
    bool sent = false;
    const StationRun run = Station(
        {"--simulate=3", "--max-parallel", "2", "--json"},
        [&](const json& e, pid_t station) {
            if (e["event"] == "queued" && !sent) {
                sent = true;
                SendInterrupt(station);
            }
        },
        true);
    ASSERT_TRUE(sent) << run.process.out;
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_EQ(run.Of("finishing").size(), 1u);
    EXPECT_TRUE(run.Of("stopping").empty());
    const auto results = run.Results();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& [node, r] : results)
        EXPECT_EQ(r["result"], "PASS") << node << " ran to its end";
    EXPECT_FALSE(run.pids.count("sim3")) << "no upgrade starts after the Ctrl-C";
    ASSERT_EQ(run.Of("not_started").size(), 1u);
    EXPECT_EQ(run.Of("not_started")[0]["node"], "sim3");
    EXPECT_EQ(History().size(), 2u);
}

TEST_F(StationWinTest, ASecondCtrlCOrAStopEndsEveryRunCleanlyAndEachIsRecorded)
{
    struct Case {
        const char* name;
        std::vector<void (*)(pid_t)> sends;  // one at a time, each once the station has shown the last
    };
    for (const Case& c : {Case{"Ctrl-C twice", {SendInterrupt, SendInterrupt}}, Case{"stop", {SendTerminate}}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        size_t sent = 0, downloading = 0;
        // Dongles that never confirm the transfer, waited on for ever: only the station's stop ends these runs.
        const std::string silent = "complete=silent";
        const StationRun run =
            Station({"--simulate=" + silent + "," + silent + "," + silent, "--reply-timeout", "0", "--json"},
                    [&](const json& e, pid_t station) {
                        downloading += e["event"] == "stage" && e["stage"] == "downloading";
                        const bool due = sent == 0 ? downloading == 3 : e["event"] == "finishing";
                        if (due && sent < c.sends.size())
                            c.sends[sent++](station);
                    });
        ASSERT_EQ(sent, c.sends.size()) << run.process.out;
        EXPECT_EQ(run.process.exitCode, 1) << run.process.err;
        EXPECT_EQ(run.Of("stopping").size(), 1u);
        const auto results = run.Results();
        ASSERT_EQ(results.size(), 3u) << "every worker ends with a result of its own";
        for (const auto& [node, r] : results) {
            EXPECT_EQ(r["result"], "FAIL") << node;
            EXPECT_NE(r["failed_step"], "worker") << "the worker's own result: it was stopped, not killed";
            EXPECT_NE(r.value("message", "").find("stopped"), std::string::npos) << r.dump();
        }
        for (const auto& [node, pid] : run.pids)
            EXPECT_TRUE(ProcessGone(pid)) << node;
        const auto history = History();
        ASSERT_EQ(history.size(), 3u) << "each stopped run is still recorded";
        for (const RunRecord& r : history)
            EXPECT_EQ(r.result, "FAIL");
    }
}

TEST_F(CliTest, ACtrlCEndsAnUpgradeCleanly)
{
    // Complete is never answered, and waited on for ever: only Ctrl-C ends the
    // run; the first lets the write go on and says so, the second stops it.
    SubprocessOptions options;
    bool sent = false;
    bool again = false;
    options.onLine = [&](const std::string& line, pid_t pid) {
        const auto e = ParseJsonLine(line);
        const ProgressEvent* p = e ? e->As<ProgressEvent>() : nullptr;
        if (p && p->percent >= 99 && !sent) {
            sent = true;
            SendInterrupt(pid);
        }
        if (e && e->As<MessageEvent>() && !again) {
            again = true;
            SendInterrupt(pid);
        }
    };
    const CliRun run = Run({"upgrade", "--json", "--simulate=complete=silent", "--reply-timeout", "0"}, options);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(again) << "the first Ctrl-C said that the write goes on";
    ASSERT_TRUE(run.result) << run.process.out;
    EXPECT_EQ(run.result->failedStep, "Complete reply (SUCC)");
    EXPECT_NE(run.result->message.find("stopped"), std::string::npos);
    EXPECT_TRUE(run.result->stopped);
    EXPECT_EQ(run.process.exitCode, 1);
    const auto history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].result, "FAIL");
}

// Wine lists its own mouse and keyboard only: no dongle, on the real HID platform.
TEST_F(CliTest, WithNoDonglePresentEachCommandSaysSo)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;  // on stdout
    };
    const std::vector<Case> cases = {
        {{"list"}, 0, "no dongle is plugged in\n"},
        {{"list", "--json"}, 0, ""},
        {{"version"}, 4, "NO DONGLE: no dongle is plugged in (--wait waits for one)\n"},
        {{"upgrade"}, 4, "NO DONGLE ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.process.exitCode, c.exitCode) << run.process.err;
        if (c.says.empty())
            EXPECT_EQ(run.process.out, "");
        else
            EXPECT_NE(run.process.out.find(c.says), std::string::npos) << run.process.out;
    }
    // No descriptor to watch on Windows: the wait looks at the list again and again until its time is up.
    const CliRun waited = Run({"upgrade", "--wait", "1", "--json"});
    EXPECT_EQ(waited.process.exitCode, 4) << waited.process.err;
    ASSERT_FALSE(waited.events.empty());
    EXPECT_TRUE(waited.events.front() == RunEvent(StageEvent{RunStage::Waiting})) << ToJsonLine(waited.events.front());
    ASSERT_TRUE(waited.result);
    EXPECT_EQ(waited.result->ResultText(), "NO DONGLE");
    EXPECT_EQ(waited.result->message, "no dongle arrived");
}

TEST_F(StationWinTest, AStationOnTheWindowsHidPlatformWatchesUntilCtrlC)
{
    // Not the placeholder: with that, a station for real dongles does not start at all.
    const std::string image = m_state + "/vendor.bin";
    std::ofstream(image, std::ios::binary) << std::string(FIRMWARE_SIZE, '\x3C');
    bool sent = false;
    const StationRun run = Station({"--json", "--image", image}, [&](const json& e, pid_t station) {
        if (e["event"] == "ready" && !sent) {
            sent = true;
            SendInterrupt(station);
        }
    });
    ASSERT_TRUE(sent) << run.process.out << run.process.err;
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.front()["event"], "ready");
    EXPECT_EQ(run.events.front()["mode"], "hidraw") << "the system's HID, as scripts know the mode";
    EXPECT_EQ(run.Of("finishing").size(), 1u);
    const auto summary = run.Of("summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["passed"], 0);
    EXPECT_TRUE(run.pids.empty()) << "no dongle, no worker";
}

}  // namespace
