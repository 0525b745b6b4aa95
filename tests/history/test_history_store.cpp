// SPDX-License-Identifier: MIT
// Storing and reading runs: every field survives, the order is by start time,
// `since` filters by date or time and refuses what is neither, the schema is
// versioned, run kinds have one text each, and timestamps have one fixed form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <limits>

#include "HistoryFixture.h"

namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// Returns every run, or those from `since` on. A failed query is recorded with EXPECT_TRUE rather
// than ASSERT_TRUE, because gtest's ASSERT macros only work in functions returning void. It then
// yields an empty list so the caller's comparison still runs. Run ids are stripped so results
// compare equal to records built in the test.
std::vector<RunRecord> QueryAll(CHistory& h, std::optional<std::string> since = std::nullopt)
{
    std::string error;
    auto runs = h.Query(since, error);
    EXPECT_TRUE(runs.has_value()) << error;
    return WithoutRunIds(runs.value_or(std::vector<RunRecord>{}));
}

// Reads one value straight from the file, past the library.
std::string PragmaOf(const std::string& path, const char* pragma)
{
    sqlite3* db = nullptr;
    std::string value;
    // Read-only, so checking a value cannot create or change the file under test. The result is
    // the first column of the first row, whatever the statement is, and stays empty if opening,
    // preparing or stepping fails.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, pragma, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
}

// Each record holds edge values: empty texts, quotes, commas and line breaks, a maximum and a
// negative duration, non-ASCII bytes. All must come back equal after the store is closed and
// opened again.
TEST_F(HistoryTest, EveryFieldComesBackAsStored)
{
    RunRecord unusual = SampleRun("2026-12-16T03:14:15.123Z", "");  // no serial
    unusual.node = "/dev/hidraw12";
    unusual.variant = "0738:2217";
    unusual.versionBefore = "";
    unusual.versionAfter = "";
    unusual.result = "FAIL";
    unusual.failedStep = "checksum, \"readback\"\nline 2";
    // The largest int64 duration must come back unchanged, not narrowed or turned into a float.
    unusual.durationMs = std::numeric_limits<int64_t>::max();
    unusual.frontEnd = "cli";
    unusual.imageFile = "q7 firmware, 2.10.cab";
    unusual.releaseVersion = "0001.0210";
    unusual.signature = "verified";
    unusual.keyFingerprint = std::string(64, 'f');
    unusual.componentId = "com.example.q7dongle.firmware";
    unusual.followsRunId = "0123456789abcdef0123456789abcdef";
    // The serial is SQL text; it comes back verbatim, and the later read finds the runs table,
    // only if values are not spliced into statements.
    RunRecord hostile = SampleRun("2026-12-16T03:14:16.000Z", "x'); DROP TABLE runs; --");
    hostile.node = "/dev/hidraw\xc3\xa9";  // UTF-8
    hostile.durationMs = -1;

    {
        // This store is destroyed at the end of its scope, so the read below goes through a fresh
        // open of the file.
        CHistory h(dbPath);
        std::string error;
        ASSERT_TRUE(h.Append(unusual, error)) << error;
        ASSERT_TRUE(h.Append(hostile, error)) << error;
    }
    CHistory reopened(dbPath);
    // The order follows start time: 03:14:15.123 comes before 03:14:16.000.
    EXPECT_EQ(QueryAll(reopened), (std::vector<RunRecord>{unusual, hostile}));
}

