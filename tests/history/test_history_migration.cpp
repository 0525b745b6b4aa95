// SPDX-License-Identifier: MIT
// A file of schema version 1 is upgraded in place the first time it is opened:
// every run is kept, its kind, result and exit code are told from what version 1
// stored, and new runs go in beside the old ones. An upgrade that fails halfway
// leaves the file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HistoryFixture.h"
#include "VersionOneFile.h"

namespace {

using ::testing::HasSubstr;

// One value straight from the file, past the store.
std::string ValueOf(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            if (const auto* text = sqlite3_column_text(st, 0))
                value = reinterpret_cast<const char*>(text);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
}

std::vector<RunRecord> QueryAll(CHistory& h)
{
    std::string error;
    auto runs = h.Query(std::nullopt, error);
    EXPECT_TRUE(runs.has_value()) << error;
    return WithoutRunIds(runs.value_or(std::vector<RunRecord>{}));
}

// A run as version 1 stored it, and what it is after the upgrade.
struct VersionOneCase {
    const char* what;  // stored as the serial, to tell the runs apart
    const char* variant;
    const char* versionBefore;
    const char* result;
    const char* failedStep;
    const char* frontEnd;
    RunKind kind;
    const char* newResult;
    const char* newVersionBefore;
    std::optional<int> exitCode;
};

// The runs today's window and command line write, and a near miss of a version
// text. The first line of a case is the run as stored, the second what it becomes.
constexpr char kDongle[] = "1D79:05C1";
constexpr char kGamepad[] = "0738:2217";
constexpr std::nullopt_t kNoCode = std::nullopt;
// One case to two lines, the columns lined up, reads better than one line a field.
// clang-format off
const VersionOneCase kVersionOneRuns[] = {
    {"upgrade passed, window",    kDongle,  "0001.0208", "PASS",          "",                   "window",
     RunKind::Upgrade,       "PASS",          "0001.0208", kNoCode},
    {"upgrade passed, cli",       kDongle,  "0001.0208", "PASS",          "",                   "cli",
     RunKind::Upgrade,       "PASS",          "0001.0208", 0},
    {"upgrade failed, window",    kDongle,  "0001.0208", "FAIL",          "checksum read-back", "window",
     RunKind::Upgrade,       "FAIL",          "0001.0208", kNoCode},
    {"upgrade failed, cli",       kDongle,  "0001.0208", "FAIL",          "checksum read-back", "cli",
     RunKind::Upgrade,       "FAIL",          "0001.0208", 1},
    {"wrong image, cli",          "",       "",          "ERROR",         "",                   "cli",
     RunKind::Upgrade,       "ERROR",         "",          2},
    {"no permission, cli",        "",       "",          "NO PERMISSION", "open",               "cli",
     RunKind::Upgrade,       "NO PERMISSION", "",          3},
    {"no dongle, cli",            "",       "",          "NO DONGLE",     "",                   "cli",
     RunKind::Upgrade,       "NO DONGLE",     "",          4},
    {"dongle left, cli",          kDongle,  "0001.0208", "LEFT",          "data stream",        "cli",
     RunKind::Upgrade,       "LEFT",          "0001.0208", 5},
    {"version read, window",      kDongle,  "0001.0209", "0001.0209",     "",                   "window",
     RunKind::ReadVersion,   "PASS",          "0001.0209", kNoCode},
    {"version read, cli",         kDongle,  "0001.0209", "0001.0209",     "",                   "cli",
     RunKind::ReadVersion,   "PASS",          "0001.0209", 0},
    {"version with hex digits",   kDongle,  "00ab.0f09", "00ab.0f09",     "",                   "cli",
     RunKind::ReadVersion,   "PASS",          "00ab.0f09", 0},
    {"read fail, window",         kDongle,  "",          "Read Fail",     "Get Version",        "window",
     RunKind::ReadVersion,   "FAIL",          "",          kNoCode},
    {"read fail, cli",            kDongle,  "Read Fail", "Read Fail",     "Get Version",        "cli",
     RunKind::ReadVersion,   "FAIL",          "",          1},
    {"gamepad, window",           kGamepad, "0001.0102", "PASS",          "",                   "window",
     RunKind::BeginDownload, "PASS",          "0001.0102", kNoCode},
    {"gamepad failed, cli",       kGamepad, "0001.0102", "FAIL",          "Begin Download",     "cli",
     RunKind::BeginDownload, "FAIL",          "0001.0102", 1},
    {"gamepad version read, cli", kGamepad, "0001.0102", "0001.0102",     "",                   "cli",
     RunKind::ReadVersion,   "PASS",          "0001.0102", 0},
    {"not quite a version",       kDongle,  "",          "0001.020",      "",                   "cli",
     RunKind::Upgrade,       "0001.020",      "",          kNoCode},
};
// clang-format on

// Each case one second after the one before, so the history keeps their order.
std::string StartOf(size_t i)
{
    return "2026-12-16T03:14:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z";
}

RunRecord StoredByVersionOne(const VersionOneCase& c, size_t i)
{
    RunRecord r = SampleRun(StartOf(i), c.what);
    r.variant = c.variant;
    r.versionBefore = c.versionBefore;
    r.result = c.result;
    r.failedStep = c.failedStep;
    r.frontEnd = c.frontEnd;
    return r;
}

RunRecord AfterTheUpgrade(const VersionOneCase& c, size_t i)
{
    RunRecord r = StoredByVersionOne(c, i);
    r.kind = c.kind;
    r.result = c.newResult;
    r.versionBefore = c.newVersionBefore;
    r.exitCode = c.exitCode;
    r.cause = "";
    return r;
}

using HistoryMigration = HistoryTest;

TEST_F(HistoryMigration, EveryVersionOneRunIsKeptWithItsKindResultAndExitCode)
{
    std::vector<RunRecord> stored;
    for (size_t i = 0; i < std::size(kVersionOneRuns); ++i)
        stored.push_back(StoredByVersionOne(kVersionOneRuns[i], i));
    ASSERT_NO_FATAL_FAILURE(WriteVersionOneFile(dbPath, stored));

    CHistory h(dbPath);
    const std::vector<RunRecord> runs = QueryAll(h);
    ASSERT_EQ(runs.size(), std::size(kVersionOneRuns));
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(kVersionOneRuns[i].what);
        const RunRecord want = AfterTheUpgrade(kVersionOneRuns[i], i);
        EXPECT_EQ(RunKindText(runs[i].kind), std::string(RunKindText(want.kind)));
        EXPECT_EQ(runs[i].result, want.result);
        EXPECT_EQ(runs[i].versionBefore, want.versionBefore);
        EXPECT_EQ(runs[i].exitCode, want.exitCode);
        EXPECT_EQ(runs[i], want) << "and every other field as it was";
    }
    EXPECT_EQ(ValueOf(dbPath, "PRAGMA user_version"), "6");
}

