// SPDX-License-Identifier: MIT
// One command-line run in this process, on a simulated dongle and virtual
// time: what it records in the history for each kind of run, and the cause a
// failure keeps, down to runs the binary cannot reach quickly (a version read
// that gets no reply waits out the fixed reply timeout there).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliPlatform.h"
#include "KeepResult.h"
#include "cli/Reporter.h"
#include "cli/Simulate.h"
#include "cli/UpgradeRun.h"
#include "common/Subprocess.h"
#include "device/Clock.h"
#include "device/DebugLog.h"
#include "device/hid/ForwardingPlatform.h"
#include "history/History.h"
#include "sim/VirtualDongle.h"

namespace {

// Each case runs one CUpgradeRun in this process on its own simulated bus, virtual clock and
// database, then checks three views of that run against each other: the returned result, the
// single result event the reporter kept, and the single history record.
TEST(UpgradeRunRecord, EachKindOfRunIsRecordedWithItsResultCauseAndExitCode)
{
    // `result` is the text the history stores and `shown` is ResultText() of the event, and the
    // two can differ. A version read with no reply is recorded as FAIL but shown as "Read Fail".
    struct Case {
        const char* name;
        std::string dongle;
        bool readVersionOnly;
        RunKind kind;
        std::string result;  // as recorded
        int exitCode;
        std::string versionBefore, failedStep, cause;  // cause: a part of it
        std::string shown;                             // the result text of the event
    };
    // The dongle strings go through ParseSimulatedDongle. The expected exit codes in the table are
    // 0 for PASS and SWITCHED, 1 for FAIL, 3 for NO PERMISSION and 5 for LEFT.
    const std::vector<Case> cases = {
        {"version read", "ok", true, RunKind::ReadVersion, "PASS", 0, "0001.0209", "", "", "0001.0209"},
        {"version read without a reply", "getversion=wrong", true, RunKind::ReadVersion, "FAIL", 1, "", "Get Version",
         "read timed out (", "Read Fail"},
        {"version read of a busy dongle", "busy", true, RunKind::ReadVersion, "FAIL", 1, "", "open",
         "open: busy (" + BusyText(), "FAIL"},
        {"gamepad", "gamepad", false, RunKind::BeginDownload, "SWITCHED", 0, "0001.0209", "", "", "SWITCHED"},
        {"upgrade", "wrong-readbacks=5", false, RunKind::Upgrade, "FAIL", 1, "0001.0209", "checksum read-back",
         "checksums differ", "FAIL"},
        {"no permission", "no-permission", false, RunKind::Upgrade, "NO PERMISSION", 3, "", "open",
         "open: no permission (" + NoPermissionText(), "NO PERMISSION"},
        {"unplugged", "unplug-at-data=10", false, RunKind::Upgrade, "LEFT", 5, "0001.0209", "data stream",
         "write: ", "LEFT"},
    };
    // The device search's lines are for a person debugging, not for this test's log.
    SetDebugSink([](std::string_view) {});
    // The sinks are reset to empty functions after the loop, so other tests get the default output
    // back.
    SetPlatformDebugSink([](std::string_view) {});
    // Every case writes to a database of its own, h0.sqlite3 up to h6.sqlite3, so each query sees
    // only that case's one record.
    const std::string dir = MakeTempDir("q7-upgrade-run");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string error;
        const auto dongle = ParseSimulatedDongle(c.dongle, error);
        ASSERT_TRUE(dongle) << error;
        CSimulatedBus bus(*dongle, "sim1");
        CVirtualClock clock;
        CKeepResult reporter;
        const std::string db = dir + "/h" + std::to_string(i) + ".sqlite3";
        CHistoryRecorder history(db);
        CUpgradeRun run(bus.Platform(), clock, reporter, &history);
        RunOptions options;
        options.readVersionOnly = c.readVersionOnly;
        // A 50 ms reply timeout keeps the no-reply version read short. Set in process like this,
        // it replaces the fixed timeout the binary would wait out.
        options.replyTimeoutMs = 50;
        const RunResult result = run.Run(options);

        EXPECT_EQ(result.ExitCode(), c.exitCode);
        EXPECT_EQ(result.ResultText(), c.shown);
        ASSERT_EQ(reporter.results.size(), 1u);
        // RunResult equality here means the reporter got the same result that Run returned, not a
        // copy made earlier in the run.
        EXPECT_TRUE(reporter.results[0] == result) << "the event carries the run's result";
        const auto records = CHistory(db).Query(std::nullopt, error);
        ASSERT_TRUE(records) << error;
        ASSERT_EQ(records->size(), 1u);
        const RunRecord& r = records->front();
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.versionBefore, c.versionBefore);
        EXPECT_EQ(r.failedStep, c.failedStep);
        EXPECT_EQ(r.cause.empty(), c.cause.empty()) << r.cause;
        // find("") returns 0, so this check always passes for the cases with no cause. For those
        // cases the emptiness check just above does the real work.
        EXPECT_NE(r.cause.find(c.cause), std::string::npos) << r.cause;
        EXPECT_EQ(r.cause, result.cause) << "the history keeps the cause the run reported";
        EXPECT_EQ(r.frontEnd, "cli");
    }
    SetDebugSink({});
    SetPlatformDebugSink({});
}

