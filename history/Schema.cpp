// SPDX-License-Identifier: MIT
#include "history/Schema.h"

#include <iterator>
#include <span>

#include "history/Migrations.h"
#include "history/RunColumns.h"

namespace history {

namespace {

// The schema the code writes; older databases are brought up to it, a newer
// one (from a later release) is left alone.
constexpr int kSchemaVersion = 6;

// Each step takes the database from version i to i + 1. A step, once
// released, never changes: files in the field went through it as it was.
const char* const kMigrations[] = {
    "CREATE TABLE runs("
    " id INTEGER PRIMARY KEY,"
    " start_utc TEXT NOT NULL,"
    " end_utc TEXT NOT NULL,"
    " node TEXT NOT NULL,"
    " serial TEXT NOT NULL,"
    " variant TEXT NOT NULL,"
    " version_before TEXT NOT NULL,"
    " version_after TEXT NOT NULL,"
    " image_sha256 TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " failed_step TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL,"
    " front_end TEXT NOT NULL);"
    "CREATE INDEX runs_by_start ON runs(start_utc);",

    // What each run was, why it failed and how the command line ended.
    // Version 1 kept none of it, so it is told from what it did keep: a
    // version text or "Read Fail" as the result was a version read, on either
    // variant; any other run of the gamepad began a download. A version read's
    // result becomes PASS or FAIL, its version moving to version_before.
    // Only the command line has exit codes; each of its result texts has one.
    "ALTER TABLE runs ADD COLUMN kind TEXT NOT NULL DEFAULT 'upgrade';"
    "ALTER TABLE runs ADD COLUMN cause TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN exit_code INTEGER;"
    "UPDATE runs SET kind = CASE"
    " WHEN result = 'Read Fail'"
    "  OR result GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f].[0-9a-f][0-9a-f][0-9a-f][0-9a-f]' THEN 'read-version'"
    " WHEN variant = '0738:2217' THEN 'begin-download'"
    " ELSE 'upgrade' END;"
    "UPDATE runs SET"
    " version_before = CASE result WHEN 'Read Fail' THEN '' ELSE result END,"
    " result = CASE result WHEN 'Read Fail' THEN 'FAIL' ELSE 'PASS' END"
    " WHERE kind = 'read-version';"
    "UPDATE runs SET exit_code = CASE result"
    " WHEN 'PASS' THEN 0 WHEN 'FAIL' THEN 1 WHEN 'ERROR' THEN 2"
    " WHEN 'NO PERMISSION' THEN 3 WHEN 'NO DONGLE' THEN 4 WHEN 'LEFT' THEN 5 END"
    " WHERE front_end = 'cli';",

    // Who ran it where, with which tool, and whether a person stopped it. The
    // run id lets a spooled run be merged more than once and stored once;
    // older runs have none.
    "ALTER TABLE runs ADD COLUMN port TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN tool_version TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN host TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN operator TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN stopped INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE runs ADD COLUMN run_id TEXT;"
    "CREATE UNIQUE INDEX runs_by_run_id ON runs(run_id);",

    // Which image it was: its file, release, signature and key, and package id.
    // Older runs said only its SHA-256.
    "ALTER TABLE runs ADD COLUMN image_file TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN release_version TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN signature TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN key_fingerprint TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN component_id TEXT NOT NULL DEFAULT '';",

    // Where on the line it ran (station, work order, hub socket), and when the
    // factory's server took it: NULL while it waits to be sent. The server keys
    // runs by their id, so every run gets one.
    "ALTER TABLE runs ADD COLUMN station TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN lot TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN slot TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN sent_utc TEXT;"
    "UPDATE runs SET run_id = lower(hex(randomblob(16))) WHERE run_id IS NULL;"
    "CREATE INDEX runs_waiting ON runs(id) WHERE sent_utc IS NULL;",

    // The gamepad's run a dongle's run followed: one unit's two runs, each under its own serial.
    "ALTER TABLE runs ADD COLUMN follows_run_id TEXT NOT NULL DEFAULT '';",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

int ReadUserVersion(sqlite3* db, int& version)
{
    int64_t value = 0;
    const int rc = QueryInteger(db, "PRAGMA user_version", value);
    if (rc == SQLITE_OK)
        version = int(value);
    return rc;
}

std::string NewerSchemaText(int version)
{
    return "database schema " + std::to_string(version) + " is newer than this program's " +
           std::to_string(kSchemaVersion);
}

}  // namespace

bool MigrateSchema(sqlite3* db, std::string& error, const std::function<bool()>& giveUp)
{
    int version = 0;
    int rc = Retrying([&] { return ReadUserVersion(db, version); }, giveUp);
    if (rc == SQLITE_OK && version == kSchemaVersion)
        return true;
    if (rc == SQLITE_OK && version > kSchemaVersion) {
        error = NewerSchemaText(version);
        return false;
    }
    std::string reason = SqliteError(db, "cannot set up the database");
    if (rc == SQLITE_OK) {
        rc = InWriteTransaction(
            db, "cannot set up the database", reason,
            [&] {
                int r = ReadUserVersion(db, version);
                if (r != SQLITE_OK)
                    return r;
                // A newer schema is told apart below, after the transaction.
                std::string newer;
                RunMigrations(
                    std::span(kMigrations), version, newer,
                    [&](const char* sql, std::string&) { return (r = Exec(db, sql)) == SQLITE_OK; },
                    [&](int v, std::string&) {
                        // PRAGMA takes no parameters; the value is our own constant.
                        const std::string set = "PRAGMA user_version = " + std::to_string(v);
                        return (r = Exec(db, set.c_str())) == SQLITE_OK;
                    });
                return r;
            },
            giveUp);
    }
    if (rc != SQLITE_OK) {
        error = reason;
        return false;
    }
    if (version > kSchemaVersion) {
        error = NewerSchemaText(version);
        return false;
    }
    return true;
}

std::string RunColumnList()
{
    std::string list = "run_id";
    for (const RunField& f : RunFields())
        list += ", " + std::string(f.name);
    return list;
}

int BindRun(CStatement& st, const RunRecord& run)
{
    int r = st.Bind(1, run.runId);
    int at = 2;
    for (const RunField& f : RunFields()) {
        if (r != SQLITE_OK)
            break;
        // Numbers go in as numbers, as the columns declare them.
        switch (f.type) {
        case FieldType::Duration: r = st.Bind(at, run.durationMs); break;
        case FieldType::ExitCode: r = run.exitCode ? st.Bind(at, int64_t{*run.exitCode}) : st.BindNull(at); break;
        case FieldType::Stopped: r = st.Bind(at, int64_t{run.stopped ? 1 : 0}); break;
        case FieldType::Text:
        case FieldType::Kind: r = st.Bind(at, *FieldText(f, run)); break;
        }
        ++at;
    }
    return r;
}

bool ReadRun(const CStatement& st, RunRecord& run, std::string& unknownKind)
{
    run.runId = st.Text(0);
    int at = 1;
    for (const RunField& f : RunFields()) {
        const std::optional<std::string> text = st.IsNull(at) ? std::nullopt : std::optional(st.Text(at));
        if (!SetField(f, text, run))
            return unknownKind = text.value_or(""), false;
        ++at;
    }
    return true;
}

}  // namespace history