// Each case stores one kind, cause and exit code; an empty exit code must stay empty rather than
// read back as 0, and both int limits must survive.
TEST_F(HistoryTest, KindCauseAndExitCodeComeBackAsStored)
{
    struct Case {
        RunKind kind;
        const char* cause;
        std::optional<int> exitCode;
    } cases[] = {
        {RunKind::Upgrade, "", 0},
        {RunKind::Upgrade, "write: No such device (errno 19)", 1},
        {RunKind::ReadVersion, "", std::nullopt},  // unknown, not 0
        {RunKind::ReadVersion, "read: Connection timed out (errno 110)", 1},
        {RunKind::BeginDownload, "", 5},
        {RunKind::BeginDownload, "line\nbreak, \"quoted\", caf\xc3\xa9", std::nullopt},
        {RunKind::Upgrade, "", std::numeric_limits<int>::min()},
        {RunKind::Upgrade, "", std::numeric_limits<int>::max()},
    };
    std::vector<RunRecord> stored;
    {
        CHistory h(dbPath);
        for (const Case& c : cases) {
            // All cases share one start time, so their order comes from arrival. The serial `run
            // 0` to `run 7`, taken from stored.size() before the push, tells cases apart in the
            // trace.
            RunRecord r = SampleRun("2026-12-16T03:14:15.123Z", "run " + std::to_string(stored.size()));
            r.kind = c.kind;
            r.cause = c.cause;
            r.exitCode = c.exitCode;
            std::string error;
            ASSERT_TRUE(h.Append(r, error)) << error;
            stored.push_back(r);
        }
    }
    CHistory reopened(dbPath);
    const std::vector<RunRecord> runs = QueryAll(reopened);
    ASSERT_EQ(runs.size(), stored.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(stored[i].serial);
        // Comparing kind texts first makes a kind mismatch print readable words before the
        // whole-record comparison.
        EXPECT_EQ(RunKindText(runs[i].kind), std::string(RunKindText(stored[i].kind)));
        EXPECT_EQ(runs[i].cause, stored[i].cause);
        EXPECT_EQ(runs[i].exitCode, stored[i].exitCode);
        EXPECT_EQ(runs[i], stored[i]);
    }
}

// Text and kind map one to one both ways, and parsing is exact.
TEST(RunKind, OneTextEachAndNoOtherTextIsAKind)
{
    struct Case {
        RunKind kind;
        const char* text;
    } cases[] = {
        {RunKind::Upgrade, "upgrade"},
        {RunKind::ReadVersion, "read-version"},
        {RunKind::BeginDownload, "begin-download"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(RunKindText(c.kind), c.text);
        EXPECT_EQ(ParseRunKind(c.text), c.kind) << c.text;
    }
    // Wrong case, an underscore for the hyphen, a trailing space and a result word are each
    // refused.
    for (const char* other : {"", "Upgrade", "read_version", "begin-download ", "PASS"})
        EXPECT_EQ(ParseRunKind(other), std::nullopt) << '"' << other << '"';
}

TEST_F(HistoryTest, ARunOfAnUnknownKindIsAnErrorNotAnUpgrade)
{
    {
        CHistory h(dbPath);
        std::string error;
        ASSERT_TRUE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error)) << error;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    // Writes straight to the file, behind the store, a kind text that ParseRunKind does not
    // accept.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE runs SET kind = 'reflash'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    CHistory h(dbPath);
    std::string error;
    // The query fails as a whole rather than mapping the row to some kind, and the error quotes
    // the stored text.
    EXPECT_FALSE(h.Query(std::nullopt, error).has_value());
    EXPECT_THAT(error, HasSubstr("\"reflash\""));
}

// Appended as late, tie first, early, tie second; read back by start time, with equal starts kept
// in the order they were appended.
TEST_F(HistoryTest, RunsComeOrderedByStartTimeThenByArrival)
{
    CHistory h(dbPath);
    std::string error;
    const RunRecord late = SampleRun("2026-12-16T10:00:00.000Z", "late");
    const RunRecord early = SampleRun("2025-01-01T00:00:00.000Z", "early");
    const RunRecord tieFirst = SampleRun("2026-01-01T00:00:00.000Z", "tie first");
    const RunRecord tieSecond = SampleRun("2026-01-01T00:00:00.000Z", "tie second");
    for (const RunRecord& r : {late, tieFirst, early, tieSecond})
        ASSERT_TRUE(h.Append(r, error)) << error;
    // Expected early, tieFirst, tieSecond, late: the two equal starts keep their append order
    // between the other two.
    EXPECT_EQ(QueryAll(h), (std::vector<RunRecord>{early, tieFirst, tieSecond, late}));
}

