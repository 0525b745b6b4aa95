// SPDX-License-Identifier: MIT
// The command line as scripts run it: the real binary, its exit codes, its
// JSON events and the history it leaves, against simulated dongles on
// virtual time; one upgrade runs on the real clock (about five seconds), for
// the pacing between data reports.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "cli/EventJson.h"
#include "cli/Reporter.h"
#include "common/Subprocess.h"
#include "history/History.h"
#include "history/Timestamps.h"
#include "protocol/Firmware.h"

namespace {

std::vector<std::string> Stages(const CliRun& run)
{
    std::vector<std::string> out;
    for (const RunEvent& e : run.events)
        if (const auto* s = e.As<StageEvent>())
            out.emplace_back(StageName(s->stage));
    return out;
}

TEST_F(CliTest, APassingUpgradeReportsEveryStageAndIsRecorded)
{
    // The real clock: the gaps between data reports are the protocol's own.
    SubprocessOptions realClock;
    realClock.env["Q7_SIMULATED_TIME"] = std::nullopt;
    const CliRun run = Run({"upgrade", "--simulate", "--json"}, realClock);
    ASSERT_TRUE(run.result) << run.process.out << run.process.err;
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_EQ(run.unparsed, 0u) << "every line of --json is one event";
    EXPECT_EQ(run.result->ResultText(), "PASS");
    EXPECT_EQ(run.result->failedStep, "");
    EXPECT_EQ(run.result->versionBefore, "0001.0209");
    EXPECT_EQ(run.result->versionAfter, "0001.0209");
    EXPECT_EQ(run.result->variant, "1D79:05C1");
    EXPECT_EQ(Stages(run), (std::vector<std::string>{"connected", "downloading", "checking"}));
    int last = -1;
    for (const RunEvent& e : run.events)
        if (const auto* p = e.As<ProgressEvent>()) {
            EXPECT_GE(p->percent, last) << "progress never goes back";
            last = p->percent;
        }
    EXPECT_EQ(last, 100);
    ASSERT_TRUE(run.result->minDataGapUs);
    EXPECT_GE(*run.result->minDataGapUs, 3000) << "the pacing between data reports";

    const auto history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].result, "PASS");
    EXPECT_EQ(history[0].node, "virtual1");
    EXPECT_EQ(history[0].frontEnd, "cli");
    EXPECT_EQ(history[0].imageSha256, BuiltInFirmware().sha256);
    EXPECT_EQ(history[0].versionAfter, "0001.0209");
    EXPECT_EQ(history[0].kind, RunKind::Upgrade);
    EXPECT_EQ(history[0].exitCode, 0);
    EXPECT_EQ(history[0].cause, "");
    // The log's result line joins its record.
    EXPECT_EQ(run.result->runId, history[0].runId);
    EXPECT_FALSE(history[0].runId.empty());

    // Every line names its time and its session, one per command.
    std::set<std::string> sessions;
    for (const CliRun& r : {run, Run({"upgrade", "--simulate", "--json"})}) {
        std::istringstream lines(r.process.out);
        std::string session;
        for (std::string line; std::getline(lines, line);) {
            const auto j = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(j.is_object()) << line;
            EXPECT_TRUE(history::IsWallClockIso(j.value("utc", ""))) << line;
            if (session.empty())
                session = j.value("session", "");
            EXPECT_EQ(j.value("session", ""), session) << line;
        }
        EXPECT_EQ(session.size(), 32u);
        sessions.insert(session);
    }
    EXPECT_EQ(sessions.size(), 2u) << "each command is a session of its own";
}