TEST_F(HistoryMigration, TheUpgradedFileTakesNewRunsBesideTheOldOnes)
{
    const RunRecord old = StoredByVersionOne(kVersionOneRuns[0], 0);
    ASSERT_NO_FATAL_FAILURE(WriteVersionOneFile(dbPath, {old}));
    const std::string oldId = ValueOf(dbPath, "SELECT id FROM runs");

    RunRecord added = SampleRun("2026-12-17T00:00:00.000Z", "added");
    added.kind = RunKind::ReadVersion;
    added.result = "FAIL";
    added.versionBefore = "";
    added.cause = "write: No such device (errno 19)";
    added.exitCode = 1;
    {
        CHistory h(dbPath);
        std::string error;
        ASSERT_TRUE(h.Append(added, error)) << error;
    }
    // A second opening finds the current version and changes nothing.
    CHistory reopened(dbPath);
    EXPECT_EQ(QueryAll(reopened), (std::vector<RunRecord>{AfterTheUpgrade(kVersionOneRuns[0], 0), added}));
    EXPECT_EQ(ValueOf(dbPath, "PRAGMA user_version"), "6");
    EXPECT_EQ(ValueOf(dbPath, "SELECT id FROM runs ORDER BY id LIMIT 1"), oldId) << "upgraded in place";
}

// A file of version 2 as that release wrote it: version 1's table with the
// kind, the cause and the exit code, straight through SQLite.
void WriteVersionTwoFile(const std::string& path, const RunRecord& r)
{
    ASSERT_NO_FATAL_FAILURE(WriteVersionOneFile(path, {}));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* sql = sqlite3_mprintf(
        "BEGIN;"
        "ALTER TABLE runs ADD COLUMN kind TEXT NOT NULL DEFAULT 'upgrade';"
        "ALTER TABLE runs ADD COLUMN cause TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE runs ADD COLUMN exit_code INTEGER;"
        "INSERT INTO runs(start_utc, end_utc, node, serial, variant, version_before, version_after,"
        " image_sha256, result, failed_step, duration_ms, front_end, kind, cause, exit_code)"
        " VALUES(%Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %lld, %Q, %Q, %Q, %d);"
        "PRAGMA user_version = 2; COMMIT;",
        r.startUtc.c_str(), r.endUtc.c_str(), r.node.c_str(), r.serial.c_str(), r.variant.c_str(),
        r.versionBefore.c_str(), r.versionAfter.c_str(), r.imageSha256.c_str(), r.result.c_str(), r.failedStep.c_str(),
        static_cast<long long>(r.durationMs), r.frontEnd.c_str(), RunKindText(r.kind), r.cause.c_str(),
        r.exitCode.value_or(0));
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_free(sql);
    sqlite3_close(db);
}