TEST_F(HistoryTest, EmptyHistoryIsAnEmptyListNotAnError)
{
    CHistory h(dbPath);
    EXPECT_TRUE(QueryAll(h).empty());
    // A since that matches nothing is also success with no runs, not an error; QueryAll would flag
    // a failed query.
    EXPECT_TRUE(QueryAll(h, "2026-12-16").empty());
}

// Each case names the first stored run a since must include; every later run is included too.
TEST_F(HistoryTest, SinceTakesADateOrATimeInclusively)
{
    const char* starts[] = {
        "2026-12-15T23:59:59.999Z",
        "2026-12-16T00:00:00.000Z",
        "2026-12-16T03:14:15.123Z",
        "2026-12-17T00:00:00.000Z",
    };
    CHistory h(dbPath);
    std::string error;
    for (const char* s : starts)
        ASSERT_TRUE(h.Append(SampleRun(s, s), error)) << error;

    struct Case {
        const char* since;
        size_t firstIncluded;  // index into `starts`; 4: none
    } cases[] = {
        // Dates and times without a zone are local: test_history_place_linux.cpp sets one.
        {"2026-12-16T00:00Z", 1},
        {"2026-12-15T00:00Z", 0},
        {"2026-12-17 00:00:00Z", 3},
        {"2027-01-01T00:00:00Z", 4},
        {"2024-02-29T00:00:00Z", 0},  // leap day
        {"2026-12-16T03:14:15.123Z", 2},
        {"2026-12-16T03:14:15.124Z", 3},
        {"2026-12-16T03:14:15.122Z", 2},
        {"2026-12-16T03:14:15Z", 2},
        {"2026-12-16T03:14:15.12Z", 2},    // .120
        {"2026-12-16T03:14:15.1239Z", 2},  // beyond milliseconds: dropped
        {"2026-12-16T05:14:15.123+02:00", 2},
        {"2026-12-15T23:14:15.123-04:00", 2},  // the day before, locally
        {"2026-12-16T05:14:15.124+02:00", 3},
        {"2026-12-15T23:59:59.999Z", 0},
    };
    // Every case has a Z or an offset, so results do not depend on the machine's zone. Example:
    // +02:00 at 05:14:15.123 is 03:14:15.123Z, equal to run 2's start, so runs 2 and 3 come back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        const std::vector<RunRecord> got = QueryAll(h, c.since);
        // Included runs are a tail of `starts`. A firstIncluded of 3, as for .124Z past the .123
        // run, means one run. The .1239Z case keeps run 2 only because extra digits are dropped,
        // not rounded up to .124.
        ASSERT_EQ(got.size(), std::size(starts) - c.firstIncluded);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].startUtc, starts[c.firstIncluded + i]);
    }
}