// One run per way a run can end; the fault that leads there is incidental.
TEST_F(CliTest, EachOutcomeHasItsExitCodeAndNamesItsStep)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string result, failedStep, message;
        std::string cause;  // a part of it; empty: none
    };
    const std::vector<Case> cases = {
        {{"--simulate=wrong-readbacks=5"}, 1, "FAIL", "checksum read-back", "", "checksums differ"},
        {{"--simulate=complete=silent", "--reply-timeout", "1"},
         1,
         "FAIL",
         "Complete reply (SUCC)",
         "no reply within 1 s",
         "read timed out (Connection timed out"},
        {{"--simulate=real"},
         1,
         "FAIL",
         "image refused (not for a real dongle)",
         "--image FILE",
         "only to a simulated dongle"},
        {{"--simulate=no-permission"},
         3,
         "NO PERMISSION",
         "open",
         "No permission to open virtual1",
         "open: no permission (Permission denied"},
        {{"--simulate=busy"}, 1, "FAIL", "open", "virtual1 is busy", "open: busy (Device or resource busy"},
        {{"--device", "/dev/hidraw-that-is-not-there"}, 4, "NO DONGLE", "", "--wait", ""},
        {{"--simulate=unplug-at-data=100"}, 5, "LEFT", "data stream", "plug it in again", "write: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"upgrade", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.front());
        const CliRun run = Run(args);
        EXPECT_EQ(run.process.exitCode, c.exitCode) << run.process.out << run.process.err;
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->ExitCode(), c.exitCode);
        EXPECT_EQ(run.result->ResultText(), c.result);
        EXPECT_EQ(run.result->failedStep, c.failedStep);
        EXPECT_NE(run.result->message.find(c.message), std::string::npos) << run.result->message;
        EXPECT_EQ(run.result->cause.empty(), c.cause.empty()) << run.result->cause;
        EXPECT_NE(run.result->cause.find(c.cause), std::string::npos) << run.result->cause;
        // Piped without --json, the result line names the step, then the cause.
        std::vector<std::string> plainArgs{"upgrade"};
        plainArgs.insert(plainArgs.end(), c.args.begin(), c.args.end());
        const CliRun plain = Run(plainArgs);
        EXPECT_NE(plain.process.out.find(VerdictText(*run.result)), std::string::npos) << plain.process.out;
    }
    // Every run is recorded, however it ended, with its kind, cause and exit code.
    const auto history = History();
    ASSERT_EQ(history.size(), 2 * cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const RunRecord& r = history[2 * i];
        SCOPED_TRACE(cases[i].args.front());
        EXPECT_EQ(r.kind, RunKind::Upgrade);
        EXPECT_EQ(r.result, cases[i].result);
        EXPECT_EQ(r.exitCode, cases[i].exitCode);
        EXPECT_EQ(r.failedStep, cases[i].failedStep);
        EXPECT_NE(r.cause.find(cases[i].cause), std::string::npos) << r.cause;
        // A dongle that was found keeps its port and serial, even one that would not open.
        if (r.result != "NO DONGLE") {
            EXPECT_EQ(r.port, "virtual1");
            EXPECT_EQ(r.serial.rfind("SIM", 0), 0u) << r.serial;
            EXPECT_EQ(r.variant, "1D79:05C1");
        }
    }
}

// True once every thread of `pid` is asleep. In virtual time a run sleeps only
// where it waits without a limit: a limit would have ended its wait at once.
// A guard against a hang, not a limit on speed.
bool WaitUntilAsleep(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        bool asleep = true, any = false;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto close = stat.rfind(')');
            any = true;
            asleep &= close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
        }
        if (ec || !any)
            return false;  // it ended
        if (asleep)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(CliTest, AZeroReplyTimeoutWaitsForAsLongAsTheDongleStays)
{
    // The stream ends, then Complete is never answered: with no limit the run
    // waits until something else ends it. SIGTERM does, cleanly. The run is in
    // virtual time, where any limit would have run out at once.
    SubprocessOptions options;
    options.env["Q7_SIMULATED_TIME"] = "virtual";
    bool sawEnd = false;
    std::thread stopper;
    std::atomic<bool> asleep{false};
    options.onLine = [&](const std::string& line, pid_t pid) {
        const auto e = ParseJsonLine(line);
        const ProgressEvent* p = e ? e->As<ProgressEvent>() : nullptr;
        if (p && p->percent >= 99 && !sawEnd) {
            sawEnd = true;
            stopper = std::thread([pid, &asleep] {
                asleep = WaitUntilAsleep(pid);
                kill(pid, SIGTERM);
            });
        }
    };
    const CliRun run = Run({"upgrade", "--json", "--simulate=complete=silent", "--reply-timeout", "0"}, options);
    if (stopper.joinable())
        stopper.join();
    ASSERT_TRUE(sawEnd);
    EXPECT_TRUE(asleep) << "the run ended on its own, without the signal";
    ASSERT_TRUE(run.result) << run.process.out;
    EXPECT_EQ(run.result->failedStep, "Complete reply (SUCC)");
    EXPECT_NE(run.result->message.find("stopped"), std::string::npos) << "ended by the signal, not by a limit";
    EXPECT_EQ(run.process.exitCode, 1);
}

