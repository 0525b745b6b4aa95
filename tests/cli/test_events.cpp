// SPDX-License-Identifier: MIT
// The command line's events as scripts and the station read them: each kind,
// a run's and a station's own, written as exactly the line it has always
// been, read back as the same event, and lines that are no event of ours refused. And the outcome table:
// each way a run ends has the text and exit code scripts rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/EventJson.h"
#include "cli/Reporter.h"
#include "history/Outcome.h"

namespace {

// Sets fixed identity fields so every result line in the table shares the same node, variant,
// serial, image digest and 5143 ms duration.
RunResult Result(Outcome outcome, RunKind kind = RunKind::Upgrade)
{
    RunResult r;
    r.SetOutcome(outcome);
    r.kind = kind;
    r.node = "sim2";
    r.variant = "1D79:05C1";
    r.serial = "SIM1";
    r.imageSha256 = "0f99";
    r.durationMs = 5143;
    return r;
}

struct WireCase {
    const char* name;
    RunEvent event;
    std::string line;
};

// Every expected line lists its keys in alphabetical order, and the comparison is byte for byte,
// so it depends on that order. Keys such as port, serial, slot, node and simulate appear only when
// set on events that treat them as optional. Result and summary lines always carry their fixed
// keys.
std::vector<WireCase> WireCases()
{
    // The "result":"FAIL" and "exit_code":1 in this case's line are derived from the outcome, not
    // set here.
    RunResult failed = Result(Outcome::Fail);
    failed.failedStep = "Complete reply (SUCC)";
    failed.cause = "read: Connection timed out (error 110)";
    failed.message = "no reply within 1 s (--reply-timeout)";
    failed.versionBefore = "0001.0209";
    failed.minDataGapUs = 3001;
    failed.port = "usb-0000:00:14.0-1.3";
    failed.stopped = true;

    // For a successful version read, the line's "result" is the version read, "0001.0209", not
    // PASS.
    RunResult read = Result(Outcome::Pass, RunKind::ReadVersion);
    read.versionBefore = "0001.0209";
    // No versionBefore is set, yet the expected line carries "Read Fail" both as its result and as
    // version_before.
    RunResult readFail = Result(Outcome::Fail, RunKind::ReadVersion);
    readFail.failedStep = "Get Version";
    readFail.cause = "no \"Ver\" reply";
    // The "worker" failed step in this case's line comes from SetOutcome for a lost worker, as the
    // outcome table test shows.
    RunResult lost = Result(Outcome::WorkerLost);
    lost.cause = "ended by signal 9 (Killed)";
    RunResult gamepad = Result(Outcome::Switched, RunKind::BeginDownload);
    gamepad.variant = "0738:2217";
    // This is the one result case with a slot, and it is also the only result line that contains a
    // "slot" key.
    RunResult slotted = Result(Outcome::Pass);
    slotted.port = "usb-0000:00:14.0-1.3";
    slotted.slot = "A3";

    // Current, not_started and skipped are left unset and must still appear as 0 in the line.
    StationSummary summary;
    summary.passed = 1;
    summary.failed = 1;
    summary.meanUnitMs = 2600;
    summary.perUnitMs = 2650;
    summary.busyMs = 5300;
    summary.recordsSpooled = 2;
    summary.recordsLost = 1;
    RunResult unitPass, unitLost;
    unitPass.SetOutcome(Outcome::Pass);
    unitPass.node = "sim1";
    unitPass.durationMs = 5143;
    unitLost.SetOutcome(Outcome::WorkerLost);
    unitLost.node = "sim2";
    unitLost.durationMs = 12;
    summary.runs = {{"sim1", unitPass}, {"sim2", unitLost}};
    // Its unit's place, and the list of the units to take aside, with one a later try set right.
    StationSummary attention;
    attention.failed = 1;
    RunResult unitOnSlot = unitLost;
    unitOnSlot.node = "/dev/hidraw3";
    unitOnSlot.port = "usb-1-1.2";
    unitOnSlot.slot = "A2";
    attention.runs = {{"/dev/hidraw3", unitOnSlot}};
    // Each entry gives serial, port, slot, tries, result, failed step, cause, run id and an
    // optional pass time. The line's "resolved" is true exactly for the entry that has a pass
    // time, and null stands for one without.
    attention.attention = {{"SN2", "usb-1-1.2", "A2", 2, "FAIL", "worker", "worker killed by signal 9", "r2",
                            std::nullopt},
                           {"SN1", "usb-1-1.1", "A1", 2, "LEFT", "", "", "r1", "2026-12-17T10:00:00.000Z"}};

    return {
        {"connected, with what the open found",
         RunEvent(StageEvent{RunStage::Connected, "SN-7", "usb-0000:00:14.0-2"}, "/dev/hidraw3"),
         R"j({"event":"stage","node":"/dev/hidraw3","port":"usb-0000:00:14.0-2","serial":"SN-7","stage":"connected"})j"},
        {"stage", RunEvent(StageEvent{RunStage::Connected}, "/dev/hidraw3"),
         R"j({"event":"stage","node":"/dev/hidraw3","stage":"connected"})j"},
        {"progress before the node is known", RunEvent(ProgressEvent{48}), R"j({"event":"progress","percent":48})j"},
        {"version", RunEvent(VersionEvent{VersionWhen::Before, "0001.0209"}, "sim1"),
         R"j({"event":"version","node":"sim1","version":"0001.0209","when":"before"})j"},
        {"message", RunEvent(MessageEvent{"cannot open the database"}, "sim1"),
         R"j({"event":"message","node":"sim1","text":"cannot open the database"})j"},
        {"a worker's record, stored", RunEvent(RecordedEvent{RecordStatus::Stored}, "sim1"),
         R"j({"event":"recorded","node":"sim1","record":"stored"})j"},
        {"a worker's record, spooled", RunEvent(RecordedEvent{RecordStatus::Spooled}, "sim1"),
         R"j({"event":"recorded","node":"sim1","record":"spooled"})j"},
        {"a worker's record, lost", RunEvent(RecordedEvent{RecordStatus::Lost}, "sim1"),
         R"j({"event":"recorded","node":"sim1","record":"lost"})j"},
        {"failed upgrade with its cause", RunEvent(ResultEvent{failed}, "sim2"),
         R"j({"cause":"read: Connection timed out (error 110)","duration_ms":5143,"event":"result","exit_code":1,)j"
         R"j("failed_step":"Complete reply (SUCC)","image_sha256":"0f99","kind":"upgrade","message":"no reply within 1 s )j"
         R"j((--reply-timeout)","min_data_gap_us":3001,"node":"sim2","outcome":"fail","port":"usb-0000:00:14.0-1.3",)j"
         R"j("result":"FAIL",)j"
         R"j("serial":"SIM1","stopped":true,"variant":"1D79:05C1","version_after":"","version_before":"0001.0209"})j"},
        {"version read: the version is its result", RunEvent(ResultEvent{read}, "sim2"),
         R"j({"cause":"","duration_ms":5143,"event":"result","exit_code":0,"failed_step":"","image_sha256":"0f99",)j"
         R"j("kind":"read-version","message":"","node":"sim2","outcome":"pass","port":"","result":"0001.0209",)j"
         R"j("serial":"SIM1","stopped":false,"variant":"1D79:05C1",)j"
         R"j("version_after":"","version_before":"0001.0209"})j"},
        {"version read that failed: Read Fail", RunEvent(ResultEvent{readFail}, "sim2"),
         R"j({"cause":"no \"Ver\" reply","duration_ms":5143,"event":"result","exit_code":1,)j"
         R"j("failed_step":"Get Version","image_sha256":"0f99","kind":"read-version","message":"","node":"sim2",)j"
         R"j("outcome":"fail","port":"",)j"
         R"j("result":"Read Fail","serial":"SIM1","stopped":false,"variant":"1D79:05C1","version_after":"","version_before":"Read Fail"})j"},
        {"a worker that ended without a result", RunEvent(ResultEvent{lost}, "sim2"),
         R"j({"cause":"ended by signal 9 (Killed)","duration_ms":5143,"event":"result","exit_code":1,)j"
         R"j("failed_step":"worker","image_sha256":"0f99","kind":"upgrade","message":"","node":"sim2",)j"
         R"j("outcome":"worker-lost","port":"","result":"FAIL",)j"
         R"j("serial":"SIM1","stopped":false,"variant":"1D79:05C1","version_after":"","version_before":""})j"},
        {"the gamepad's begin-download run: switched", RunEvent(ResultEvent{gamepad}, "sim2"),
         R"j({"cause":"","duration_ms":5143,"event":"result","exit_code":0,"failed_step":"","image_sha256":"0f99",)j"
         R"j("kind":"begin-download","message":"","node":"sim2","outcome":"switched","port":"","result":"SWITCHED",)j"
         R"j("serial":"SIM1","stopped":false,)j"
         R"j("variant":"0738:2217",)j"
         R"j("version_after":"","version_before":""})j"},
        {"a result on a line's slot", RunEvent(ResultEvent{slotted}, "sim2"),
         R"j({"cause":"","duration_ms":5143,"event":"result","exit_code":0,"failed_step":"","image_sha256":"0f99",)j"
         R"j("kind":"upgrade","message":"","node":"sim2","outcome":"pass","port":"usb-0000:00:14.0-1.3","result":"PASS",)j"
         R"j("serial":"SIM1","slot":"A3",)j"
         R"j("stopped":false,"variant":"1D79:05C1","version_after":"","version_before":""})j"},
        {"station ready, simulated", RunEvent(ReadyEvent{StationMode::Simulate, 4, 2, {}, "", "", ""}),
         R"j({"dongles":4,"event":"ready","image_key":"","image_placeholder":true,"image_sha256":"",)j"
         R"j("image_signature":"","image_source":"","image_version":"","lot":"","max_parallel":2,"mode":"simulate",)j"
         R"j("operator":"","station":""})j"},
        {"station ready, hidraw, with a signed package",
         RunEvent(ReadyEvent{StationMode::Hidraw, 0, 0,
                             ImageIdentity{"package fw.cab", "0001.0210", "ab12", "verified", "k1", false}, "Ana",
                             "line-3", "WO-17"}),
         R"j({"event":"ready","image_key":"k1","image_placeholder":false,"image_sha256":"ab12",)j"
         R"j("image_signature":"verified","image_source":"package fw.cab","image_version":"0001.0210",)j"
         R"j("lot":"WO-17","max_parallel":0,"mode":"hidraw","operator":"Ana","station":"line-3"})j"},
        {"queued", RunEvent(QueuedEvent{}, "sim3"), R"j({"event":"queued","node":"sim3"})j"},
        {"started", RunEvent(StartedEvent{4242, "complete=silent", "sim3", {}}, "sim3"),
         R"j({"event":"started","node":"sim3","pid":4242,"port":"sim3","simulate":"complete=silent"})j"},
        {"started on a slot", RunEvent(StartedEvent{4244, std::nullopt, "usb-0000:00:14.0-1.3", "A3"}, "/dev/hidraw3"),
         R"j({"event":"started","node":"/dev/hidraw3","pid":4244,"port":"usb-0000:00:14.0-1.3","slot":"A3"})j"},
        {"started on hidraw", RunEvent(StartedEvent{4243, std::nullopt, {}, {}}, "/dev/hidraw3"),
         R"j({"event":"started","node":"/dev/hidraw3","pid":4243})j"},
        {"removed", RunEvent(RemovedEvent{}, "/dev/hidraw3"), R"j({"event":"removed","node":"/dev/hidraw3"})j"},
        {"not started", RunEvent(NotStartedEvent{}, "sim3"), R"j({"event":"not_started","node":"sim3"})j"},
        {"finishing", RunEvent(FinishingEvent{}), R"j({"event":"finishing"})j"},
        {"stopping", RunEvent(StoppingEvent{}), R"j({"event":"stopping"})j"},
        {"summary", RunEvent(SummaryEvent{summary}),
         R"j({"busy_ms":5300,"current":0,"event":"summary","failed":1,"mean_unit_ms":2600,"not_started":0,"passed":1,)j"
         R"j("per_unit_ms":2650,"records_lost":1,"records_spooled":2,"skipped":0,)j"
         R"j("units":[{"duration_ms":5143,"exit_code":0,"failed_step":"","kind":"upgrade",)j"
         R"j("node":"sim1","outcome":"pass","port":"","result":"PASS","slot":""},)j"
         R"j({"duration_ms":12,"exit_code":1,"failed_step":"worker","kind":"upgrade",)j"
         R"j("node":"sim2","outcome":"worker-lost","port":"","result":"FAIL","slot":""}]})j"},
        {"summary with the units that need attention", RunEvent(SummaryEvent{attention}),
         R"j({"attention":[{"cause":"worker killed by signal 9","failed_step":"worker","passed_utc":null,)j"
         R"j("port":"usb-1-1.2","resolved":false,"result":"FAIL","run_id":"r2","serial":"SN2","slot":"A2","tries":2},)j"
         R"j({"cause":"","failed_step":"","passed_utc":"2026-12-17T10:00:00.000Z","port":"usb-1-1.1",)j"
         R"j("resolved":true,"result":"LEFT","run_id":"r1","serial":"SN1","slot":"A1","tries":2}],)j"
         R"j("busy_ms":0,"current":0,"event":"summary","failed":1,"mean_unit_ms":0,"not_started":0,"passed":0,)j"
         R"j("per_unit_ms":0,"records_lost":0,"records_spooled":0,"skipped":0,)j"
         R"j("units":[{"duration_ms":12,"exit_code":1,"failed_step":"worker","kind":"upgrade",)j"
         R"j("node":"/dev/hidraw3","outcome":"worker-lost","port":"usb-1-1.2","result":"FAIL","slot":"A2"}]})j"},
    };
}