// Each filter field applies on its own and together with the others, and a bad until is an error.
TEST_F(HistoryTest, EachFilterNarrowsTheRuns)
{
    struct Run {
        const char* start;
        const char* serial;
        const char* result;
        const char* port;
    } stored[] = {
        {"2026-12-16T01:00:00.000Z", "A", "PASS", "usb-1"},
        {"2026-12-16T02:00:00.000Z", "B", "FAIL", "usb-2"},
        {"2026-12-16T03:00:00.000Z", "A", "LEFT", "usb-2"},
        {"2026-12-16T04:00:00.000Z", "C", "PASS", "usb-1"},
    };
    CHistory h(dbPath);
    std::string error;
    for (const Run& r : stored) {
        RunRecord run = SampleRun(r.start, r.serial);
        run.result = r.result;
        run.port = r.port;
        ASSERT_TRUE(h.Append(run, error)) << error;
    }
    struct Case {
        const char* what;
        const char* since;  // nullptr: not given
        const char* until;
        const char* result;
        const char* serial;
        const char* port;
        // Characters 11 and 12 of the stored form are the hour. All hours here are 01 to 04, so
        // the digit at index 12 names one run.
        std::string starts;  // the hours of the runs returned
    } cases[] = {
        {"none", nullptr, nullptr, nullptr, nullptr, nullptr, "1234"},
        {"until, before it", nullptr, "2026-12-16T03:00:00Z", nullptr, nullptr, nullptr, "12"},
        {"since and until", "2026-12-16T02:00Z", "2026-12-16T04:00Z", nullptr, nullptr, nullptr, "23"},
        {"result, any case", nullptr, nullptr, "pass", nullptr, nullptr, "14"},
        {"serial", nullptr, nullptr, nullptr, "A", nullptr, "13"},
        {"port", nullptr, nullptr, nullptr, nullptr, "usb-2", "23"},
        {"all at once", "2026-12-16T02:00Z", nullptr, "LEFT", "A", "usb-2", "3"},
        {"no match", nullptr, nullptr, nullptr, "Z", nullptr, ""},
    };
    // A null pointer in the table means the filter field stays unset.
    const auto given = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HistoryFilter filter;
        filter.since = given(c.since);
        filter.until = given(c.until);
        filter.result = given(c.result);
        filter.serial = given(c.serial);
        filter.port = given(c.port);
        // The rows show since is inclusive and until exclusive. From 02:00 until 04:00 gives runs
        // 2 and 3, and until 03:00 drops the run at exactly 03:00. The result filter ignores case,
        // since pass matches PASS.
        const auto runs = h.Query(filter, error);
        ASSERT_TRUE(runs.has_value()) << error;
        std::string starts;
        for (const RunRecord& r : *runs)
            starts += r.startUtc[12];
        EXPECT_EQ(starts, c.starts);
    }
    // A since or until that is not a time fails the query and the error quotes the bad text.
    HistoryFilter badUntil;
    badUntil.until = "soon";
    EXPECT_FALSE(h.Query(badUntil, error).has_value());
    EXPECT_THAT(error, HasSubstr("\"soon\""));
}

