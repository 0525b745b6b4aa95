// SPDX-License-Identifier: MIT
// `history report` and `history attention` as scripts run them: over a
// history the test writes, their output forms, filters and usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "history/History.h"

namespace {

// A CliTest whose history database holds five known runs before each test, so the CLI's history
// commands can be run against fixed data and their output compared exactly.
class HistoryReportCli : public CliTest {
protected:
    void SetUp() override
    {
        // The base setup runs first because the history is written under m_state, which Db()
        // builds on.
        CliTest::SetUp();
        std::string error;
        CHistory history(Db());
        // Append reports failure through its return value and error text; any failed append stops
        // the test before the CLI is run against an incomplete history.
        for (const RunRecord& r : Runs())
            ASSERT_TRUE(history.Append(r, error)) << error;
    }

    // The CLI runs are expected to read this same file, since every test checks their output
    // against what SetUp and the tests append here.
    std::string Db() const { return m_state + "/q7-upgrade/history.sqlite3"; }

    // End time equals start, node equals port and the slot is derived from the port, so a report
    // by slot mirrors one by port: p1 becomes slot-p1. Operator, station and lot are fixed, which
    // gives the single Ana, line-3 and WO-7 rows.
    static RunRecord Made(const std::string& start, const std::string& serial, const std::string& result,
                          const std::string& port, int64_t ms)
    {
        RunRecord r;
        r.startUtc = start;
        r.endUtc = start;
        r.serial = serial;
        r.result = result;
        r.port = port;
        r.node = port;
        r.durationMs = ms;
        r.frontEnd = "cli";
        r.operatorName = "Ana";
        r.slot = "slot-" + port;
        r.station = "line-3";
        r.lot = "WO-7";
        return r;
    }

    // Port p1: S1 fails, then passes at p2; S2 leaves at p1 and never comes back.
    // Port p3: a gamepad that switched, whose dongle never came back.
    static std::vector<RunRecord> Runs()
    {
        RunRecord gamepad = Made("2026-12-16T10:03:00.000Z", "PAD", "SWITCHED", "p3", 2000);
        // Marked as a BeginDownload run, the gamepad gives no row in the reports by port or day
        // (there is no p3 row, and the 16th has three runs, not four), yet it still appears in the
        // attention list.
        gamepad.kind = RunKind::BeginDownload;
        return {Made("2026-12-16T10:00:00.000Z", "S1", "FAIL", "p1", 1000),
                Made("2026-12-16T10:01:00.000Z", "S1", "PASS", "p2", 5000),
                Made("2026-12-16T10:02:00.000Z", "S2", "LEFT", "p1", 3000), gamepad,
                Made("2026-12-17T10:00:00.000Z", "S3", "CURRENT", "p2", 100)};
    }

    // Splits the output into lines and parses each as one JSON value; a line that is not JSON
    // throws and fails the test, and empty output gives an empty vector, which the empty attention
    // case relies on.
    static std::vector<nlohmann::json> Lines(const std::string& text)
    {
        std::vector<nlohmann::json> out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

TEST_F(HistoryReportCli, ReportsPerKeyInEachForm)
{
    const CliRun json = Run({"history", "report", "--by", "port", "--json"});
    EXPECT_EQ(json.process.exitCode, 0) << json.process.err;
    const auto rows = Lines(json.process.out);
    ASSERT_EQ(rows.size(), 2u) << json.process.out;
    // p1 had S1's FAIL and S2's LEFT: 2 units, neither passed, so the yield is 0.0 and the median
    // of 1000 and 3000 ms is 2000.
    EXPECT_EQ(rows[0], nlohmann::json::parse(R"({"port":"p1","units":2,"runs":2,"passed":0,"failed":2,)"
                                             R"("yield_percent":0.0,"median_ms":2000})"));
    // p2 had S1's PASS and S3's CURRENT, both counted as passed; with two durations the median is
    // their mean, (5000 + 100) / 2 = 2550.
    EXPECT_EQ(rows[1], nlohmann::json::parse(R"({"port":"p2","units":2,"runs":2,"passed":2,"failed":0,)"
                                             R"("yield_percent":100.0,"median_ms":2550})"));

    const CliRun csv = Run({"history", "report", "--by", "day", "--csv"});
    EXPECT_EQ(csv.process.exitCode, 0) << csv.process.err;
    // CSV rows end in CRLF. On the 16th, S1 failed then passed and S2 left: 3 runs and 2 units
    // counted by their last outcome, so 1 passed and 1 failed, a yield of 50.0, and the median of
    // 1000, 3000 and 5000 is 3000.
    EXPECT_EQ(csv.process.out,
              "day,detail,units,runs,passed,failed,yield_percent,median_ms\r\n"
              "2026-12-16,,2,3,1,1,50.0,3000\r\n"
              "2026-12-17,,1,1,1,0,100.0,100\r\n");

    // Slot, station and lot as the history stored them.
    for (const auto& [key, want] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"slot", {"slot-p1", "slot-p2"}},
                                                                       {"station", {"line-3"}},
                                                                       {"lot", {"WO-7"}}}) {
        const CliRun run = Run({"history", "report", "--by", key, "--json"});
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        std::vector<std::string> keys;
        for (const auto& row : Lines(run.process.out))
            keys.push_back(row[key]);
        EXPECT_EQ(keys, want) << key;
    }