// Windows refuses Get Version's report id 0 to a gamepad that numbers its
// output report 3: the run still switches it, and its result and record say
// that the version could not be asked, and why.
TEST(UpgradeRunRecord, AGamepadWhoseVersionQueryIsRefusedForItsIdSwitchesAndSaysWhy)
{
    // Stands in for Windows' rule: any report whose first byte, its report id, is not 0x03 fails
    // with ReportIdRefused. Every other write is passed on to the simulated platform.
    class CNumberedReports : public CForwardingPlatform {
    public:
        using CForwardingPlatform::CForwardingPlatform;
        HidResult Write(HidHandle h, const uint8_t* r, size_t n) override
        {
            if (r[0] != 0x03)
                return {SystemCodeOf(FailureKind::ReportIdRefused), FailureKind::ReportIdRefused};
            return CForwardingPlatform::Write(h, r, n);
        }
    };
    SetDebugSink([](std::string_view) {});
    SetPlatformDebugSink([](std::string_view) {});
    std::string error;
    const auto dongle = ParseSimulatedDongle("gamepad", error);
    ASSERT_TRUE(dongle) << error;
    CSimulatedBus bus(*dongle, "sim1");
    // Wraps the bus's platform, so only the writes are changed. Reads and the device list still
    // come from the simulated gamepad.
    CNumberedReports platform(bus.Platform());
    CVirtualClock clock;
    CKeepResult reporter;
    const std::string db = MakeTempDir("q7-upgrade-run") + "/h.sqlite3";
    CHistoryRecorder history(db);
    CUpgradeRun run(platform, clock, reporter, &history);
    const RunResult result = run.Run(RunOptions{});

    EXPECT_EQ(result.ResultText(), "SWITCHED");
    EXPECT_EQ(result.ExitCode(), 0);
    // rfind with position 0 checks for a prefix: it returns 0 only when the cause starts with the
    // Get Version write failure text.
    EXPECT_EQ(result.cause.rfind("Get Version write: report id refused (", 0), 0u) << result.cause;
    EXPECT_NE(result.message.find("its version could not be asked"), std::string::npos) << result.message;
    const auto records = CHistory(db).Query(std::nullopt, error);
    ASSERT_TRUE(records) << error;
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().result, "SWITCHED");
    // The version was never asked, so the record keeps no version from before the switch.
    EXPECT_EQ(records->front().versionBefore, "");
    EXPECT_EQ(records->front().cause, result.cause);
    SetDebugSink({});
    SetPlatformDebugSink({});
}