// Operator, lot, image and the newest N, alone and with the others, from the database and from the
// spool alone (read when the database cannot be): both ways must pick the same runs.
TEST_F(HistoryTest, OperatorLotImageAndLastPickTheSameRunsFromTheDatabaseAndTheSpool)
{
    const std::string hashA(64, 'a');
    // This hash begins with ten known hex digits, so the prefix cases can match it alone.
    const std::string hashC = "ab12cd34ef" + std::string(54, '0');
    struct Run {
        const char* start;
        const char* operatorName;
        const char* lot;
        const char* file;
        const char* release;
        std::string sha;
    } stored[] = {
        // Stored out of start order: the newest are by start time, not by arrival.
        {"2026-12-16T04:00:00.000Z", "Ann ", "l-2", "q7-0210.cab", "0001.0210", hashA},
        {"2026-12-16T01:00:00.000Z", "Ann", "L-1", "q7-0210.cab", "0001.0210", hashA},
        {"2026-12-16T02:00:00.000Z", "bob", "L-1", "q7-0211.cab", "0001.0211", std::string(64, 'b')},
        {"2026-12-16T03:00:00.000Z", "ann", "L-2", "", "", hashC},
        {"2026-12-16T05:00:00.000Z", "\xC3\x84nn", "L-3", "Q7-0210.CAB", "1.2.10", std::string(64, 'c')},
    };
    struct Case {
        const char* what;
        HistoryFilter filter;
        std::string starts;  // the hours of the runs returned, oldest first
    };
    // Builds a filter from operator, lot, image and an optional count of newest runs.
    const auto filter = [](std::optional<std::string> op, std::optional<std::string> lot,
                           std::optional<std::string> image, std::optional<int64_t> last = std::nullopt) {
        HistoryFilter f;
        f.operatorName = std::move(op);
        f.lot = std::move(lot);
        f.image = std::move(image);
        f.last = last;
        return f;
    };
    // Written as `any` so each case shows which filter fields it leaves unset.
    const std::nullopt_t any = std::nullopt;
    std::vector<Case> cases = {
        {"operator: whole name, A-Z in any case", filter("ANN", any, any), "13"},
        {"operator: other letters only as they are", filter("\xC3\xA4nn", any, any), ""},
        {"operator: a name's part is no match", filter("An", any, any), ""},
        {"lot, any case", filter(any, "l-1", any), "12"},
        {"lot", filter(any, "L-2", any), "34"},
        {"image: file name, exactly", filter(any, any, "q7-0210.cab"), "14"},
        {"image: a folder before the name is ignored", filter(any, any, "/home/qa/fw/q7-0210.cab"), "14"},
        {"image: a name's part is no match", filter(any, any, "q7-0210"), ""},
        {"image: release", filter(any, any, "0001.0211"), "2"},
        {"image: release in another form is no match", filter(any, any, "1.2.11"), ""},
        {"image: whole hash, upper case", filter(any, any, "AB12CD34EF" + std::string(54, '0')), "3"},
        {"image: 8 hex digits", filter(any, any, "AB12cd34"), "3"},
        {"image: 7 are too few", filter(any, any, "ab12cd3"), ""},
        {"image: a hash's inside is no match", filter(any, any, "12cd34ef"), ""},
        {"last", filter(any, any, any, 2), "45"},
        {"last, more than there are", filter(any, any, any, 10), "12345"},
        {"last of an operator's", filter("ann", any, any, 2), "13"},
        {"all at once", filter("Ann", "L-2", "ab12cd34", 1), "3"},
    };
    // Lot L-1 gives runs 1 and 2, both before the exclusive until, and last 1 keeps the newer:
    // last applies after the other filters, not before.
    Case timed{"last within since and until", filter(any, "L-1", any, 1), "2"};
    timed.filter.until = "2026-12-16T03:00Z";
    cases.push_back(timed);
    // Only the 04:00 run is FAIL, so the newest failing run is 4 even though 5 is newer overall.
    Case withResult{"last with result", filter(any, any, any, 1), "4"};
    withResult.filter.result = "fail";
    cases.push_back(withResult);

    std::string error;
    const auto record = [&](const Run& r) {
        // The serial carries the hour digit, so each run's serial is distinct.
        RunRecord run = SampleRun(r.start, std::string("SN-") + r.start[12]);
        run.operatorName = r.operatorName;
        run.lot = r.lot;
        run.imageFile = r.file;
        run.releaseVersion = r.release;
        run.imageSha256 = r.sha;
        run.result = r.start[12] == '4' ? "FAIL" : "PASS";
        return run;
    };
    // The same cases run twice, each pass in its own folder so neither reads the other's runs.
    for (const bool spoolAlone : {false, true}) {
        SCOPED_TRACE(spoolAlone ? "from the spool alone" : "from the database");
        const std::filesystem::path folder = dir / (spoolAlone ? "spool" : "db");
        std::filesystem::create_directories(folder);
        const std::string path = Utf8(folder / "history.sqlite3");
        // A non-database at the path makes the store unable to open it. The runs then go through
        // Spool, and queries must answer from the spool alone.
        if (spoolAlone)
            std::ofstream(folder / "history.sqlite3") << "not a database, so only the spool can be read";
        CHistory h(path);
        for (const Run& r : stored)
            ASSERT_TRUE(spoolAlone ? h.Spool(record(r), error) : h.Append(record(r), error)) << error;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::string unreadable;
            // `unreadable` reports what could not be read. It must be non-empty on the spool pass
            // and empty on the database pass.
            const auto runs = h.QueryReadable(c.filter, unreadable, error);
            ASSERT_TRUE(runs.has_value()) << error;
            EXPECT_EQ(unreadable.empty(), !spoolAlone) << unreadable;
            std::string starts;
            for (const RunRecord& r : *runs)
                starts += r.startUtc[12];
            EXPECT_EQ(starts, c.starts);
        }
    }
}

