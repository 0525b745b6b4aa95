// SPDX-License-Identifier: MIT
#include "history/History.h"

#include <sqlite3.h>

#include <iostream>
#include <thread>
#include <utility>

#include "history/HistoryPlace.h"
#include "history/Timestamps.h"

namespace {

// The schema the code writes; older databases are brought up to it, a newer
// one (from a later release) is left alone.
constexpr int kSchemaVersion = 2;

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
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// SQLite's busy handler covers most waits for another writer; these retries
// cover the few busy results it does not (WAL recovery, a lock taken while
// the journal mode changes), so a record is not dropped under contention.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kAttempts = 20;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

bool IsBusy(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

std::string SqliteError(sqlite3* db, const char* what)
{
    std::string text = std::string(what) + ": " + sqlite3_errmsg(db);
    // The system's reason only where the system failed; otherwise it may be stale.
    switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_PERM:
        if (const int sys = sqlite3_system_errno(db); sys != 0)
            text += " (" + SystemErrorText(sys) + ")";
        break;
    }
    return text;
}

// Runs `attempt` again while it fails only because another process holds the lock.
template <class F>
int Retrying(F attempt)
{
    int rc = SQLITE_BUSY;
    for (int i = 0; i < kAttempts; ++i) {
        rc = attempt();
        if (!IsBusy(rc))
            break;
        std::this_thread::sleep_for(kRetryPause);
    }
    return rc;
}

class CStatement {
public:
    CStatement(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~CStatement() { sqlite3_finalize(m_stmt); }
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;

    bool Ok() const { return m_rc == SQLITE_OK; }
    sqlite3_stmt* get() const { return m_stmt; }
    int Bind(int index, const std::string& text)
    {
        return sqlite3_bind_text(m_stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    int Bind(int index, int64_t value) { return sqlite3_bind_int64(m_stmt, index, value); }
    std::string Text(int column) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return p ? std::string(p, size_t(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

int Exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Undoes a transaction a failed step left open, so the next attempt starts
// clean. The reason is taken first: the rollback would overwrite it.
int EndFailedTransaction(sqlite3* db, int rc, const char* what, std::string& reason)
{
    reason = SqliteError(db, what);
    if (!sqlite3_get_autocommit(db))
        Exec(db, "ROLLBACK");
    return rc;
}

// Runs `work` in one transaction that takes the write lock up front: one that
// started as a reader could find its snapshot stale and fail outright. Each
// failed attempt is rolled back before the next, so nothing is done twice;
// `reason` says why the last one failed.
template <class F>
int InWriteTransaction(sqlite3* db, const char* what, std::string& reason, F work)
{
    return Retrying([&] {
        int r = Exec(db, "BEGIN IMMEDIATE");
        if (r == SQLITE_OK)
            r = work();
        if (r == SQLITE_OK)
            r = Exec(db, "COMMIT");
        return r == SQLITE_OK ? r : EndFailedTransaction(db, r, what, reason);
    });
}

int ReadUserVersion(sqlite3* db, int& version)
{
    CStatement st(db, "PRAGMA user_version");
    if (!st.Ok())
        return sqlite3_errcode(db);
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW)
        return rc;
    version = sqlite3_column_int(st.get(), 0);
    return SQLITE_OK;
}

// Brings the schema up to date. Several processes may open a new database at
// once: the check is repeated under the write lock, so only one creates it.
bool Migrate(sqlite3* db, std::string& error)
{
    int version = 0;
    int rc = Retrying([&] { return ReadUserVersion(db, version); });
    if (rc == SQLITE_OK && version == kSchemaVersion)
        return true;
    if (rc == SQLITE_OK && version > kSchemaVersion) {
        error = "database schema " + std::to_string(version) + " is newer than this program's " +
                std::to_string(kSchemaVersion);
        return false;
    }
    std::string reason = SqliteError(db, "cannot set up the database");
    if (rc == SQLITE_OK) {
        rc = InWriteTransaction(db, "cannot set up the database", reason, [&] {
            int r = ReadUserVersion(db, version);
            for (int v = version; r == SQLITE_OK && v < kSchemaVersion; ++v) {
                r = Exec(db, kMigrations[v]);
                if (r == SQLITE_OK) {
                    // PRAGMA takes no parameters; the value is our own constant.
                    const std::string set = "PRAGMA user_version = " + std::to_string(v + 1);
                    r = Exec(db, set.c_str());
                }
            }
            return r;
        });
    }
    if (rc != SQLITE_OK) {
        error = reason;
        return false;
    }
    if (version > kSchemaVersion) {
        error = "database schema " + std::to_string(version) + " is newer than this program's " +
                std::to_string(kSchemaVersion);
        return false;
    }
    return true;
}

constexpr std::pair<RunKind, const char*> kKindTexts[] = {
    {RunKind::Upgrade, "upgrade"},
    {RunKind::ReadVersion, "read-version"},
    {RunKind::BeginDownload, "begin-download"},
};

}  // namespace

const char* RunKindText(RunKind kind)
{
    for (const auto& [k, text] : kKindTexts)
        if (k == kind)
            return text;
    return "upgrade";
}

std::optional<RunKind> ParseRunKind(std::string_view text)
{
    for (const auto& [kind, t] : kKindTexts)
        if (text == t)
            return kind;
    return std::nullopt;
}

CHistory::CHistory(std::string path) : m_path(std::move(path)) {}

CHistory::~CHistory()
{
    sqlite3_close_v2(m_db);
}

bool CHistory::OpenLocked(std::string& error)
{
    if (m_db)
        return true;
    if (m_path.empty()) {
        error = NO_HISTORY_PLACE;
        return false;
    }
    if (!MakeParentDirectories(m_path, error))
        return false;

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        error = db ? SqliteError(db, "cannot open") : std::string("cannot open: out of memory");
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // WAL lets the history command read while an upgrade writes. A file system
    // without WAL support keeps the old journal, which is still correct.
    int walRc = Retrying([&] { return Exec(db, "PRAGMA journal_mode=WAL"); });
    // WAL needs shared memory mappings, which some file systems (9p, some
    // network mounts) refuse with an I/O error.
    if ((walRc & 0xFF) == SQLITE_IOERR)
        walRc = Retrying([&] { return Exec(db, "PRAGMA journal_mode=DELETE"); });
    if (walRc != SQLITE_OK) {
        error = SqliteError(db, "cannot open");
        sqlite3_close_v2(db);
        return false;
    }
    if (!Migrate(db, error)) {
        sqlite3_close_v2(db);
        return false;
    }
    m_db = db;
    return true;
}

bool CHistory::Append(const RunRecord& run, std::string& error)
{
    if (!history::IsWallClockIso(run.startUtc) || !history::IsWallClockIso(run.endUtc)) {
        error = "run times must look like 2026-12-16T03:14:15.123Z, got \"" + run.startUtc + "\" and \"" + run.endUtc +
                "\"";
        return false;
    }
    std::lock_guard lock(m_mutex);
    if (!OpenLocked(error))
        return false;

    std::string reason;
    const int rc = InWriteTransaction(m_db, "cannot store the run", reason, [&] {
        CStatement st(m_db,
                      "INSERT INTO runs(start_utc, end_utc, node, serial, variant,"
                      " version_before, version_after, image_sha256, result, failed_step,"
                      " duration_ms, front_end, kind, cause, exit_code)"
                      " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        int r = st.Ok() ? SQLITE_OK : sqlite3_errcode(m_db);
        int i = 0;
        for (const std::string* field :
             {&run.startUtc, &run.endUtc, &run.node, &run.serial, &run.variant, &run.versionBefore, &run.versionAfter,
              &run.imageSha256, &run.result, &run.failedStep}) {
            if (r == SQLITE_OK)
                r = st.Bind(++i, *field);
        }
        if (r == SQLITE_OK)
            r = st.Bind(11, run.durationMs);
        if (r == SQLITE_OK)
            r = st.Bind(12, run.frontEnd);
        if (r == SQLITE_OK)
            r = st.Bind(13, std::string(RunKindText(run.kind)));
        if (r == SQLITE_OK)
            r = st.Bind(14, run.cause);
        if (r == SQLITE_OK)
            r = run.exitCode ? st.Bind(15, int64_t{*run.exitCode}) : sqlite3_bind_null(st.get(), 15);
        if (r == SQLITE_OK) {
            r = sqlite3_step(st.get());
            if (r == SQLITE_DONE)
                r = SQLITE_OK;
        }
        return r;
    });
    if (rc != SQLITE_OK) {
        error = reason;
        return false;
    }
    return true;
}

std::optional<std::vector<RunRecord>> CHistory::Query(const std::optional<std::string>& since, std::string& error)
{
    std::string from;
    if (since) {
        const auto t = history::ParseIsoTime(*since);
        if (!t) {
            error = "not a date or time: \"" + *since + "\" (use YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS[.mmm][Z])";
            return std::nullopt;
        }
        // Stored times are all in this one fixed-width form, so text order is time order.
        from = WallClockIso(*t);
    }

    std::lock_guard lock(m_mutex);
    if (!OpenLocked(error))
        return std::nullopt;

    std::vector<RunRecord> runs;
    std::optional<std::string> unknownKind;
    const int rc = Retrying([&] {
        runs.clear();
        CStatement st(m_db,
                      "SELECT start_utc, end_utc, node, serial, variant, version_before,"
                      " version_after, image_sha256, result, failed_step, duration_ms, front_end,"
                      " kind, cause, exit_code"
                      " FROM runs WHERE ?1 IS NULL OR start_utc >= ?1 ORDER BY start_utc, id");
        if (!st.Ok())
            return sqlite3_errcode(m_db);
        int r = since ? st.Bind(1, from) : sqlite3_bind_null(st.get(), 1);
        if (r != SQLITE_OK)
            return r;
        while ((r = sqlite3_step(st.get())) == SQLITE_ROW) {
            RunRecord& run = runs.emplace_back();
            int c = 0;
            for (std::string* field :
                 {&run.startUtc, &run.endUtc, &run.node, &run.serial, &run.variant, &run.versionBefore,
                  &run.versionAfter, &run.imageSha256, &run.result, &run.failedStep})
                *field = st.Text(c++);
            run.durationMs = sqlite3_column_int64(st.get(), 10);
            run.frontEnd = st.Text(11);
            const auto kind = ParseRunKind(st.Text(12));
            if (!kind) {
                unknownKind = st.Text(12);
                return SQLITE_OK;
            }
            run.kind = *kind;
            run.cause = st.Text(13);
            if (sqlite3_column_type(st.get(), 14) != SQLITE_NULL)
                run.exitCode = sqlite3_column_int(st.get(), 14);
        }
        return r == SQLITE_DONE ? SQLITE_OK : r;
    });
    if (rc != SQLITE_OK) {
        error = SqliteError(m_db, "cannot read the history");
        return std::nullopt;
    }
    // Only a hand-edited file gets here: a later release's kinds come with a newer schema.
    if (unknownKind) {
        error = "cannot read the history: a run of unknown kind \"" + *unknownKind + "\"";
        return std::nullopt;
    }
    return runs;
}

CHistoryRecorder::CHistoryRecorder(std::string path) : CHistoryRecorder(std::move(path), std::cerr) {}

CHistoryRecorder::CHistoryRecorder(std::string path, std::ostream& warnings)
    : m_history(std::move(path)), m_warnings(warnings)
{
}

bool CHistoryRecorder::Record(const RunRecord& run) noexcept
{
    try {
        std::string error;
        if (m_history.Append(run, error))
            return true;
        std::lock_guard lock(m_mutex);
        if (m_warned)
            return false;
        m_warned = true;
        // One line, whatever the error text holds.
        for (char& c : error)
            if (c == '\n' || c == '\r')
                c = ' ';
        const std::string& path = m_history.Path().empty() ? "(no path)" : m_history.Path();
        m_warnings << "q7-upgrade: run history not saved to " << path << ": " << error << '\n' << std::flush;
    } catch (...) {
        // A full disk or a closed stream must not end the upgrade that is being recorded.
    }
    return false;
}