TEST_F(CliTest, VersionPrintsTheTextTheWindowShows)
{
    const CliRun run = Run({"version", "--simulate"});
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_EQ(run.process.out, "0001.0209\n");
    // The history keeps what it was and how it ended, with the version beside it.
    const auto history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].kind, RunKind::ReadVersion);
    EXPECT_EQ(history[0].result, "PASS");
    EXPECT_EQ(history[0].versionBefore, "0001.0209");
    EXPECT_EQ(history[0].exitCode, 0);

    // A failed read shows "Read Fail", as the window does, and says why on stderr, as upgrade does.
    const CliRun failed = Run({"version", "--simulate=getversion=wrong"});
    EXPECT_EQ(failed.process.exitCode, 1);
    EXPECT_EQ(failed.process.out, "Read Fail\n");
    EXPECT_NE(failed.process.err.find("Read Fail at Get Version ["), std::string::npos) << failed.process.err;

    // It may wait for a dongle, as its message for none says.
    const CliRun none = Run({"version", "--device", "/dev/hidraw-that-is-not-there", "--wait", "0.2"});
    EXPECT_EQ(none.process.exitCode, 4) << none.process.err;
    EXPECT_EQ(none.process.err.find("not an option"), std::string::npos) << none.process.err;
}

TEST_F(CliTest, Q7TraceMarksEachStepOfARunInOrderOnStderr)
{
    SubprocessOptions options;
    options.env["Q7_TRACE"] = "1";
    const CliRun run = Run({"upgrade", "--simulate", "--json"}, options);
    ASSERT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_EQ(run.unparsed, 0u) << "stdout keeps its events only";
    std::vector<std::string> steps;
    int64_t last = 0;
    std::istringstream lines(run.process.err);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string tag, step;
        int64_t us = 0;
        pid_t pid = 0;
        fields >> tag >> us >> pid;
        std::getline(fields >> std::ws, step);
        ASSERT_EQ(tag, "q7-trace") << line;
        EXPECT_GE(us, last) << "times never go back: " << line;
        last = us;
        steps.push_back(step);
    }
    const std::vector<std::string> expected = {"main",      "parsed",      "run ready",   "run",      "dongle present",
                                               "connected", "first write", "downloading", "checking", "reported",
                                               "recording", "recorded",    "run done",    "torn down"};
    EXPECT_EQ(steps, expected);
}