// Each text is refused, and the error quotes it, rather than a query that quietly returns nothing.
TEST_F(HistoryTest, SinceThatIsNotADateIsAnErrorNotAnEmptyList)
{
    CHistory h(dbPath);
    std::string error;
    ASSERT_TRUE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error)) << error;

    // The cases cover impossible days, including Feb 29 in a year that is not a leap year, and
    // unpadded or reordered fields. They also cover a zone on a bare date, hour 24, minute or
    // second 60, and a dot with no digits. The rest are an offset without a colon or out of range,
    // and trailing text or a newline.
    for (const char* bad : {"",
                            "yesterday",
                            "2026-02-30",
                            "2026-02-29",
                            "2026-13-01",
                            "2026-00-10",
                            "2026-12-32",
                            "16/12/2026",
                            "2026-2-3",
                            "2026-12-16Z",
                            "2026-12-16T",
                            "2026-12-16T03",
                            "2026-12-16 03:14:",
                            "2026-12-16  03:14",
                            "2026-12-16T24:00:00Z",
                            "2026-12-16T03:60:00Z",
                            "2026-12-16T03:14:60Z",
                            "2026-12-16T03:14:15.Z",
                            "2026-12-16T03:14:15+0200",
                            "2026-12-16T03:14:15+24:00",
                            "2026-12-16T03:14:15Zjunk",
                            "2026-12-16\n"}) {
        // PrintToString escapes the newline and shows the empty case, so each trace line names its
        // input.
        SCOPED_TRACE(testing::PrintToString(bad));
        // The same error string is reused, so clearing it lets the check see only this call's
        // message.
        error.clear();
        EXPECT_FALSE(h.Query(std::string(bad), error).has_value());
        EXPECT_THAT(error, HasSubstr(std::string("\"") + bad + "\""));
    }
}

// Only one form is stored: UTC with a Z, exactly three fraction digits and a real calendar date.
// Each bad value must be refused as a start and again as an end.
TEST_F(HistoryTest, AppendRefusesTimesNotInTheStoredForm)
{
    CHistory h(dbPath);
    for (const char* bad : {"", "2026-12-16", "2026-12-16T03:14:15Z", "2026-12-16T03:14:15.1234Z",
                            "2026-12-16T03:14:15.123", "2026-12-16T05:14:15.123+02:00", "2026-02-30T00:00:00.000Z"}) {
        SCOPED_TRACE(bad);
        std::string error;
        EXPECT_FALSE(h.Append(SampleRun(bad), error));
        EXPECT_THAT(error, HasSubstr(bad));
        RunRecord badEnd = SampleRun("2026-12-16T03:14:15.123Z");
        badEnd.endUtc = bad;
        EXPECT_FALSE(h.Append(badEnd, error));
    }
    // None of the refused appends left a row behind.
    EXPECT_TRUE(QueryAll(h).empty());
}