TEST_F(HistoryMigration, AVersionTwoRunIsKeptAndNewRunsCarryWhoRanThemWhereWithWhichImage)
{
    RunRecord old = SampleRun("2026-12-16T03:14:15.123Z", "old");
    old.result = "FAIL";
    old.failedStep = "readback";
    old.kind = RunKind::BeginDownload;
    old.cause = "write: No such device (errno 19)";
    old.exitCode = 1;
    ASSERT_NO_FATAL_FAILURE(WriteVersionTwoFile(dbPath, old));

    RunRecord added = SampleRun("2026-12-17T00:00:00.000Z", "added");
    added.port = "usb-0000:00:14.0-1.3";
    added.toolVersion = "1.12.0";
    added.host = "line-3";
    added.operatorName = "Ana";
    added.stopped = true;
    added.imageFile = "fw.cab";
    added.releaseVersion = "0001.0210";
    added.signature = "verified";
    added.keyFingerprint = std::string(64, 'a');
    added.componentId = "com.example.q7";
    {
        CHistory h(dbPath);
        std::string error;
        ASSERT_TRUE(h.Append(added, error)) << error;
    }
    CHistory reopened(dbPath);
    // The old run's new fields are empty: nobody knew them then.
    EXPECT_EQ(QueryAll(reopened), (std::vector<RunRecord>{old, added}));
    EXPECT_EQ(ValueOf(dbPath, "PRAGMA user_version"), "6");
    // Every run has an id of its own after the upgrade: the factory's server keys runs by it.
    EXPECT_EQ(ValueOf(dbPath, "SELECT count(DISTINCT run_id) FROM runs"), "2");
    EXPECT_EQ(ValueOf(dbPath, "SELECT count(*) FROM runs WHERE length(run_id) = 32 AND sent_utc IS NULL"), "2")
        << "and waits to be sent";
}

TEST_F(HistoryMigration, AnUpgradedFileHasTheSchemaOfANewOne)
{
    // Differs if a released step was edited: old files would then not match new ones.
    ASSERT_NO_FATAL_FAILURE(WriteVersionOneFile(dbPath, {}));
    const std::string fresh = (dir / "fresh.sqlite3").string();
    for (const std::string& path : {dbPath, fresh}) {
        CHistory h(path);
        QueryAll(h);
    }
    const char* schema = "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)";
    EXPECT_THAT(ValueOf(fresh, schema), HasSubstr("exit_code"));
    EXPECT_EQ(ValueOf(dbPath, schema), ValueOf(fresh, schema));
}

TEST_F(HistoryMigration, AnUpgradeThatFailsHalfwayLeavesTheFileAsItWas)
{
    // A column the upgrade adds last is there already, so its final ALTER fails
    // after the others have run.
    RunRecord versionRead = SampleRun("2026-12-16T03:14:15.123Z");
    versionRead.result = "0001.0209";
    versionRead.versionBefore = "0001.0209";
    ASSERT_NO_FATAL_FAILURE(WriteVersionOneFile(dbPath, {versionRead}));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE runs ADD COLUMN exit_code INTEGER", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const char* columns = "SELECT group_concat(name) FROM pragma_table_info('runs')";
    const std::string columnsBefore = ValueOf(dbPath, columns);

    CHistory h(dbPath);
    std::string error;
    EXPECT_FALSE(h.Append(SampleRun("2026-12-17T00:00:00.000Z"), error));
    EXPECT_THAT(error, HasSubstr("exit_code"));
    EXPECT_EQ(ValueOf(dbPath, "PRAGMA user_version"), "1");
    EXPECT_EQ(ValueOf(dbPath, columns), columnsBefore);
    EXPECT_EQ(ValueOf(dbPath, "SELECT result || ' ' || version_before FROM runs"), "0001.0209 0001.0209");
    EXPECT_EQ(ValueOf(dbPath, "SELECT count(*) FROM runs"), "1");
}

}  // namespace