    const CliRun table = Run({"history", "report", "--by", "operator"});
    EXPECT_EQ(table.process.exitCode, 0) << table.process.err;
    // In the table form, Ana ran 4 times on 3 units, S1 and S3 passed and S2 failed, so the yield
    // is 2 of 3, 66.7 %. The median of 100, 1000, 3000 and 5000 ms is (1000 + 3000) / 2, shown as
    // 2.0 s.
    EXPECT_EQ(table.process.out,
              "OPERATOR  UNITS  RUNS  PASSED  FAILED  YIELD   MEDIAN\n"
              "Ana       3      4     2       1       66.7 %  2.0 s\n");
}

TEST_F(HistoryReportCli, FiltersComeBeforeOrAfterTheReportsName)
{
    // All three select only S1's PASS at p2 at 10:01. A bare --until date keeps that day's 10:01
    // run, while --until 10:02:00Z leaves out S2's run at exactly 10:02 and --since 10:01:00Z
    // keeps S1's.
    const std::vector<std::vector<std::string>> same = {
        {"history", "report", "--by", "port", "--json", "--until", "2026-12-16", "--port", "p2"},
        {"history", "--until", "2026-12-16", "--port", "p2", "report", "--by", "port", "--json"},
        {"history", "--json", "report", "--by", "port", "--since", "2026-12-16T10:01:00Z", "--until",
         "2026-12-16T10:02:00Z"},
    };
    for (const auto& args : same) {
        const CliRun run = Run(args);
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        const auto rows = Lines(run.process.out);
        ASSERT_EQ(rows.size(), 1u) << run.process.out;
        EXPECT_EQ(rows[0]["port"], "p2");
        EXPECT_EQ(rows[0]["runs"], 1);
    }
}

// --operator, --lot, --image and --last reach the list and both reports, wherever they stand.
TEST_F(HistoryReportCli, OperatorLotImageAndLastReachTheListAndTheReports)
{
    std::string error;
    CHistory history(Db());
    // S4 starts before S5 but is appended after it, so the expected S4, S5 order comes from start
    // times, not from insertion order.
    RunRecord s4 = Made("2026-12-18T09:00:00.000Z", "S4", "PASS", "p1", 1000);
    s4.operatorName = "bo";
    s4.lot = "WO-8";
    s4.imageFile = "q7-0210.cab";
    s4.releaseVersion = "0001.0210";
    // The 64-character digest starts with ab12cd34, which the uppercase --image case matches as a
    // prefix.
    s4.imageSha256 = "ab12cd34ef" + std::string(54, '0');
    RunRecord s5 = Made("2026-12-18T09:01:00.000Z", "S5", "FAIL", "p2", 1000);
    s5.operatorName = "Bo";
    s5.lot = "WO-8";
    s5.imageSha256 = std::string(64, 'f');
    for (const RunRecord& r : {s5, s4})
        ASSERT_TRUE(history.Append(r, error)) << error;

    // Each case names the JSON field to collect from every output line and the values expected, in
    // output order.
    struct Case {
        std::vector<std::string> args;
        const char* field;  // of each JSON line
        std::vector<std::string> want;
    } cases[] = {
        {{"history", "--json", "--operator", "BO"}, "serial", {"S4", "S5"}},
        {{"history", "--json", "--lot", "wo-8", "--last", "1"}, "serial", {"S5"}},
        {{"history", "--json", "--image", "AB12CD34"}, "serial", {"S4"}},
        {{"history", "--json", "--image", "0001.0210"}, "serial", {"S4"}},
        {{"history", "--json", "--image", "q7-0210.cab"}, "serial", {"S4"}},
        {{"history", "--json", "--last", "3"}, "serial", {"S3", "S4", "S5"}},
        {{"history", "--last", "1", "--json", "--operator", "ana"}, "serial", {"S3"}},
        {{"history", "report", "--by", "lot", "--json", "--last", "3"}, "lot", {"WO-7", "WO-8"}},
        {{"history", "--last", "2", "report", "--by", "lot", "--json"}, "lot", {"WO-8"}},
        {{"history", "report", "--by", "operator", "--json", "--image", "ffffffff"}, "operator", {"Bo"}},
        {{"history", "attention", "--json", "--lot", "WO-8"}, "serial", {"S5"}},
        {{"history", "--operator", "ANA", "attention", "--json"}, "serial", {"S2", "PAD"}},
        {{"history", "attention", "--json", "--last", "1", "--operator", "ana"}, "serial", {}},
    };
    // Operator and lot match regardless of case (BO finds bo and Bo). --image matches a digest
    // prefix, a release version or a file name. --last keeps the newest N runs after the other
    // filters, so ana with --last 1 leaves only S3, whose CURRENT needs no attention.
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        std::vector<std::string> got;
        for (const auto& line : Lines(run.process.out))
            got.push_back(line[c.field]);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(HistoryReportCli, AttentionListsTheUnitsLeftBehind)
{
    // By default only the unresolved units are listed: S2, which left, and PAD, which switched.
    // S1's later pass and S3's CURRENT keep them out.
    const CliRun open = Run({"history", "attention", "--json"});
    EXPECT_EQ(open.process.exitCode, 0) << open.process.err;
    const auto units = Lines(open.process.out);
    ASSERT_EQ(units.size(), 2u) << open.process.out;
    EXPECT_EQ(units[0]["serial"], "S2");
    EXPECT_EQ(units[0]["last"]["result"], "LEFT");
    EXPECT_EQ(units[0]["slot"], "slot-p1");
    EXPECT_EQ(units[1]["serial"], "PAD");
    EXPECT_EQ(units[1]["port"], "p3");

    // S1 failed, and a later run of it passed: resolved, listed with --all.
    const CliRun all = Run({"history", "attention", "--all", "--json"});
    // With --all the resolved S1 is listed too, first, with both its tries and the time of the run
    // that passed.
    const auto every = Lines(all.process.out);
    ASSERT_EQ(every.size(), 3u) << all.process.out;
    EXPECT_EQ(every[0]["serial"], "S1");
    EXPECT_EQ(every[0]["tries"], 2);
    EXPECT_EQ(every[0]["resolved"], true);
    EXPECT_EQ(every[0]["passed_utc"], "2026-12-16T10:01:00.000Z");

    // The period is the runs looked at: before S2's run there was nothing to attend to.
    const CliRun before = Run({"history", "attention", "--until", "2026-12-16T10:01:30Z"});
    // Up to 10:01:30 only S1's two runs exist, and they end in a pass, so the table has its header
    // and no units; the output must begin with SERIAL.
    EXPECT_EQ(before.process.exitCode, 0) << before.process.err;
    EXPECT_EQ(before.process.out.find("S1"), std::string::npos) << before.process.out;
    EXPECT_EQ(before.process.out.find("S2"), std::string::npos) << before.process.out;
    EXPECT_EQ(before.process.out.rfind("SERIAL", 0), 0u) << before.process.out;

    // One serial's story.
    const CliRun one = Run({"history", "attention", "--all", "--json", "--serial", "S1"});
    // --serial narrows --all to S1's one entry, though S1 has two runs.
    EXPECT_EQ(one.process.exitCode, 0) << one.process.err;
    EXPECT_EQ(Lines(one.process.out).size(), 1u) << one.process.out;
}

TEST_F(HistoryReportCli, UsageErrorsSayWhatIsWrong)
{
    // Usage errors specific to the report and attention subcommands, each paired with a fragment
    // its message must contain.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"history", "report"}, "--by is required"},
        {{"history", "report", "--by", "serial"}, "takes one of slot, port, operator, lot, image, day, station"},
        {{"history", "report", "--by", "port", "--result", "BOGUS"}, "not 'BOGUS'"},
        {{"history", "report", "--by", "port", "--since", "2026-13-45"}, "2026-13-45"},
        {{"history", "--csv", "attention"}, "attention has no --csv"},
        {{"history", "--csv", "report", "--by", "port", "--json"}, "--csv and --json exclude each other"},
        {{"history", "attention", "--result", "FAIL"}, "--result does not go with it"},
    };
    // Each case must exit 2, give its reason on stderr and leave stdout empty.
    for (const auto& c : cases) {
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.process.exitCode, 2) << c.said;
        EXPECT_NE(run.process.err.find(c.said), std::string::npos) << run.process.err;
        EXPECT_EQ(run.process.out, "") << c.said;
    }
}