// Checked through SQLite directly, not through the store, so the check does not rest on the
// store's own reading.
TEST_F(HistoryTest, DatabaseIsInWalModeWithAVersionedSchema)
{
    CHistory h(dbPath);
    std::string error;
    ASSERT_TRUE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error)) << error;
    EXPECT_EQ(PragmaOf(dbPath, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(PragmaOf(dbPath, "PRAGMA user_version"), "6");
}

// A schema version above the store's own must stop both writing and reading, and leave the file
// exactly as found.
TEST_F(HistoryTest, ADatabaseFromANewerReleaseIsLeftAlone)
{
    for (const char* newer : {"7", "9"}) {
        SCOPED_TRACE(newer);
        // Each pass starts from a new database, so the second version is not set on top of the
        // first.
        std::filesystem::remove(dbPath);
        {
            CHistory h(dbPath);
            std::string error;
            ASSERT_TRUE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error)) << error;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
        const std::string set = std::string("PRAGMA user_version = ") + newer;
        ASSERT_EQ(sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        // The table definition is captured before the store opens the file, to prove afterwards
        // that nothing migrated it.
        const std::string schema = PragmaOf(dbPath, "SELECT sql FROM sqlite_master WHERE name = 'runs'");

        CHistory h(dbPath);
        std::string error;
        // The append error names the version found, for example schema 7.
        EXPECT_FALSE(h.Append(SampleRun("2026-12-16T03:14:16.000Z"), error));
        EXPECT_THAT(error, HasSubstr(std::string("schema ") + newer));
        error.clear();
        EXPECT_FALSE(h.Query(std::nullopt, error).has_value());
        EXPECT_FALSE(error.empty());
        // The version, the single row and the table definition are all as before the store opened
        // the file.
        EXPECT_EQ(PragmaOf(dbPath, "PRAGMA user_version"), newer);
        EXPECT_EQ(PragmaOf(dbPath, "SELECT count(*) FROM runs"), "1");
        EXPECT_EQ(PragmaOf(dbPath, "SELECT sql FROM sqlite_master WHERE name = 'runs'"), schema);
    }
}

// A damaged database is never repaired or replaced: its -wal and -shm files,
// which may hold its last runs, stay as they are, and the error says what to do.
TEST_F(HistoryTest, AFileThatIsNotADatabaseIsAnErrorAndItsJournalsAreLeftAlone)
{
    const std::string junk = "not a database, but long enough to have a header of some sort......\n";
    // Runs once without journal files and once with both. Each journal holds the junk plus its own
    // suffix, so reading it back proves it was left unchanged.
    for (const bool journals : {false, true}) {
        SCOPED_TRACE(journals ? "with -wal and -shm" : "alone");
        std::ofstream(dir / "history.sqlite3", std::ios::binary) << junk;
        if (journals)
            for (const char* suffix : {"-wal", "-shm"})
                std::ofstream(dir / (std::string("history.sqlite3") + suffix), std::ios::binary) << junk << suffix;
        CHistory h(dbPath);
        std::string error;
        EXPECT_FALSE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error));
        EXPECT_THAT(error, HasSubstr("not a database"));
        // The note about the -wal and -shm files must appear exactly when those files exist, and
        // not on the pass without them.
        EXPECT_EQ(error.find("-wal and " + dbPath + "-shm were left as they were") != std::string::npos, journals)
            << error;
        if (journals) {
            EXPECT_THAT(error, HasSubstr("move the database aside together with them"));
            for (const char* suffix : {"-wal", "-shm"}) {
                std::ifstream in(dir / (std::string("history.sqlite3") + suffix), std::ios::binary);
                // Byte-for-byte equal to what was written: the store neither truncated, replayed
                // nor removed either file.
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk + suffix);
            }
        }
    }
}