TEST_F(CliTest, AnUnwritableHistoryNeverStopsAnUpgrade)
{
    SubprocessOptions options;
    options.env["XDG_STATE_HOME"] = "/dev/null/state";
    options.env["Q7_SIMULATED_TIME"] = "virtual";
    options.env["Q7_TRACE"] = std::nullopt;
    const SubprocessResult run = RunProgram(Q7_UPGRADE_CLI_BINARY, {"upgrade", "--simulate=gamepad"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    size_t lines = 0;
    for (char c : run.err)
        lines += c == '\n';
    EXPECT_EQ(lines, 1u) << "said once: " << run.err;
    EXPECT_NE(run.err.find("/dev/null/state"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("q7-upgrade-cli: ", 0), 0u) << "under this program's name: " << run.err;
}

TEST_F(CliTest, AGamepadEndsSwitchedAndWithWaitItsDongleIsUpgraded)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> results;  // each run's, in order
        int exitCode;
    };
    const Case cases[] = {
        {{"upgrade", "--json", "--simulate=gamepad"}, {"SWITCHED"}, 0},
        {{"upgrade", "--json", "--simulate=gamepad", "--wait", "30"}, {"SWITCHED", "PASS"}, 0},
        {{"upgrade", "--json", "--simulate=gamepad", "--wait"}, {"SWITCHED", "PASS"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.process.exitCode, c.exitCode) << run.process.err;
        std::vector<std::string> results;
        std::vector<RunResult> each;
        for (const RunEvent& e : run.events)
            if (const auto* r = e.As<ResultEvent>()) {
                results.push_back(r->result.ResultText());
                each.push_back(r->result);
            }
        EXPECT_EQ(results, c.results);
        ASSERT_FALSE(each.empty());
        EXPECT_EQ(each[0].message, "switched to download mode; it will reappear as the dongle");
        for (const RunResult& r : each)
            EXPECT_EQ(r.port, each[0].port) << "one port, one unit";
        // The dongle's record names the gamepad's run it followed: the history links the unit's runs.
        const auto history = History();
        ASSERT_GE(history.size(), each.size());
        const std::vector<RunRecord> mine(history.end() - std::ptrdiff_t(each.size()), history.end());
        EXPECT_EQ(mine[0].runId, each[0].runId);
        EXPECT_EQ(mine[0].followsRunId, "");
        if (mine.size() == 2) {
            EXPECT_EQ(mine[1].followsRunId, mine[0].runId);
        }
    }
}

TEST_F(CliTest, QuietPrintsOnlyTheResultLine)
{
    struct Case {
        std::string simulate;
        int exitCode;
        std::string line;
    };
    const Case cases[] = {
        {"--simulate", 0, "PASS 0001.0209 -> 0001.0209 ("},
        {"--simulate=wrong-readbacks=5", 1, "FAIL at checksum read-back ["},
        {"--simulate=gamepad", 0, "SWITCHED, version 0001.0209 ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.simulate);
        const CliRun run = Run({"upgrade", "-q", c.simulate});
        EXPECT_EQ(run.process.exitCode, c.exitCode);
        EXPECT_EQ(run.process.out.rfind(c.line, 0), 0u) << run.process.out;
        EXPECT_EQ(std::count(run.process.out.begin(), run.process.out.end(), '\n'), 1) << run.process.out;
    }
}

TEST_F(CliTest, CheckImageSaysWhetherAnImageIsOneTheDongleCanTake)
{
    const std::string dir = MakeTempDir("q7-check-image");
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
        return dir + "/" + name;
    };
    const std::string good(FIRMWARE_SIZE, '\x3C');
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int exitCode;
        std::string says;  // on stdout for an image, on stderr for a file that is none
    };
    std::vector<Case> cases = {
        // Bytes of the right size are no firmware anyone vouched for.
        {write("good.bin", good), 1,
         "sha256: " + Sha256Hex({reinterpret_cast<const uint8_t*>(good.data()), good.size()})},
        {write("unsigned.bin", good), 1, "unverified"},
        {write("short.bin", good.substr(1)), 2, "is 50583 bytes"},
        {fifo, 2, "is a FIFO"},
        {dir + "/missing.bin", 2, "missing.bin: "},
    };
    if (BuiltInFirmware().placeholder)
        cases.push_back({write("placeholder.bin", std::string(BuiltInImage().begin(), BuiltInImage().end())), 2,
                         "placeholder: yes"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const CliRun run = Run({"check-image", c.path});
        EXPECT_EQ(run.process.exitCode, c.exitCode) << run.process.err;
        EXPECT_NE((run.process.out + run.process.err).find(c.says), std::string::npos)
            << run.process.out << run.process.err;
    }
}

TEST_F(CliTest, AFifoAsImageIsRefusedAtOnceNotWaitedOn)
{
    const std::string fifo = MakeTempDir("q7-fifo-image") + "/fw.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* command : {"upgrade", "station"}) {
        SCOPED_TRACE(command);
        SubprocessOptions options;
        options.guardSeconds = 60;  // only a guard against the hang this is about
        const CliRun run = Run({command, "--simulate", "--image", fifo}, options);
        EXPECT_EQ(run.process.exitCode, 2) << run.process.err;
        EXPECT_NE(run.process.err.find(fifo + ": is a FIFO"), std::string::npos) << run.process.err;
    }
}

// Ctrl-C in `upgrade` as in the station: the first lets the write go on and
// says so, the second stops it, and the run is recorded as stopped.
TEST_F(CliTest, CtrlCOnceLetsTheWriteFinishTwiceStopsIt)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool realClock;  // room between the first report and the end for the signal to land in
        int interrupts;
        std::string result;
        bool stopped;
        std::string says;      // in the result's message
        bool atBegin = false;  // the first Ctrl-C as the download begins, before any data report
    };
    const Case cases[] = {
        {"once", {"--simulate"}, true, 1, "PASS", false, ""},
        // The Complete reply never comes: only the second Ctrl-C ends the run.
        {"twice",
         {"--simulate=complete=silent", "--reply-timeout", "0"},
         false,
         2,
         "FAIL",
         true,
         "needs a new upgrade"},
        // Stopped while waiting for the Begin Download reply: nothing of the image went out.
        {"twice before any data",
         {"--simulate=begindownload=silent", "--reply-timeout", "0"},
         false,
         2,
         "FAIL",
         true,
         "before any of the image was written: the dongle keeps its firmware",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubprocessOptions options;
        if (c.realClock)
            options.env["Q7_SIMULATED_TIME"] = std::nullopt;
        int sent = 0;
        std::vector<std::string> messages;
        options.onLine = [&](const std::string& line, pid_t pid) {
            const auto e = ParseJsonLine(line);
            if (!e)
                return;
            if (const auto* m = e->As<MessageEvent>()) {
                messages.push_back(m->text);
                if (sent < c.interrupts) {
                    ++sent;
                    kill(pid, SIGINT);
                }
            }
            const auto* stage = e->As<StageEvent>();
            const bool begins = stage && stage->stage == RunStage::Downloading;
            if ((c.atBegin ? begins : e->As<ProgressEvent>() != nullptr) && sent == 0) {
                ++sent;
                kill(pid, SIGINT);
            }
        };
        std::vector<std::string> args{"upgrade", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = Run(args, options);
        ASSERT_TRUE(run.result) << run.process.out << run.process.err;
        EXPECT_EQ(run.result->ResultText(), c.result) << VerdictText(*run.result);
        EXPECT_EQ(run.result->stopped, c.stopped);
        EXPECT_NE(run.result->message.find(c.says), std::string::npos) << run.result->message;
        ASSERT_GE(messages.size(), 1u);
        EXPECT_EQ(messages[0], "stopping after this run; Ctrl-C again to stop now");
        if (c.interrupts == 2) {
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_NE(messages[1].find("the dongle will need a new upgrade"), std::string::npos) << messages[1];
        }
    }
    const auto history = History();
    ASSERT_EQ(history.size(), std::size(cases));
    for (size_t i = 0; i < history.size(); ++i)
        EXPECT_EQ(history[i].stopped, cases[i].stopped) << cases[i].name;
}

}  // namespace