// Each case is checked both ways: written it must equal its line exactly, and parsed back it must
// compare equal to the original event. On a mismatch the parsed event is written out again to show
// the difference.
TEST(Events, EachKindIsWrittenAsItsLineAndReadBackAsTheSameEvent)
{
    for (const WireCase& c : WireCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToJsonLine(c.event), c.line);
        const auto back = ParseJsonLine(c.line);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == c.event) << ToJsonLine(*back);
    }
}

TEST(Events, LinesThatAreNoEventOfOursAreRefused)
{
    // Every line here must be refused. The reasons are: not JSON, a JSON array, no event key, an
    // unknown mode, stage, record or version time, a started event without a pid, and a percent
    // above 100 or given as a string. A result or summary unit is also refused when its exit code
    // or text disagrees with its outcome, or when its outcome or kind is missing or unknown.
    const std::vector<std::string> lines = {
        "not json at all",
        R"j(["event","stage"])j",
        R"j({"stage":"connected"})j",
        R"j({"event":"ready","mode":"somewhere","max_parallel":0})j",
        R"j({"event":"started","node":"sim1"})j",  // no pid
        R"j({"event":"summary","passed":1,"failed":0,"skipped":0,"not_started":0,"units":[{"result":"PASS","outcome":"pass","kind":"upgrade","exit_code":5}]})j",
        R"j({"event":"stage","stage":"sleeping"})j",
        R"j({"event":"recorded","record":"maybe"})j",  // a record is stored, spooled or lost
        R"j({"event":"recorded"})j",
        R"j({"event":"progress","percent":101})j",
        R"j({"event":"progress","percent":"48"})j",
        R"j({"event":"version","when":"someday","version":"0001.0209"})j",
        R"j({"event":"result","result":"PASS","outcome":"pass","kind":"upgrade"})j",  // no exit code
        // An exit code, or a text, that is not the outcome's.
        R"j({"event":"result","result":"PASS","outcome":"pass","kind":"upgrade","exit_code":1})j",
        R"j({"event":"result","result":"LEFT","outcome":"left","kind":"upgrade","exit_code":4})j",
        R"j({"event":"result","result":"MAYBE","outcome":"fail","kind":"upgrade","exit_code":1})j",
        R"j({"event":"result","result":"PASS","outcome":"pass","kind":"upgrade","exit_code":256})j",
        // No outcome or kind of its own, or one that is none: not guessed from the text.
        R"j({"event":"result","result":"PASS","exit_code":0})j",
        R"j({"event":"result","result":"PASS","outcome":"pass","exit_code":0})j",
        R"j({"event":"result","result":"PASS","outcome":"maybe","kind":"upgrade","exit_code":0})j",
        R"j({"event":"result","result":"PASS","outcome":"pass","kind":"sideways","exit_code":0})j",
        // A version read that never reached the dongle says FAIL, not Read Fail.
        R"j({"event":"result","result":"Read Fail","version_before":"Read Fail","outcome":"fail","kind":"read-version",)j"
        R"j("exit_code":1,"failed_step":"open"})j",
    };
    for (const std::string& line : lines)
        EXPECT_FALSE(ParseJsonLine(line)) << line;
}