// The virtual bus's monitor has a descriptor on Linux and none on Windows,
// where the wait finds the dongle by looking at the list again.
TEST(UpgradeRunWait, ADongleThatArrivesWhileTheRunWaitsIsUpgraded)
{
    // OnEvent runs on the runner thread while the test thread waits. The mutex guards `waiting`
    // and `result`, and every event wakes WaitFor so it can check its predicate again.
    class CWatch : public IRunReporter {
    public:
        void OnEvent(const RunEvent& e) override
        {
            std::lock_guard lock(mutex);
            if (const auto* s = e.As<StageEvent>())
                waiting |= s->stage == RunStage::Waiting;
            // Keeps the latest result event. This test expects only one, since the run ends after
            // upgrading the dongle that arrived.
            if (const auto* r = e.As<ResultEvent>())
                result = r->result;
            changed.notify_all();
        }
        // A guard against a hang, not a limit on speed.
        bool WaitFor(const std::function<bool()>& pred)
        {
            std::unique_lock lock(mutex);
            // With a predicate, wait_for returns the predicate's value when it gives up. So this
            // returns false if the state never arrives within 60 seconds.
            return changed.wait_for(lock, std::chrono::seconds(60), pred);
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool waiting = false;
        std::optional<RunResult> result;
    } watch;
    SetDebugSink([](std::string_view) {});
    SetPlatformDebugSink([](std::string_view) {});
    CVirtualHidBus bus;
    CVirtualClock clock;
    // With no history recorder, this run records nothing.
    CUpgradeRun run(bus, clock, watch, nullptr);
    RunOptions options;
    options.waitSeconds = 0;  // for ever
    // Run blocks while it waits, so it runs on its own thread. The dongle is plugged in only after
    // the Waiting stage has been seen, so it arrives during the wait and not before the first
    // search.
    std::thread runner([&] { run.Run(options); });
    const bool waited = watch.WaitFor([&] { return watch.waiting; });
    auto dongle = std::make_shared<CVirtualDongle>();
    dongle->AttachTo(bus, bus.Plug(dongle));
    const bool ended = watch.WaitFor([&] { return watch.result.has_value(); });
    // If the result never came, Stop lets the waiting Run return, so the join below cannot hang
    // the test.
    if (!ended)
        run.Stop();
    runner.join();
    SetDebugSink({});
    SetPlatformDebugSink({});
    EXPECT_TRUE(waited) << "it waited for the dongle";
    ASSERT_TRUE(ended) << "the dongle that arrived was never found";
    EXPECT_EQ(watch.result->ResultText(), "PASS") << VerdictText(*watch.result);
    EXPECT_EQ(watch.result->versionAfter, "0001.0209");
}

// --wait's limit is counted on the injected clock: in virtual time a dongle
// that comes at 1 s of a 30 s wait is upgraded, and none gives up at 30 s.
TEST(UpgradeRunWait, TheWaitsLimitIsKeptOnTheInjectedClock)
{
    struct Case {
        const char* name;
        std::optional<uint64_t> plugAtMs;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a dongle comes at 1 s", 1000, Outcome::Pass},
        {"none comes", std::nullopt, Outcome::NoDongle},
    };
    SetDebugSink([](std::string_view) {});
    SetPlatformDebugSink([](std::string_view) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVirtualHidBus bus;
        CVirtualClock clock;
        std::optional<uint64_t> pluggedAt;
        std::shared_ptr<CVirtualDongle> dongle;
        // The clock calls this on each delay with the virtual time. The first delay at or after
        // plugAtMs plugs one dongle, and the `!dongle` check keeps it from being plugged twice.
        clock.SetOnDelay([&](uint64_t nowMs) {
            if (c.plugAtMs && !dongle && nowMs >= *c.plugAtMs) {
                pluggedAt = nowMs;
                dongle = std::make_shared<CVirtualDongle>();
                dongle->AttachTo(bus, bus.Plug(dongle));
            }
        });
        CKeepResult reporter;
        CUpgradeRun run(bus, clock, reporter, nullptr);
        RunOptions options;
        options.waitSeconds = 30;
        const RunResult result = run.Run(options);
        EXPECT_EQ(result.outcome, c.outcome) << VerdictText(result);
        // If the wait had slept on the real clock, this virtual clock would have seen no delays at
        // all.
        const auto waits = clock.Waits();
        ASSERT_FALSE(waits.empty()) << "the wait went by on the real clock";
        if (c.plugAtMs) {
            ASSERT_TRUE(pluggedAt);
            // Found when it came: the upgrade itself takes a few seconds, not the rest of the limit.
            EXPECT_LT(clock.NowMs(), 30000u);
        } else {
            EXPECT_EQ(clock.NowMs(), 30000u) << "gave up exactly at the limit";
        }
    }
    SetDebugSink({});
    SetPlatformDebugSink({});
}

// The run is stopped before Run is called. The test expects it to fail at the open step as stopped
// and to be recorded, rather than to end as a port with no dongle.
TEST(UpgradeRunRecord, ARunStoppedBeforeItOpenedTheDongleFailsAndItsRecordNamesThePort)
{
    // A station stopping a worker that has not opened its dongle yet: that run
    // failed, it did not find the port empty (which a station counts apart).
    SetDebugSink([](std::string_view) {});
    std::string error;
    CSimulatedBus bus(*ParseSimulatedDongle("ok", error), "sim3");
    CVirtualClock clock;
    CKeepResult reporter;
    const std::string db = MakeTempDir("q7-upgrade-run-stop") + "/h.sqlite3";
    CHistoryRecorder history(db);
    CUpgradeRun run(bus.Platform(), clock, reporter, &history);
    // The stop is already set when Run begins, so the run ends before the dongle is opened.
    run.Stop();
    RunOptions options;
    // The node given here is the one the record must name, matching the name the bus was made
    // with.
    options.node = "sim3";
    const RunResult result = run.Run(options);
    SetDebugSink({});

    EXPECT_EQ(result.outcome, Outcome::Fail);
    EXPECT_EQ(result.failedStep, "open");
    EXPECT_NE(result.message.find("stopped"), std::string::npos) << result.message;
    const auto records = CHistory(db).Query(std::nullopt, error);
    ASSERT_TRUE(records && records->size() == 1u) << error;
    EXPECT_EQ(records->front().node, "sim3");
    EXPECT_EQ(records->front().result, "FAIL");
    EXPECT_EQ(records->front().exitCode, 1);
    EXPECT_TRUE(result.stopped);
    EXPECT_TRUE(records->front().stopped) << "the record says a person stopped it";
}

// One command takes a unit from gamepad mode to upgraded: the gamepad is sent
// to download mode, and the dongle that comes back on its port is upgraded.
TEST(UpgradeRunWait, WithWaitAGamepadSentToDownloadModeIsFollowedToItsDongle)
{
    SetDebugSink([](std::string_view) {});
    SetPlatformDebugSink([](std::string_view) {});
    // The same gamepad is run twice. Without --wait the run ends at SWITCHED. With --wait the same
    // run goes on to upgrade the dongle that replaces it.
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "--wait" : "no --wait");
        std::string error;
        CSimulatedBus bus(*ParseSimulatedDongle("gamepad", error), "sim4");
        CVirtualClock clock;
        CKeepResult reporter;
        const std::string db = MakeTempDir("q7-upgrade-run-switch") + "/h.sqlite3";
        CHistoryRecorder history(db);
        CUpgradeRun run(bus.Platform(), clock, reporter, &history);
        RunOptions options;
        if (wait)
            options.waitSeconds = 30;  // only a guard: the dongle is back at once
        const RunResult result = run.Run(options);

        // With --wait the reporter gets two results, first the gamepad's SWITCHED and then the
        // dongle's. Without --wait it gets only the first.
        ASSERT_EQ(reporter.results.size(), wait ? 2u : 1u);
        const RunResult& first = reporter.results[0];
        EXPECT_EQ(first.ResultText(), "SWITCHED");
        EXPECT_EQ(first.ExitCode(), 0);
        // The first result carries the gamepad's variant. With --wait, the final result below
        // carries a different variant but keeps the same port.
        EXPECT_EQ(first.variant, "0738:2217");
        EXPECT_EQ(first.port, "sim4");
        EXPECT_NE(first.message.find("it will reappear as the dongle"), std::string::npos) << first.message;
        const auto records = CHistory(db).Query(std::nullopt, error);
        ASSERT_TRUE(records) << error;
        ASSERT_EQ(records->size(), reporter.results.size()) << "each run recorded";
        EXPECT_EQ((*records)[0].result, "SWITCHED");
        EXPECT_EQ((*records)[0].port, "sim4");
        // Without --wait the returned result is the SWITCHED one itself, so the checks on a second
        // run are skipped.
        if (!wait) {
            EXPECT_EQ(result.outcome, Outcome::Switched);
            continue;
        }
        EXPECT_EQ(result.ResultText(), "PASS") << VerdictText(result);
        EXPECT_EQ(result.variant, "1D79:05C1");
        EXPECT_EQ(result.port, first.port) << "the dongle on the gamepad's port";
        EXPECT_EQ(result.versionAfter, "0001.0209");
        EXPECT_EQ((*records)[1].result, "PASS");
        EXPECT_EQ((*records)[1].kind, RunKind::Upgrade);
    }
    SetDebugSink({});
    SetPlatformDebugSink({});
}