// Output is UTC with exactly three fraction digits, cutting finer parts toward the earlier time.
TEST(WallClockIso, UtcWithMillisecondsTruncated)
{
    constexpr sys_days kDay = 2026y / 12 / 16;
    struct Case {
        system_clock::time_point t;
        const char* want;
    } cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {kDay + 3h + 14min + 15s + 123ms, "2026-12-16T03:14:15.123Z"},
        {kDay + 3h + 14min + 15s + 123ms + 999us, "2026-12-16T03:14:15.123Z"},
        {kDay - 1ns, "2026-12-15T23:59:59.999Z"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
        {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
        {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999Z"},
    };
    // Before the epoch, the cut still goes toward the earlier time. One microsecond before the
    // epoch gives 1969-12-31T23:59:59.999Z, not the epoch itself, so the code floors rather than
    // truncating toward zero.
    for (const Case& c : cases)
        EXPECT_EQ(WallClockIso(c.t), c.want);
}

TEST(WallClockIso, NowIsAcceptedByTheStore)
{
    // Whatever the clock reads, what the front ends pass in must be storable.
    CHistory h(":memory:");
    // A default record with only the two times set is still accepted.
    RunRecord r;
    r.startUtc = WallClockIso(system_clock::now());
    r.endUtc = WallClockIso(system_clock::now());
    std::string error;
    EXPECT_TRUE(h.Append(r, error)) << error;
    // The :memory: path gives an in-memory SQLite database, so nothing may be created on disk
    // beside it.
    EXPECT_FALSE(std::filesystem::exists(":memory:-spool.jsonl")) << "no file for a database that is none";
}

}  // namespace

namespace {

// The local history as the factory server's outbox: what waits, and what a sync marks sent.
TEST_F(HistoryTest, RunsWaitForTheServerUntilItHasTakenThem)
{
    // Appended and spooled runs both count as waiting until MarkSent is given them.
    CHistory h(dbPath);
    std::string error;
    RunRecord a = SampleRun("2026-12-16T01:00:00.000Z", "A");
    RunRecord early = SampleRun("2026-12-16T02:00:00.000Z", "B");
    // An unfinished run with a fixed id, so its later finished record can share the id.
    early.result = UNFINISHED_RESULT;
    early.runId = "00000000000000000000000000000b0b";
    ASSERT_TRUE(h.Append(a, error)) << error;
    ASSERT_TRUE(h.Append(early, error)) << error;
    RunRecord spooled = SampleRun("2026-12-16T03:00:00.000Z", "C");
    ASSERT_TRUE(h.Spool(spooled, error)) << error;
    // Two appended runs plus one spooled run make three waiting.
    EXPECT_EQ(h.CountWaiting(error), std::optional<int64_t>(3)) << "a spooled run waits too";

    // Waiting returns at most the count given, oldest first here: A, the unfinished B, then the
    // spooled C.
    auto waiting = h.Waiting(10, error);
    ASSERT_TRUE(waiting) << error;
    ASSERT_EQ(waiting->size(), 3u);
    EXPECT_EQ((*waiting)[0].serial, "A");
    EXPECT_EQ((*waiting)[1].runId, early.runId);
    EXPECT_EQ(WithoutRunIds(*waiting)[2], spooled);
    EXPECT_EQ(h.Waiting(1, error)->size(), 1u);

    // The server took all three; then the run written before it ended gets its own record.
    ASSERT_TRUE(h.MarkSent(*waiting, error)) << error;
    // The finished record below reuses B's run id, yet after this mark it is stored as a new
    // waiting record.
    EXPECT_EQ(h.CountWaiting(error), std::optional<int64_t>(0));
    RunRecord own = early;
    own.result = "PASS";
    ASSERT_TRUE(h.Append(own, error)) << error;
    waiting = h.Waiting(10, error);
    ASSERT_TRUE(waiting) << error;
    ASSERT_EQ(waiting->size(), 1u) << "its own record goes to the server too";
    EXPECT_EQ((*waiting)[0].result, "PASS");

    // A sync that read the early record marks only that: the own record stored since still waits.
    ASSERT_TRUE(h.MarkSent({early}, error)) << error;
    // Marking the early record again leaves the finished one waiting though both share a run id,
    // so MarkSent does not match by run id alone.
    EXPECT_EQ(h.CountWaiting(error), std::optional<int64_t>(1));
    ASSERT_TRUE(h.MarkSent(*waiting, error)) << error;
    EXPECT_EQ(h.CountWaiting(error), std::optional<int64_t>(0));
    EXPECT_TRUE(h.Waiting(10, error)->empty());
}

}  // namespace