// A database that cannot be read: the report counts the spooled runs, says so, and exits 1.
TEST_F(HistoryReportCli, AnUnreadableDatabaseReportsTheSpoolAndExitsOne)
{
    std::string error;
    // Spool stores a run apart from the database file, which is why it survives the overwrite
    // below; the call must succeed before the database is broken.
    ASSERT_TRUE(CHistory(Db()).Spool(Made("2026-12-18T10:00:00.000Z", "SPOOLED", "FAIL", "p9", 10), error)) << error;
    // The SQLite write-ahead log and shared-memory files are removed so that only the overwritten
    // main file is left to open.
    std::filesystem::remove(Db() + "-wal");
    std::filesystem::remove(Db() + "-shm");
    // Truncating the file and writing text makes it unreadable as a database while keeping its
    // path.
    std::ofstream(Db(), std::ios::binary | std::ios::trunc) << "this is no database, nor was it ever one";
    const CliRun run = Run({"history", "report", "--by", "port", "--json"});
    EXPECT_EQ(run.process.exitCode, 1) << run.process.err;
    // The one row is p9, from the spooled run; none of the five runs from SetUp can be read, and
    // exit code 1 marks the history as incomplete.
    const auto rows = Lines(run.process.out);
    ASSERT_EQ(rows.size(), 1u) << run.process.out;
    EXPECT_EQ(rows[0]["port"], "p9");
    EXPECT_NE(run.process.err.find("spool"), std::string::npos) << run.process.err;
}

}  // namespace
