// SPDX-License-Identifier: MIT
// Reports over the recorded runs: yield and median per group, units counted
// by serial, days in UTC; and the units that still need attention.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "HistoryFixture.h"
#include "history/Report.h"

using namespace history;

namespace {

// A run of `serial` with `result` at `start`, `ms` long, in `slot`.
RunRecord Made(const std::string& start, const std::string& serial, const std::string& result, int64_t ms = 5000,
               const std::string& slot = "A1")
{
    RunRecord r = SampleRun(start, serial);
    r.result = result;
    r.durationMs = ms;
    r.slot = slot;
    // Port is derived from slot, so slot A1 gives usb-1-A1; the Port key cases and the port
    // usb-1-D1 line in the attention test rely on it.
    r.port = "usb-1-" + slot;
    return r;
}

// Takes the record by value and returns the changed copy, so it can wrap a Made call inline.
RunRecord Kind(RunRecord r, RunKind kind)
{
    r.kind = kind;
    return r;
}

// Rows are compared field by field as key, detail, units, runs, passed, failed, yield percent and
// median ms, the order the CSV header shows. First case: serials S1, S2 and S3 give 3 units over 4
// runs; S1 and S3 passed and S2 only failed, so yield is 2 of 3, or 200.0/3. Durations 1000, 2000,
// 5000 and 6000 give the median (2000+5000)/2 = 3500.
TEST(HistoryReport, GroupsCountUnitsBySerialAndYieldByPassedUnits)
{
    const struct {
        const char* name;
        std::vector<RunRecord> runs;
        ReportKey by;
        // Second case: S1's CURRENT and the serial-less PASS are the 2 passed units, and the
        // serial-less FAIL and S2's UNFINISHED are the 2 failed ones; durations 0, 100, 200 and
        // 300 give median 150. Third case: the version read, the switch and the NO DONGLE run are
        // left out, leaving 1 run of 4000 ms.
        std::vector<ReportRow> want;
    } cases[] = {
        {"a serial that failed then passed is one passed unit; the median is over runs",
         {Made("2026-12-16T08:00:00.000Z", "S1", "FAIL", 1000), Made("2026-12-16T08:01:00.000Z", "S1", "PASS", 5000),
          Made("2026-12-16T08:02:00.000Z", "S2", "FAIL", 2000), Made("2026-12-16T08:03:00.000Z", "S3", "PASS", 6000)},
         ReportKey::Slot,
         {{"A1", "", 3, 4, 2, 1, 200.0 / 3, 3500}}},
        {"CURRENT passes, UNFINISHED fails; runs without a serial are units of their own",
         {Made("2026-12-16T08:00:00.000Z", "S1", "CURRENT", 100), Made("2026-12-16T08:01:00.000Z", "", "PASS", 200),
          Made("2026-12-16T08:02:00.000Z", "", "FAIL", 300), Made("2026-12-16T08:03:00.000Z", "S2", "UNFINISHED", 0)},
         ReportKey::Slot,
         {{"A1", "", 4, 4, 2, 2, 50.0, 150}}},
        {"only upgrades count: no version read, no gamepad's switch, no run that found no dongle",
         {Made("2026-12-16T08:00:00.000Z", "S1", "PASS", 4000),
          Kind(Made("2026-12-16T08:01:00.000Z", "S2", "PASS", 10), RunKind::ReadVersion),
          Kind(Made("2026-12-16T08:02:00.000Z", "S3", "SWITCHED", 2000), RunKind::BeginDownload),
          Made("2026-12-16T08:03:00.000Z", "", "NO DONGLE", 10)},
         ReportKey::Slot,
         {{"A1", "", 1, 1, 1, 0, 100.0, 4000}}},
        {"groups in order, the one without a key last; a serial counts in each group it ran in",
         {Made("2026-12-16T08:00:00.000Z", "S1", "FAIL", 1000, "B2"),
          Made("2026-12-16T08:01:00.000Z", "S1", "PASS", 3000, "A1"),
          Made("2026-12-16T08:02:00.000Z", "S2", "PASS", 5000, "")},
         ReportKey::Slot,
         {{"A1", "", 1, 1, 1, 0, 100.0, 3000},
          {"B2", "", 1, 1, 0, 1, 0.0, 1000},
          {NO_KEY, "", 1, 1, 1, 0, 100.0, 5000}}},
        {"a day is the start's UTC date: 23:59:59.999Z and 00:00:00.000Z are two days",
         {Made("2026-12-16T23:59:59.999Z", "S1", "PASS", 1000), Made("2026-12-17T00:00:00.000Z", "S2", "FAIL", 2000),
          Made("2026-12-17T10:00:00.000Z", "S3", "PASS", 3000)},
         ReportKey::Day,
         {{"2026-12-16", "", 1, 1, 1, 0, 100.0, 1000}, {"2026-12-17", "", 2, 2, 1, 1, 50.0, 2500}}},
    };
    // In the day case 23:59:59.999Z falls on the 16th alone, and the 17th holds S2 and S3 with
    // median (2000+3000)/2 = 2500; the case name is printed with any mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(BuildReport(c.runs, c.by), c.want) << c.name;
}

// b leaves operator, lot and station empty, so those keys put it under NO_KEY after a's group; b's
// imageSha256 is set while a keeps whatever SampleRun gave it, and the Image key groups by that
// hash.
TEST(HistoryReport, EachKeyGroupsByItsOwnField)
{
    RunRecord a = Made("2026-12-16T08:00:00.000Z", "S1", "PASS");
    a.operatorName = "Ana";
    a.lot = "WO-17";
    a.station = "line-3";
    a.imageFile = "fw.cab";
    a.releaseVersion = "0001.0210";
    RunRecord b = Made("2026-12-16T08:01:00.000Z", "S2", "FAIL", 5000, "B1");
    b.imageSha256 = std::string(64, 'b');
    const struct {
        ReportKey by;
        std::vector<std::string> keys;
    } cases[] = {
        {ReportKey::Slot, {"A1", "B1"}},          {ReportKey::Port, {"usb-1-A1", "usb-1-B1"}},
        {ReportKey::Operator, {"Ana", NO_KEY}},   {ReportKey::Lot, {"WO-17", NO_KEY}},
        {ReportKey::Station, {"line-3", NO_KEY}}, {ReportKey::Image, {a.imageSha256, b.imageSha256}},
    };
    for (const auto& c : cases) {
        const auto rows = BuildReport({a, b}, c.by);
        std::vector<std::string> keys;
        for (const ReportRow& row : rows)
            keys.push_back(row.key);
        EXPECT_EQ(keys, c.keys) << ReportKeyText(c.by);
        // ParseReportKey reads back the text of each key tried here.
        EXPECT_EQ(ParseReportKey(ReportKeyText(c.by)), c.by);
    }
    // An image shows its release and file, when a package named them.
    const auto images = BuildReport({a, b}, ReportKey::Image);
    // The detail is the release, a space, then the file; b names neither, so its detail is empty.
    EXPECT_EQ(images[0].detail, "0001.0210 fw.cab");
    EXPECT_EQ(images[1].detail, "");
    // serial is not a report key, so parsing it yields nothing.
    EXPECT_FALSE(ParseReportKey("serial"));
    // Seven keys, day included, though day's grouping is checked in the test above.
    EXPECT_EQ(ReportKeyWords(), "slot, port, operator, lot, image, day, station");
}

// Slot A1 holds S1's two runs of 1000 and 4000 ms: one unit, passed, median 2500, shown as 2.5 s.
// Slot =B1 holds S2's single failure of 2000 ms. Rows sort =B1 first because '=' comes before 'A'
// in byte order.
TEST(HistoryReport, TableCsvAndJsonCarryTheSameRow)
{
    const auto rows = BuildReport({Made("2026-12-16T08:00:00.000Z", "S1", "FAIL", 1000),
                                   Made("2026-12-16T08:01:00.000Z", "S1", "PASS", 4000),
                                   Made("2026-12-16T08:02:00.000Z", "S2", "FAIL", 2000, "=B1")},
                                  ReportKey::Slot);
    std::ostringstream table, csv, json;
    WriteReportTable(table, rows, ReportKey::Slot);
    WriteReportCsv(csv, rows, ReportKey::Slot);
    WriteReportJsonLines(json, rows, ReportKey::Slot);
    // Each column is as wide as its widest entry plus two spaces; for example, YIELD takes the
    // width of 100.0 % and 0.0 % is padded to match. The last column is not padded.
    EXPECT_EQ(table.str(),
              "SLOT  UNITS  RUNS  PASSED  FAILED  YIELD    MEDIAN\n"
              "=B1   1      1     0       1       0.0 %    2.0 s\n"
              "A1    1      2     1       0       100.0 %  2.5 s\n");
    // A slot a spreadsheet would take for a formula stays text.
    EXPECT_EQ(csv.str(),
              "slot,detail,units,runs,passed,failed,yield_percent,median_ms\r\n"
              "\"'=B1\",,1,1,0,1,0.0,2000\r\n"
              "A1,,1,2,1,0,100.0,2500\r\n");
    // JSON lines list their fields in alphabetical order and print yield with one decimal, and
    // these rows, whose detail is empty, carry no detail field; the CSV above ends lines with CRLF
    // and keeps an empty detail column.
    EXPECT_EQ(
        json.str(),
        "{\"failed\":1,\"median_ms\":2000,\"passed\":0,\"runs\":1,\"slot\":\"=B1\",\"units\":1,\"yield_percent\":0.0}\n"
        "{\"failed\":0,\"median_ms\":2500,\"passed\":1,\"runs\":2,\"slot\":\"A1\",\"units\":1,\"yield_percent\":100.0}"
        "\n");
    // On a narrow terminal whole columns go, the key and the yield stay.
    std::ostringstream narrow;
    // At width 30, RUNS, FAILED and MEDIAN are dropped, leaving a 26-character header.
    WriteReportTable(narrow, rows, ReportKey::Slot, 30);
    EXPECT_EQ(narrow.str(),
              "SLOT  UNITS  PASSED  YIELD\n"
              "=B1   1      0       0.0 %\n"
              "A1    1      1       100.0 %\n");
}

// What needs attention: the serials of the unit list, in order, with their state.
std::vector<std::string> Listed(const std::vector<AttentionUnit>& units)
{
    // Serial-less units are named by port. ResultText of the last run may add more than the
    // result, as the (stopped) marker below shows, and passed appears only when the unit has a
    // pass time.
    std::vector<std::string> out;
    for (const AttentionUnit& u : units)
        out.push_back((u.serial.empty() ? "port " + u.port : u.serial) + " " + ResultText(u.last) + " tries " +
                      std::to_string(u.tries) + (u.passedUtc ? " passed " + *u.passedUtc : ""));
    return out;
}

// LATER failed, was left, then passed: it has 3 tries and shows its pass time, and it is listed
// only when the second argument is true. AGAIN's UNFINISHED comes after its pass, so it stays.
// PAD1's dongle passed on the same slot C1 after it, so neither is listed, while PAD2 has no later
// run on C2. The NO DONGLE run and the version read are not listed.
TEST(HistoryAttention, ListsUnitsWhoseLastRunDidNotEndWell)
{
    RunRecord stopped = Made("2026-12-16T08:05:00.000Z", "STOP", "FAIL");
    stopped.stopped = true;
    RunRecord gamepadBack =
        Kind(Made("2026-12-16T08:06:00.000Z", "PAD1", "SWITCHED", 2000, "C1"), RunKind::BeginDownload);
    RunRecord itsDongle = Made("2026-12-16T08:06:03.000Z", "DONGLE1", "PASS", 5000, "C1");
    RunRecord gamepadGone =
        Kind(Made("2026-12-16T08:07:00.000Z", "PAD2", "SWITCHED", 2000, "C2"), RunKind::BeginDownload);
    RunRecord noSerial = Made("2026-12-16T08:08:00.000Z", "", "LEFT", 100, "D1");
    const std::vector<RunRecord> runs = {
        Made("2026-12-16T08:00:00.000Z", "LATER", "FAIL"),
        Made("2026-12-16T08:01:00.000Z", "LEFT1", "LEFT", 100, "B1"),
        Made("2026-12-16T08:02:00.000Z", "LATER", "LEFT"),
        Made("2026-12-16T08:03:00.000Z", "LATER", "PASS"),
        Made("2026-12-16T08:04:00.000Z", "AGAIN", "PASS"),
        Made("2026-12-16T08:04:30.000Z", "AGAIN", "UNFINISHED"),
        stopped,
        gamepadBack,
        itsDongle,
        gamepadGone,
        noSerial,
        Made("2026-12-16T08:09:00.000Z", "", "NO DONGLE"),
        Kind(Made("2026-12-16T08:10:00.000Z", "READ", "FAIL"), RunKind::ReadVersion),
    };
    // A FAIL then LEFT later passed: resolved, listed only when all are asked for.
    // A gamepad whose dongle came back on its port is no unit left behind; one that never did is.
    EXPECT_EQ(Listed(FindAttention(runs, false)),
              (std::vector<std::string>{"LEFT1 LEFT tries 1", "AGAIN UNFINISHED tries 2", "STOP FAIL (stopped) tries 1",
                                        "PAD2 SWITCHED tries 1", "port usb-1-D1 LEFT tries 1"}));
    EXPECT_EQ(Listed(FindAttention(runs, true)),
              (std::vector<std::string>{"LEFT1 LEFT tries 1", "LATER LEFT tries 3 passed 2026-12-16T08:03:00.000Z",
                                        "AGAIN UNFINISHED tries 2", "STOP FAIL (stopped) tries 1",
                                        "PAD2 SWITCHED tries 1", "port usb-1-D1 LEFT tries 1"}));
    // units[0] is LEFT1 and units[3] is PAD2, so the slot and port copied from their runs can be
    // checked.
    const auto units = FindAttention(runs, false);
    EXPECT_EQ(units[0].port, "usb-1-B1");
    EXPECT_EQ(units[0].slot, "B1");
    EXPECT_EQ(units[3].slot, "C2");
}

// A dongle's run names the gamepad's run it followed: that gamepad came back,
// wherever its dongle's run was, and a run that follows another gamepad on the
// same port does not bring this one back.
TEST(HistoryAttention, ADongleRunNamesTheGamepadRunItFollowed)
{
    const auto pad = [](const std::string& start, const std::string& serial, const std::string& slot,
                        const std::string& id) {
        RunRecord r = Kind(Made(start, serial, "SWITCHED", 2000, slot), RunKind::BeginDownload);
        r.runId = id;
        return r;
    };
    const auto dongle = [](const std::string& start, const std::string& serial, const std::string& result,
                           const std::string& slot, const std::string& follows) {
        RunRecord r = Made(start, serial, result, 5000, slot);
        r.followsRunId = follows;
        return r;
    };
    // In the third case D2 follows p2, so it brings back PAD2 on B1 and not PAD1, though it ran on
    // PAD1's slot A1. In the last case D0 ran before PAD1, so nothing came after it.
    const struct {
        const char* name;
        std::vector<RunRecord> runs;
        std::vector<std::string> listed;
    } cases[] = {
        {"linked, on another port",
         {pad("2026-12-16T08:00:00.000Z", "PAD1", "A1", "p1"),
          dongle("2026-12-16T08:00:05.000Z", "D1", "PASS", "B1", "p1")},
         {}},
        {"linked, and its dongle failed: the dongle is the unit",
         {pad("2026-12-16T08:00:00.000Z", "PAD1", "A1", "p1"),
          dongle("2026-12-16T08:00:05.000Z", "D1", "FAIL", "A1", "p1")},
         {"D1 FAIL tries 1"}},
        {"the next run on its port followed another gamepad",
         {pad("2026-12-16T08:00:00.000Z", "PAD1", "A1", "p1"), pad("2026-12-16T08:00:01.000Z", "PAD2", "B1", "p2"),
          dongle("2026-12-16T08:00:05.000Z", "D2", "PASS", "A1", "p2")},
         {"PAD1 SWITCHED tries 1"}},
        {"no link known: a later run on its port",
         {pad("2026-12-16T08:00:00.000Z", "PAD1", "A1", "p1"),
          dongle("2026-12-16T08:00:05.000Z", "D1", "PASS", "A1", "")},
         {}},
        {"no run after it",
         {dongle("2026-12-16T07:00:00.000Z", "D0", "PASS", "A1", ""),
          pad("2026-12-16T08:00:00.000Z", "PAD1", "A1", "p1")},
         {"PAD1 SWITCHED tries 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Listed(FindAttention(c.runs, false)), c.listed);
    }
}

// FindAttention goes by start time, not list order: the 09:00 PASS resolves the 08:00 FAIL placed
// after it.
TEST(HistoryAttention, TheOrderOfTheRunsGivenDoesNotMatter)
{
    // A pass that comes later in time, though earlier in the list, resolves the failure.
    const std::vector<RunRecord> runs = {Made("2026-12-16T09:00:00.000Z", "S1", "PASS"),
                                         Made("2026-12-16T08:00:00.000Z", "S1", "FAIL")};
    EXPECT_TRUE(FindAttention(runs, false).empty());
    ASSERT_EQ(FindAttention(runs, true).size(), 1u);
    // A failure after a pass is not resolved by that earlier pass.
    EXPECT_EQ(Listed(FindAttention({Made("2026-12-16T08:00:00.000Z", "S1", "PASS"),
                                    Made("2026-12-16T09:00:00.000Z", "S1", "FAIL")},
                                   false)),
              (std::vector<std::string>{"S1 FAIL tries 2"}));
}

// S1 failed then passed, and with the second argument true it is listed as resolved. last keeps
// the failing run's failed step rather than the pass's, and passed_utc is the pass's start. One
// unit gives one JSON line, which is parsed here as one object.
TEST(HistoryAttention, TableAndJson)
{
    RunRecord fail = Made("2026-12-16T08:00:00.000Z", "S1", "FAIL", 5000, "A1");
    fail.failedStep = "checksum read-back";
    fail.cause = "the dongle's checksums differ from the image's";
    const auto units = FindAttention({fail, Made("2026-12-16T09:00:00.000Z", "S1", "PASS")}, true);
    std::ostringstream json;
    WriteAttentionJsonLines(json, units);
    const auto j = nlohmann::json::parse(json.str());
    EXPECT_EQ(j["serial"], "S1");
    EXPECT_EQ(j["slot"], "A1");
    EXPECT_EQ(j["tries"], 2);
    EXPECT_EQ(j["resolved"], true);
    EXPECT_EQ(j["passed_utc"], "2026-12-16T09:00:00.000Z");
    EXPECT_EQ(j["last"]["failed_step"], "checksum read-back");
    std::ostringstream table;
    WriteAttentionTable(table, units);
    const std::string text = table.str();
    // Only the header line is compared; the cause, the last column, is checked by search.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "SERIAL  PORT      SLOT  TRIES  LAST                           RESULT  FAILED STEP         PASSED LATER"
              "                   CAUSE");
    EXPECT_NE(text.find("the dongle's checksums differ from the image's"), std::string::npos) << text;
}

}  // namespace