TEST(UpgradeRunRecord, RequireHistoryFailsARunWhoseRecordCannotBeWritten)
{
    struct Case {
        const char* name;
        bool writable, require;
        std::string result;
        int exitCode;
    };
    const Case cases[] = {
        {"unwritable, not required", false, false, "PASS", 0},
        {"unwritable, required", false, true, "UNRECORDED", 6},
        {"writable, required", true, true, "PASS", 0},
    };
    SetDebugSink([](std::string_view) {});
    const std::string dir = MakeTempDir("q7-upgrade-run-require");
    // A plain file named `file` sits where the unwritable cases' database folder would have to be,
    // so no database can be created under that path.
    std::ofstream(dir + "/file") << "not a folder";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        CSimulatedBus bus(*ParseSimulatedDongle("ok", error), "sim5");
        CVirtualClock clock;
        CKeepResult reporter;
        std::ostringstream warnings;
        // A file where the history's folder would have to be: no database can be made there.
        CHistoryRecorder history(c.writable ? dir + "/h.sqlite3" : dir + "/file/h.sqlite3", warnings);
        // The operator name stamped here is what the one stored record must carry at the end.
        history.SetStamp("", "Ada");
        CUpgradeRun run(bus.Platform(), clock, reporter, &history);
        RunOptions options;
        options.requireHistory = c.require;
        const RunResult result = run.Run(options);
        EXPECT_EQ(result.ResultText(), c.result) << result.message;
        EXPECT_EQ(result.ExitCode(), c.exitCode);
        ASSERT_EQ(reporter.results.size(), 1u);
        EXPECT_EQ(reporter.results[0].ResultText(), c.result) << "the result shown is the run's";
        // An UNRECORDED result still tells the operator how the upgrade itself ended, in this case
        // PASS.
        if (c.result == "UNRECORDED") {
            EXPECT_NE(result.message.find("ended as PASS"), std::string::npos) << result.message;
        }
    }
    // Only the writable case could open dir/h.sqlite3, so exactly one record is there, and it
    // carries that case's stamp and a tool version.
    std::string error;
    const auto records = CHistory(dir + "/h.sqlite3").Query(std::nullopt, error);
    ASSERT_TRUE(records && records->size() == 1u) << error;
    EXPECT_EQ(records->front().operatorName, "Ada");
    EXPECT_FALSE(records->front().toolVersion.empty());
    SetDebugSink({});
}

// UseVirtualTime returns true only for a simulated dongle with the setting exactly "virtual". The
// match is case-sensitive, and unset, empty or "real" all give the real clock, as does a real
// dongle whatever the setting.
TEST(UpgradeRunClock, OnlySimulatedDonglesRunOnVirtualTimeAndOnlyWhenAsked)
{
    struct Case {
        bool simulated;
        const char* setting;
        bool virtualTime;
    };
    const Case cases[] = {
        {true, "virtual", true}, {true, nullptr, false},   {true, "", false},
        {true, "real", false},   {true, "VIRTUAL", false}, {false, "virtual", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UseVirtualTime(c.simulated, c.setting), c.virtualTime)
            << (c.simulated ? "simulated, " : "real, ") << (c.setting ? c.setting : "(unset)");
}

}  // namespace