// A database that cannot be read still leaves its spooled runs to be seen:
// `history` shows them, says on stderr what it could not read, and exits 1.
TEST_F(CliTest, HistoryShowsTheSpooledRunsWhenTheDatabaseCannotBeRead)
{
    const std::string db = m_state + "/q7-upgrade/history.sqlite3";
    RunRecord spooled;
    spooled.startUtc = "2026-12-16T03:14:15.123Z";
    spooled.endUtc = "2026-12-16T03:14:20.456Z";
    spooled.serial = "SPOOLED-1";
    spooled.result = "PASS";
    std::string error;
    ASSERT_TRUE(CHistory(db).Spool(spooled, error)) << error;
    std::ofstream(db, std::ios::binary) << "this is no database, nor was it ever one";
    const CliRun run = Run({"history", "--json"});
    EXPECT_EQ(run.process.exitCode, 1) << run.process.err;
    EXPECT_NE(run.process.out.find("SPOOLED-1"), std::string::npos) << run.process.out;
    EXPECT_NE(run.process.err.find("not a database"), std::string::npos) << run.process.err;
    EXPECT_NE(run.process.err.find("spool"), std::string::npos) << run.process.err;
    const CliRun help = Run({"help", "history"});
    EXPECT_NE(help.process.out.find("1  the history could not be read: only the runs waiting in its spool"),
              std::string::npos)
        << help.process.out;
}