TEST(Events, EachOutcomeHasTheTextAndExitCodeScriptsRelyOn)
{
    struct Case {
        Outcome outcome;
        std::string result;
        int exitCode;
        std::string failedStep;
    };
    // Each outcome maps to its text and exit code. Only WorkerLost sets a failed step, "worker",
    // and CURRENT and SWITCHED both exit 0 like PASS.
    const std::vector<Case> cases = {
        {Outcome::Pass, "PASS", 0, ""},          {Outcome::Current, "CURRENT", 0, ""},
        {Outcome::Fail, "FAIL", 1, ""},          {Outcome::WorkerLost, "FAIL", 1, "worker"},
        {Outcome::Usage, "ERROR", 2, ""},        {Outcome::NoPermission, "NO PERMISSION", 3, ""},
        {Outcome::NoDongle, "NO DONGLE", 4, ""}, {Outcome::Left, "LEFT", 5, ""},
        {Outcome::Switched, "SWITCHED", 0, ""},  {Outcome::HistoryUnwritten, "UNRECORDED", 6, ""},
    };
    // The count is tied to OUTCOMES, so adding an outcome without a row here fails this assertion.
    ASSERT_EQ(cases.size(), std::size(OUTCOMES)) << "a new outcome needs its row here";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result + " " + c.failedStep);
        RunResult r;
        r.SetOutcome(c.outcome);
        EXPECT_EQ(r.ResultText(), c.result);
        EXPECT_EQ(r.ExitCode(), c.exitCode);
        EXPECT_EQ(r.failedStep, c.failedStep);
        // Read back from its line, it is the same outcome.
        const auto back = ParseJsonLine(ToJsonLine(RunEvent(ResultEvent{r})));
        ASSERT_TRUE(back && back->As<ResultEvent>());
        EXPECT_EQ(back->As<ResultEvent>()->result.outcome, c.outcome);
    }
}

TEST(Events, AFailedResultLineNamesTheStepThenItsCause)
{
    RunResult r = Result(Outcome::Fail);
    r.failedStep = "Complete reply (SUCC)";
    r.cause = "read: Connection timed out (error 110)";
    // The verdict joins the result text, "at" and the failed step, then adds the cause in
    // brackets. An empty cause drops the brackets, and a result with no failed step is the word
    // alone.
    EXPECT_EQ(VerdictText(r), "FAIL at Complete reply (SUCC) [read: Connection timed out (error 110)]");
    r.cause.clear();
    EXPECT_EQ(VerdictText(r), "FAIL at Complete reply (SUCC)");
    EXPECT_EQ(VerdictText(Result(Outcome::Pass)), "PASS");
}

}  // namespace
