// SPDX-License-Identifier: MIT
#include "history/History.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <thread>
#include <utility>

#include "history/HistoryPlace.h"
#include "history/Migrations.h"
#include "history/RecordJson.h"
#include "history/Timestamps.h"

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

// SQLite's busy handler covers most waits for another writer; the retries
// cover the few busy results it does not (WAL recovery, a lock taken while
// the journal mode changes). Both end at the call's one deadline.
constexpr auto kRetryPause = std::chrono::milliseconds(10);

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

// Runs `attempt` again while it fails only because another process holds the
// lock, until `giveUp` says the call's time is over.
template <class F, class G>
int Retrying(F attempt, G giveUp)
{
    for (;;) {
        const int rc = attempt();
        if (!IsBusy(rc) || giveUp())
            return rc;
        std::this_thread::sleep_for(kRetryPause);
    }
}

std::filesystem::path FsPath(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// SQLite's name for a database that is no file, and has no place for a spool.
constexpr char kInMemory[] = ":memory:";

// The suffixes of the files beside the database that are ours too.
constexpr const char* kOwnSuffixes[] =
    {"", "-wal", "-shm", "-journal", "-spool.jsonl", "-spool-quarantine.jsonl", "-spool.reserve"};

// Room kept for the spool, so that a disk filled up (the database's attempt
// may take its last bytes for a -shm and a -wal) still takes the run: released
// when a spool line fits nowhere else, made again once there is room.
constexpr size_t kSpoolReserveBytes = 64 * 1024;

// The room left in the folder that holds `path`, or nothing when it cannot be told.
// An empty path never reaches std::filesystem::space: on Windows libstdc++ makes
// it absolute with the throwing overload, even in the error_code form.
std::optional<std::uintmax_t> RoomBeside(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    auto folder = FsPath(path).parent_path();
    if (folder.empty())
        folder = ".";
    std::error_code ec;
    try {
        const auto space = std::filesystem::space(folder, ec);
        if (ec)
            return std::nullopt;
        return space.available;
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

// Less room left beside the database than the spool keeps for itself.
bool NearlyFull(const std::string& path)
{
    const auto room = RoomBeside(path);
    return room && *room < 2 * kSpoolReserveBytes;
}

// Why the history must not touch its folder or one of its files (a link
// planted there, a device, another user's file); empty when all is well.
// SQLite would follow a link at the database or a journal and write through it.
std::string RefusedFiles(const std::string& path, bool folderOnly = false)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (const std::string why = RefusedPathText(folder, true); !why.empty())
            return "refusing to use the folder " + folder + ": " + why;
    }
    for (const char* suffix : kOwnSuffixes) {
        if (folderOnly)
            break;
        const std::string file = path + suffix;
        if (const std::string why = RefusedPathText(file, false); !why.empty())
            return "refusing to use " + file + ": " + why + "; move it aside";
    }
    return {};
}

// Every SQLite database starts with these 16 bytes; a new one is empty.
bool IsDatabaseOrEmpty(const std::string& path)
{
    static constexpr char kMagic[] = "SQLite format 3";  // and its terminating zero
    std::ifstream in(FsPath(path), std::ios::binary);
    char head[sizeof kMagic] = {};
    if (!in || !in.read(head, sizeof head))
        return in.gcount() == 0;  // no file yet, or an empty one; a short one is no database
    return std::equal(head, head + sizeof head, kMagic);
}

}  // namespace

std::string NewRunId()
{
    std::random_device random;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", unsigned(random()));
        id += part;
    }
    return id;
}

namespace {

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
template <class F, class G>
int InWriteTransaction(sqlite3* db, const char* what, std::string& reason, F work, G giveUp)
{
    return Retrying(
        [&] {
            int r = Exec(db, "BEGIN IMMEDIATE");
            if (r == SQLITE_OK)
                r = work();
            if (r == SQLITE_OK)
                r = Exec(db, "COMMIT");
            return r == SQLITE_OK ? r : EndFailedTransaction(db, r, what, reason);
        },
        giveUp);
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
template <class G>
bool Migrate(sqlite3* db, std::string& error, G giveUp)
{
    int version = 0;
    int rc = Retrying([&] { return ReadUserVersion(db, version); }, giveUp);
    if (rc == SQLITE_OK && version == kSchemaVersion)
        return true;
    if (rc == SQLITE_OK && version > kSchemaVersion) {
        error = "database schema " + std::to_string(version) + " is newer than this program's " +
                std::to_string(kSchemaVersion);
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
                history::RunMigrations(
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

bool IsUnfinished(const RunRecord& run)
{
    return run.result == UNFINISHED_RESULT;
}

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

CHistory::CHistory(std::string path, std::chrono::milliseconds waitLimit)
    : m_path(std::move(path)), m_waitLimit(waitLimit)
{
}

CHistory::~CHistory()
{
    sqlite3_close_v2(m_db.load());
}

std::string CHistory::SpoolPath() const
{
    return m_path + "-spool.jsonl";
}

bool CHistory::GiveUp() const
{
    return m_cancelled.load() || std::chrono::steady_clock::now() >= m_until;
}

int CHistory::OnBusy(void* self, int)
{
    const auto* h = static_cast<const CHistory*>(self);
    ++h->m_lockWaits;
    if (h->GiveUp())
        return 0;
    // Short sleeps, so that a Cancel() or the deadline ends the wait soon.
    const auto left = h->m_until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kRetryPause));
    return 1;
}

int CHistory::OnProgress(void* self)
{
    return static_cast<const CHistory*>(self)->m_cancelled.load() ? 1 : 0;
}

void CHistory::Cancel() noexcept
{
    m_cancelled = true;
    if (sqlite3* db = m_db.load())
        sqlite3_interrupt(db);
}

std::string CHistory::JournalAdvice() const
{
    std::vector<std::string> found;
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ec;
        if (std::filesystem::exists(FsPath(m_path + suffix), ec))
            found.push_back(m_path + suffix);
    }
    if (found.empty())
        return {};
    const bool both = found.size() == 2;
    return "; " + found[0] + (both ? " and " + found[1] + " were left as they were" : " was left as it was") +
           ": move the database aside together with " + (both ? "them" : "it") +
           " (a new history then starts), or restore them together from a backup";
}

std::string CHistory::WithSystemReason(sqlite3* db, const std::string& error) const
{
    const int code = sqlite3_errcode(db) & 0xff;
    if (code != SQLITE_CANTOPEN && code != SQLITE_READONLY && code != SQLITE_PERM && code != SQLITE_IOERR)
        return error;
    // SQLite's errno can be that of a later call (a stat that found no
    // journal, after the journal could not be made): the system is asked once
    // more, for the database and for a new file beside it, as the journal is.
    std::string why = OpenFailureText(m_path);
    if (why.empty())
        why = OpenFailureText(m_path + "-probe-" + NewRunId());
    if (why.empty())
        return error;
    const size_t cut = error.find(" (");
    return (cut == std::string::npos ? error : error.substr(0, cut)) + " (" + why + ")";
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
    if (m_path != kInMemory) {
        if (std::string refused = RefusedFiles(m_path); !refused.empty()) {
            error = std::move(refused);
            return false;
        }
    }
    const auto giveUp = [this] { return GiveUp(); };
    // SQLite would reset a -shm and a -wal beside a file that is no database
    // at all, and they may be all that is left of its runs: no SQLite then.
    if (!IsDatabaseOrEmpty(m_path)) {
        error = "cannot open: file is not a database" + JournalAdvice();
        return false;
    }

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(m_path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        error = db ? SqliteError(db, "cannot open") : std::string("cannot open: out of memory");
        if (db)
            error = WithSystemReason(db, error);
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_handler(db, OnBusy, this);
    sqlite3_progress_handler(db, 100, OnProgress, this);
    // SQLite opens lazily: the first statement finds what the file system refuses.
    std::string reason;
    // WAL lets the history command read while an upgrade writes. A file system
    // without WAL support keeps the old journal, which is still correct.
    int walRc = Retrying([&] { return Exec(db, "PRAGMA journal_mode=WAL"); }, giveUp);
    // WAL needs shared memory mappings, which some file systems (9p, some
    // network mounts) refuse with an I/O error.
    if ((walRc & 0xFF) == SQLITE_IOERR)
        walRc = Retrying([&] { return Exec(db, "PRAGMA journal_mode=DELETE"); }, giveUp);
    bool ok = walRc == SQLITE_OK;
    if (!ok)
        error = SqliteError(db, "cannot open");
    else
        ok = Migrate(db, error, giveUp);
    if (!ok) {
        const int code = sqlite3_errcode(db) & 0xff;
        error = WithSystemReason(db, error);
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
            std::error_code ec;
            if (std::filesystem::exists(FsPath(m_path + "-wal"), ec) ||
                std::filesystem::exists(FsPath(m_path + "-shm"), ec))
                error +=
                    "; its -wal and -shm files were left as they are: move the database and them aside "
                    "together (a new history then starts), or restore all three from a backup";
        }
        sqlite3_close_v2(db);
        return false;
    }
    m_db = db;
    // Made while it can be: a directory that later turns read-only still
    // takes lines in a spool that is there.
    std::string ignored;
    if (m_path != kInMemory) {
        CSpoolFile::Open(SpoolPath(), true, 0, ignored);
        KeepSpoolReserve();
    }
    return true;
}

std::string CHistory::ReservePath() const
{
    return m_path + "-spool.reserve";
}

void CHistory::KeepSpoolReserve() const
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(FsPath(ReservePath()), ec);
    if (!ec && size >= kSpoolReserveBytes)
        return;
    // Only with room to spare: on a disk that is nearly full it would take what other writers need.
    const auto room = RoomBeside(m_path);
    if (!room || *room < 4 * kSpoolReserveBytes)
        return;
    std::string ignored;
    const auto reserve = CSpoolFile::Open(ReservePath(), true, 0, ignored);
    if (reserve && reserve->Locked() && !reserve->Replace(std::string(kSpoolReserveBytes, '\n'), ignored))
        std::filesystem::remove(FsPath(ReservePath()), ec);  // no room for it now: made at a later write
}

bool CHistory::ReleaseSpoolReserve() const
{
    // A piece at a time, enough for a spool line: what is given up is only what the spool needs now.
    constexpr uintmax_t kPiece = 8 * 1024;
    std::error_code ec;
    const auto size = std::filesystem::file_size(FsPath(ReservePath()), ec);
    if (ec || size == 0)
        return false;
    std::filesystem::resize_file(FsPath(ReservePath()), size > kPiece ? size - kPiece : 0, ec);
    return !ec;
}

namespace {

// A record's columns, in one order for every statement that names them.
enum class ColumnType { Text, Integer, Kind, ExitCode, Flag, RunId };
struct Column {
    const char* name;
    ColumnType type;
    std::string RunRecord::*text = nullptr;
};
constexpr Column kColumns[] = {
    {"start_utc", ColumnType::Text, &RunRecord::startUtc},
    {"end_utc", ColumnType::Text, &RunRecord::endUtc},
    {"node", ColumnType::Text, &RunRecord::node},
    {"serial", ColumnType::Text, &RunRecord::serial},
    {"variant", ColumnType::Text, &RunRecord::variant},
    {"version_before", ColumnType::Text, &RunRecord::versionBefore},
    {"version_after", ColumnType::Text, &RunRecord::versionAfter},
    {"image_sha256", ColumnType::Text, &RunRecord::imageSha256},
    {"result", ColumnType::Text, &RunRecord::result},
    {"failed_step", ColumnType::Text, &RunRecord::failedStep},
    {"duration_ms", ColumnType::Integer},
    {"front_end", ColumnType::Text, &RunRecord::frontEnd},
    {"kind", ColumnType::Kind},
    {"cause", ColumnType::Text, &RunRecord::cause},
    {"exit_code", ColumnType::ExitCode},
    {"port", ColumnType::Text, &RunRecord::port},
    {"tool_version", ColumnType::Text, &RunRecord::toolVersion},
    {"host", ColumnType::Text, &RunRecord::host},
    {"operator", ColumnType::Text, &RunRecord::operatorName},
    {"stopped", ColumnType::Flag},
    {"run_id", ColumnType::RunId},
    {"image_file", ColumnType::Text, &RunRecord::imageFile},
    {"release_version", ColumnType::Text, &RunRecord::releaseVersion},
    {"signature", ColumnType::Text, &RunRecord::signature},
    {"key_fingerprint", ColumnType::Text, &RunRecord::keyFingerprint},
    {"component_id", ColumnType::Text, &RunRecord::componentId},
    {"station", ColumnType::Text, &RunRecord::station},
    {"lot", ColumnType::Text, &RunRecord::lot},
    {"slot", ColumnType::Text, &RunRecord::slot},
    {"follows_run_id", ColumnType::Text, &RunRecord::followsRunId},
};

// "a, b, c": the columns as a statement lists them.
std::string ColumnList()
{
    std::string list;
    for (const Column& c : kColumns)
        list += (list.empty() ? "" : ", ") + std::string(c.name);
    return list;
}

int BindColumns(CStatement& st, const RunRecord& run)
{
    int r = SQLITE_OK;
    for (int i = 0; i < int(std::size(kColumns)) && r == SQLITE_OK; ++i) {
        const Column& c = kColumns[i];
        switch (c.type) {
        case ColumnType::Text: r = st.Bind(i + 1, run.*c.text); break;
        case ColumnType::Integer: r = st.Bind(i + 1, run.durationMs); break;
        case ColumnType::Kind: r = st.Bind(i + 1, std::string(RunKindText(run.kind))); break;
        case ColumnType::ExitCode:
            r = run.exitCode ? st.Bind(i + 1, int64_t{*run.exitCode}) : sqlite3_bind_null(st.get(), i + 1);
            break;
        case ColumnType::Flag: r = st.Bind(i + 1, int64_t{run.stopped ? 1 : 0}); break;
        case ColumnType::RunId: r = st.Bind(i + 1, run.runId); break;
        }
    }
    return r;
}

// One row read with ColumnList()'s columns, from `first` on; false for a kind this program does not know
// (only a hand-edited file has one: a later release's kinds come with a newer schema), named in `unknownKind`.
bool ReadColumns(const CStatement& st, int first, RunRecord& run, std::string& unknownKind)
{
    for (int i = 0; i < int(std::size(kColumns)); ++i) {
        const Column& c = kColumns[i];
        const int at = first + i;
        switch (c.type) {
        case ColumnType::Text: run.*c.text = st.Text(at); break;
        case ColumnType::Integer: run.durationMs = sqlite3_column_int64(st.get(), at); break;
        case ColumnType::Kind:
            if (const auto kind = ParseRunKind(st.Text(at)))
                run.kind = *kind;
            else
                return unknownKind = st.Text(at), false;
            break;
        case ColumnType::ExitCode:
            if (sqlite3_column_type(st.get(), at) != SQLITE_NULL)
                run.exitCode = sqlite3_column_int(st.get(), at);
            break;
        case ColumnType::Flag: run.stopped = sqlite3_column_int(st.get(), at) != 0; break;
        case ColumnType::RunId: run.runId = st.Text(at); break;
        }
    }
    return true;
}

int InsertRun(sqlite3* db, RunRecord run, const std::string& runId)
{
    // A run id already stored is a spooled run merged before: once is enough. Only a record
    // written before its run ended gives way, to that run's own, which then waits to be sent.
    static const std::string kInsert = [] {
        std::string sql = "INSERT INTO runs(" + ColumnList() + ") VALUES(";
        for (size_t i = 0; i < std::size(kColumns); ++i)
            sql += i ? ",?" : "?";
        return sql + ") ON CONFLICT(run_id) ";
    }();
    static const std::string kReplaceUnfinished = [] {
        std::string sql = "DO UPDATE SET sent_utc = NULL";
        for (const Column& c : kColumns)
            if (c.type != ColumnType::RunId)
                sql += ", " + std::string(c.name) + " = excluded." + c.name;
        return sql + " WHERE runs.result = '" + UNFINISHED_RESULT + "'";
    }();
    run.runId = runId;
    CStatement st(db, (kInsert + (IsUnfinished(run) ? "DO NOTHING" : kReplaceUnfinished)).c_str());
    int r = st.Ok() ? BindColumns(st, run) : sqlite3_errcode(db);
    if (r == SQLITE_OK) {
        r = sqlite3_step(st.get());
        if (r == SQLITE_DONE)
            r = SQLITE_OK;
    }
    return r;
}

bool HasWallClockTimes(const RunRecord& run, std::string& error)
{
    if (history::IsWallClockIso(run.startUtc) && history::IsWallClockIso(run.endUtc))
        return true;
    error =
        "run times must look like 2026-12-16T03:14:15.123Z, got \"" + run.startUtc + "\" and \"" + run.endUtc + "\"";
    return false;
}

struct SpooledRun {
    std::string id;
    RunRecord run;
};

// One spool line as a run, or none when it cannot be read.
std::optional<SpooledRun> ParseSpoolLine(const std::string& line)
{
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("run_id") || !j["run_id"].is_string())
        return std::nullopt;
    auto run = RecordFromJson(j);
    std::string ignored;
    if (!run || !HasWallClockTimes(*run, ignored))
        return std::nullopt;
    return SpooledRun{j["run_id"].get<std::string>(), std::move(*run)};
}

// Calls `each(line, complete)` for every line; `complete` is false for a last line without its newline.
template <class F>
void ForEachLine(const std::string& text, F each)
{
    for (size_t start = 0; start < text.size();) {
        const size_t nl = text.find('\n', start);
        const bool complete = nl != std::string::npos;
        each(text.substr(start, (complete ? nl : text.size()) - start), complete);
        start = complete ? nl + 1 : text.size();
    }
}

struct SpoolContents {
    std::vector<SpooledRun> runs;  // each run id once
    size_t unreadable = 0;         // whole lines that are no run
};

// The spool's readable lines. A whole line that cannot be read (torn by a
// crash or a full disk) goes to the quarantine at the next merge.
SpoolContents ParseSpool(const std::string& text)
{
    SpoolContents out;
    ForEachLine(text, [&](const std::string& line, bool complete) {
        auto s = ParseSpoolLine(line);
        if (!s) {
            out.unreadable += complete && !line.empty();
            return;
        }
        // A run spooled twice (by its worker and by its station) is one run; its own record
        // takes the place of the one written before it ended.
        const auto same =
            std::find_if(out.runs.begin(), out.runs.end(), [&](const SpooledRun& r) { return r.id == s->id; });
        if (same == out.runs.end())
            out.runs.push_back(std::move(*s));
        else if (IsUnfinished(same->run) && !IsUnfinished(s->run))
            *same = std::move(*s);
    });
    return out;
}

struct SpoolSplit {
    std::string kept;        // still to be merged, or still being written
    std::string unreadable;  // for the quarantine
};

// Run id -> whether the run's own record went in (false: only the one written before it ended).
using MergedRuns = std::map<std::string, bool>;

// The spool without the lines of runs now in the database, and apart from it the whole lines nobody can read.
// A run's own record spooled after the merge read the spool stays: only its early record went in.
SpoolSplit WithoutMerged(const std::string& text, const MergedRuns& merged)
{
    SpoolSplit out;
    ForEachLine(text, [&](const std::string& line, bool complete) {
        if (line.empty())
            return;
        const auto s = ParseSpoolLine(line);
        if (const auto m = s ? merged.find(s->id) : merged.end();
            m != merged.end() && (m->second || IsUnfinished(s->run)))
            return;
        (s || !complete ? out.kept : out.unreadable) += line + "\n";
    });
    return out;
}

// The spool's runs, or none when it cannot be read.
SpoolContents ReadSpool(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::file_size(FsPath(path), ec) == 0 || ec)
        return {};
    std::string text, ignored;
    const auto spool = CSpoolFile::Open(path, false, 0, ignored);
    if (!spool || !spool->ReadAll(text, ignored))
        return {};
    return ParseSpool(text);
}

// The stored result of the run of this id (stored, then spooled again by another process); none when not stored.
std::optional<std::string> StoredResult(sqlite3* db, const std::string& runId)
{
    CStatement st(db, "SELECT result FROM runs WHERE run_id = ?1");
    if (st.Ok() && st.Bind(1, runId) == SQLITE_OK && sqlite3_step(st.get()) == SQLITE_ROW)
        return st.Text(0);
    return std::nullopt;
}

bool SameText(const std::string& a, const std::string& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The query's WHERE clause, for runs that are not in the database yet.
bool Matches(const RunRecord& r, const HistoryFilter& f, const std::optional<std::string>& since,
             const std::optional<std::string>& until)
{
    return (!since || r.startUtc >= *since) && (!until || r.startUtc < *until) &&
           (!f.result || SameText(r.result, *f.result)) && (!f.serial || r.serial == *f.serial) &&
           (!f.port || r.port == *f.port) && (!f.operatorName || SameText(r.operatorName, *f.operatorName)) &&
           (!f.lot || SameText(r.lot, *f.lot)) && (!f.image || MatchesImage(r, ImageMatchOf(*f.image)));
}

// The newest `last` of runs ordered by start time.
void KeepLast(std::vector<RunRecord>& runs, const std::optional<int64_t>& last)
{
    if (last && *last >= 0 && runs.size() > static_cast<uint64_t>(*last))
        runs.erase(runs.begin(), runs.end() - static_cast<ptrdiff_t>(*last));
}

int MillisLeft(std::chrono::steady_clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(0, left.count()));
}

}  // namespace

bool CHistory::StoreLocked(const RunRecord* run, std::string& error)
{
    if (m_cancelled) {
        error = "the run was stopped before its record was written";
        return false;
    }
    if (!OpenLocked(error))
        return false;
    sqlite3* db = m_db.load();

    // Spooled runs go in with this one, in the same transaction.
    const std::string spoolPath = SpoolPath();
    const SpoolContents contents = ReadSpool(spoolPath);
    const std::vector<SpooledRun>& spooled = contents.runs;
    if (!run && spooled.empty() && contents.unreadable == 0)
        return true;

    if (run || !spooled.empty()) {
        std::string reason;
        const int rc = InWriteTransaction(
            db, "cannot store the run", reason,
            [&] {
                int r = run ? InsertRun(db, *run, run->runId.empty() ? NewRunId() : run->runId) : SQLITE_OK;
                for (const SpooledRun& s : spooled)
                    if (r == SQLITE_OK)
                        r = InsertRun(db, s.run, s.id);
                return r;
            },
            [this] { return GiveUp(); });
        if (rc != SQLITE_OK) {
            if ((rc & 0xff) == SQLITE_INTERRUPT || m_cancelled)
                error = "the run was stopped before its record was written";
            else if (IsBusy(rc))
                error = reason + " (another program held it for longer than " + std::to_string(m_waitLimit.count()) +
                        " ms)";
            else
                error = reason;
            return false;
        }
    }

    // Only now, with the runs committed, do their lines go; lines added meanwhile stay.
    MergedRuns merged;
    for (const SpooledRun& s : spooled)
        merged[s.id] = !IsUnfinished(s.run);
    std::string text, ignored;
    if (const auto spool = CSpoolFile::Open(spoolPath, false, MillisLeft(m_until), ignored);
        spool && spool->Locked() && spool->ReadAll(text, ignored)) {
        SpoolSplit split = WithoutMerged(text, merged);
        if (!split.unreadable.empty()) {
            // Out of the way, where a person can still see them, instead of read again at every write.
            std::string why;
            const auto quarantine = CSpoolFile::Open(QuarantinePath(), true, 0, why);
            if (quarantine && quarantine->Append(split.unreadable, why)) {
                const size_t lines = size_t(std::count(split.unreadable.begin(), split.unreadable.end(), '\n'));
                std::lock_guard lock(m_noticeMutex);
                m_notice =
                    std::to_string(lines) + " unreadable line(s) of " + spoolPath + " moved to " + QuarantinePath();
            } else {
                split.kept = split.unreadable + split.kept;
            }
        }
        spool->Replace(split.kept, ignored);
    }
    return true;
}

std::string CHistory::QuarantinePath() const
{
    return m_path + "-spool-quarantine.jsonl";
}

std::string CHistory::TakeNotice()
{
    std::lock_guard lock(m_noticeMutex);
    return std::exchange(m_notice, std::string());
}

bool CHistory::Prepare(std::chrono::milliseconds limit, std::string& error)
{
    std::lock_guard lock(m_mutex);
    m_until = std::chrono::steady_clock::now() + std::min(m_waitLimit, limit);
    return OpenLocked(error);
}

bool CHistory::Append(const RunRecord& run, std::string& error)
{
    if (!HasWallClockTimes(run, error))
        return false;
    std::lock_guard lock(m_mutex);
    m_until = std::chrono::steady_clock::now() + m_waitLimit;
    if (!StoreLocked(&run, error))
        return false;
    // A reserve given to the spool on a full disk comes back once there is room again.
    if (m_path != kInMemory)
        KeepSpoolReserve();
    return true;
}

bool CHistory::Spool(const RunRecord& run, std::string& error)
{
    if (!HasWallClockTimes(run, error))
        return false;
    // Another process holds the spool's lock only for a moment.
    constexpr int kSpoolLockWaitMs = 200;
    if (m_path == kInMemory) {
        error = "an in-memory history has no spool";
        return false;
    }
    const std::string path = SpoolPath();
    if (!MakeParentDirectories(path, error))
        return false;
    // The spool's own file is checked as it is opened; a link at the database must not lose the run.
    if (std::string refused = RefusedFiles(m_path, true); !refused.empty()) {
        error = "cannot write " + path + ": " + refused;
        return false;
    }
    nlohmann::json j = RecordToJson(run);
    j["run_id"] = run.runId.empty() ? NewRunId() : run.runId;
    const std::string line = JsonLine(j) + "\n";
    std::string why;
    auto spool = CSpoolFile::Open(path, true, kSpoolLockWaitMs, why);
    bool written = spool && spool->Append(line, why);
    // A full disk: the room kept for this moment takes the line. A failed append has taken back what it wrote.
    // A record written before its run ended leaves that room to the runs' own.
    if (!written && !IsUnfinished(run) && ReleaseSpoolReserve()) {
        if (!spool)
            spool = CSpoolFile::Open(path, true, kSpoolLockWaitMs, why);
        written = spool && spool->Append(line, why);
    }
    if (!written) {
        error = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}

ImageMatch ImageMatchOf(std::string_view text)
{
    ImageMatch m;
    m.release = std::string(text);
    // The stored name has no folder; a path as typed for `upgrade --image` still finds it.
    const size_t slash = text.find_last_of("/\\");
    m.file = std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
    constexpr size_t kShortestPrefix = 8;
    if (text.size() >= kShortestPrefix && text.size() <= 64 &&
        std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        std::string lower(text);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        m.hashPrefix = std::move(lower);
    }
    return m;
}

bool MatchesImage(const RunRecord& run, const ImageMatch& image)
{
    if ((!image.file.empty() && run.imageFile == image.file) ||
        (!image.release.empty() && run.releaseVersion == image.release))
        return true;
    if (!image.hashPrefix)
        return false;
    std::string hash = run.imageSha256;
    for (char& c : hash)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hash.starts_with(*image.hashPrefix);
}

std::optional<std::array<std::optional<std::string>, 2>> FilterTimesUtc(const HistoryFilter& filter, std::string& error)
{
    std::array<std::optional<std::string>, 2> times;
    const std::optional<std::string>* given[2] = {&filter.since, &filter.until};
    for (int i = 0; i < 2; ++i) {
        if (!*given[i])
            continue;
        const auto t = i == 0 ? history::ParseUserTime(**given[i]) : history::ParseUserTimeEnd(**given[i]);
        if (!t) {
            error = "not a date or time: \"" + **given[i] +
                    "\" (use YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS] in local time, or add a zone: Z, +01:00)";
            return std::nullopt;
        }
        times[i] = WallClockIso(*t);
    }
    return times;
}

std::optional<std::vector<RunRecord>> CHistory::Query(const std::optional<std::string>& since, std::string& error)
{
    HistoryFilter filter;
    filter.since = since;
    return Query(filter, error);
}

std::optional<std::vector<RunRecord>> CHistory::Query(const HistoryFilter& filter, std::string& error)
{
    // Stored times are all in this one fixed-width form, so text order is time order.
    const auto utc = FilterTimesUtc(filter, error);
    if (!utc)
        return std::nullopt;
    const auto& times = *utc;

    std::lock_guard lock(m_mutex);
    // Spooled runs go in first. While another program holds the lock they
    // cannot, and are shown from the spool.
    constexpr auto kMergeWait = std::chrono::seconds(2);
    m_until = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(m_waitLimit, kMergeWait);
    std::string ignored;
    std::vector<SpooledRun> unmerged;
    if (!StoreLocked(nullptr, ignored)) {
        if (!m_db) {
            error = ignored;
            return std::nullopt;
        }
        unmerged = ReadSpool(SpoolPath()).runs;
    }
    m_until = std::chrono::steady_clock::now() + m_waitLimit;
    sqlite3* db = m_db.load();

    const std::optional<ImageMatch> image = filter.image ? std::optional(ImageMatchOf(*filter.image)) : std::nullopt;
    std::vector<RunRecord> runs;
    std::optional<std::string> unknownKind;
    const int rc = Retrying(
        [&] {
            runs.clear();
            // The newest ?11 (all when negative), then back to oldest first. NOCASE folds A-Z alone, as SameText.
            static const std::string kSelect =
                "SELECT * FROM (SELECT " + ColumnList() +
                ", id AS arrival FROM runs WHERE (?1 IS NULL OR start_utc >= ?1) AND (?2 IS NULL OR start_utc < ?2)"
                " AND (?3 IS NULL OR result = ?3 COLLATE NOCASE) AND (?4 IS NULL OR serial = ?4)"
                " AND (?5 IS NULL OR port = ?5)"
                " AND (?6 IS NULL OR operator = ?6 COLLATE NOCASE) AND (?7 IS NULL OR lot = ?7 COLLATE NOCASE)"
                " AND (?8 IS NULL OR (?8 <> '' AND release_version = ?8) OR (?9 <> '' AND image_file = ?9)"
                " OR (?10 IS NOT NULL AND substr(lower(image_sha256), 1, length(?10)) = ?10))"
                " ORDER BY start_utc DESC, id DESC LIMIT ?11) ORDER BY start_utc, arrival";
            CStatement st(db, kSelect.c_str());
            if (!st.Ok())
                return sqlite3_errcode(db);
            int r = SQLITE_OK;
            const std::optional<std::string> imageFile = image ? std::optional(image->file) : std::nullopt;
            const std::optional<std::string> imageHash = image ? image->hashPrefix : std::nullopt;
            const std::optional<std::string>* binds[] = {&times[0],      &times[1],     &filter.result,
                                                         &filter.serial, &filter.port,  &filter.operatorName,
                                                         &filter.lot,    &filter.image, &imageFile,
                                                         &imageHash};
            for (int i = 0; i < int(std::size(binds)) && r == SQLITE_OK; ++i)
                r = *binds[i] ? st.Bind(i + 1, **binds[i]) : sqlite3_bind_null(st.get(), i + 1);
            if (r == SQLITE_OK)
                r = st.Bind(int(std::size(binds)) + 1, filter.last.value_or(-1));
            if (r != SQLITE_OK)
                return r;
            while ((r = sqlite3_step(st.get())) == SQLITE_ROW) {
                RunRecord& run = runs.emplace_back();
                if (!ReadColumns(st, 0, run, unknownKind.emplace()))
                    return SQLITE_OK;
                unknownKind.reset();
            }
            return r == SQLITE_DONE ? SQLITE_OK : r;
        },
        [this] { return GiveUp(); });
    if (rc != SQLITE_OK) {
        error = SqliteError(db, "cannot read the history");
        return std::nullopt;
    }
    // Only a hand-edited file gets here: a later release's kinds come with a newer schema.
    if (unknownKind) {
        error = "cannot read the history: a run of unknown kind \"" + *unknownKind + "\"";
        return std::nullopt;
    }
    if (!unmerged.empty()) {
        for (SpooledRun& s : unmerged) {
            const std::optional<std::string> stored = StoredResult(db, s.id);
            if (stored && (*stored != UNFINISHED_RESULT || IsUnfinished(s.run)))
                continue;
            if (stored) {
                // The run's own record, not merged yet, in the place of the one written before it ended.
                std::erase_if(runs, [&](const RunRecord& r) { return r.runId == s.id; });
            }
            if (Matches(s.run, filter, times[0], times[1]))
                runs.push_back(std::move(s.run));
        }
        std::stable_sort(runs.begin(), runs.end(),
                         [](const RunRecord& a, const RunRecord& b) { return a.startUtc < b.startUtc; });
        KeepLast(runs, filter.last);
    }
    return runs;
}

std::optional<std::vector<RunRecord>> CHistory::Waiting(size_t limit, std::string& error)
{
    std::lock_guard lock(m_mutex);
    m_until = std::chrono::steady_clock::now() + m_waitLimit;
    // Spooled runs wait too: in they go first, or, while another program holds the lock, at the next sync.
    if (!StoreLocked(nullptr, error) && !m_db)
        return std::nullopt;
    sqlite3* db = m_db.load();
    std::vector<RunRecord> runs;
    std::string unknownKind;
    const int rc = Retrying(
        [&] {
            runs.clear();
            static const std::string kSelect =
                "SELECT " + ColumnList() + " FROM runs WHERE sent_utc IS NULL ORDER BY id LIMIT ?1";
            CStatement st(db, kSelect.c_str());
            if (!st.Ok())
                return sqlite3_errcode(db);
            int r = st.Bind(1, int64_t(limit));
            while (r == SQLITE_OK && (r = sqlite3_step(st.get())) == SQLITE_ROW) {
                if (!ReadColumns(st, 0, runs.emplace_back(), unknownKind))
                    return SQLITE_OK;
                r = SQLITE_OK;
            }
            return r == SQLITE_DONE ? SQLITE_OK : r;
        },
        [this] { return GiveUp(); });
    if (rc != SQLITE_OK) {
        error = SqliteError(db, "cannot read the history");
        return std::nullopt;
    }
    if (!unknownKind.empty()) {
        error = "cannot read the history: a run of unknown kind \"" + unknownKind + "\"";
        return std::nullopt;
    }
    return runs;
}

std::optional<int64_t> CHistory::CountWaiting(std::string& error)
{
    std::lock_guard lock(m_mutex);
    m_until = std::chrono::steady_clock::now() + m_waitLimit;
    if (!OpenLocked(error))
        return std::nullopt;
    sqlite3* db = m_db.load();
    int64_t count = 0;
    const int rc = Retrying(
        [&] {
            CStatement st(db, "SELECT count(*) FROM runs WHERE sent_utc IS NULL");
            if (!st.Ok())
                return sqlite3_errcode(db);
            const int r = sqlite3_step(st.get());
            if (r != SQLITE_ROW)
                return r;
            count = sqlite3_column_int64(st.get(), 0);
            return SQLITE_OK;
        },
        [this] { return GiveUp(); });
    if (rc != SQLITE_OK) {
        error = SqliteError(db, "cannot read the history");
        return std::nullopt;
    }
    // Spooled runs have not reached the database yet, so they wait as well.
    return count + int64_t(ReadSpool(SpoolPath()).runs.size());
}

bool CHistory::MarkSent(const std::vector<RunRecord>& runs, std::string& error)
{
    std::lock_guard lock(m_mutex);
    m_until = std::chrono::steady_clock::now() + m_waitLimit;
    if (!OpenLocked(error))
        return false;
    sqlite3* db = m_db.load();
    const std::string now = WallClockIso(std::chrono::system_clock::now());
    std::string reason;
    const int rc = InWriteTransaction(
        db, "cannot mark runs as sent", reason,
        [&] {
            CStatement st(db, "UPDATE runs SET sent_utc = ?1 WHERE run_id = ?2 AND result = ?3");
            int r = st.Ok() ? SQLITE_OK : sqlite3_errcode(db);
            for (const RunRecord& run : runs) {
                if (r == SQLITE_OK)
                    r = st.Bind(1, now);
                if (r == SQLITE_OK)
                    r = st.Bind(2, run.runId);
                if (r == SQLITE_OK)
                    r = st.Bind(3, run.result);
                if (r == SQLITE_OK && (r = sqlite3_step(st.get())) == SQLITE_DONE)
                    r = SQLITE_OK;
                sqlite3_reset(st.get());
            }
            return r;
        },
        [this] { return GiveUp(); });
    if (rc != SQLITE_OK) {
        error = reason;
        return false;
    }
    return true;
}

std::optional<std::vector<RunRecord>> CHistory::QueryReadable(const HistoryFilter& filter, std::string& unreadable,
                                                              std::string& error)
{
    unreadable.clear();
    std::optional<std::string> times[2];
    const std::optional<std::string>* given[2] = {&filter.since, &filter.until};
    for (int i = 0; i < 2; ++i) {
        if (!*given[i])
            continue;
        const auto t = history::ParseUserTime(**given[i]);
        if (!t)
            return Query(filter, error);  // which says what is wrong with it
        times[i] = WallClockIso(*t);
    }
    std::string why;
    if (auto runs = Query(filter, why))
        return runs;
    unreadable = why;
    std::vector<RunRecord> runs;
    for (SpooledRun& s : ReadSpool(SpoolPath()).runs)
        if (Matches(s.run, filter, times[0], times[1]))
            runs.push_back(std::move(s.run));
    std::stable_sort(runs.begin(), runs.end(),
                     [](const RunRecord& a, const RunRecord& b) { return a.startUtc < b.startUtc; });
    KeepLast(runs, filter.last);
    return runs;
}

// ---- The front ends' recorder ------------------------------------------------------

CHistoryRecorder::CHistoryRecorder(std::string path) : CHistoryRecorder(std::move(path), std::cerr) {}

CHistoryRecorder::CHistoryRecorder(std::string path, std::ostream& warnings)
    : m_history(std::move(path), RECORD_DEADLINE), m_warnings(warnings), m_host(HostName())
{
}

CHistoryRecorder::~CHistoryRecorder()
{
    if (!Drain(RECORD_DEADLINE))
        m_history.Cancel();  // the write in progress gives up; it and the rest go to the spool
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueChanged.notify_all();
    if (m_writer.joinable())
        m_writer.join();
}

void CHistoryRecorder::SetProgramName(std::string name)
{
    std::lock_guard lock(m_mutex);
    m_programName = std::move(name);
}

std::string DefaultOperator()
{
    const char* name = std::getenv("Q7_OPERATOR");
    return name ? name : "";
}

void CHistoryRecorder::SetStamp(std::string toolVersion, std::string operatorName)
{
    std::lock_guard lock(m_mutex);
    m_toolVersion = std::move(toolVersion);
    m_operatorName = std::move(operatorName);
}

void CHistoryRecorder::SetPlace(std::string station, std::string lot)
{
    std::lock_guard lock(m_mutex);
    m_station = std::move(station);
    m_lot = std::move(lot);
}

RunRecord CHistoryRecorder::Stamped(RunRecord run) const
{
    if (run.toolVersion.empty())
        run.toolVersion = m_toolVersion;
    if (run.operatorName.empty())
        run.operatorName = m_operatorName;
    if (run.host.empty())
        run.host = m_host;
    if (run.station.empty())
        run.station = m_station.empty() ? m_host : m_station;
    if (run.lot.empty())
        run.lot = m_lot;
    return run;
}

void CHistoryRecorder::Say(const std::string& text) noexcept
{
    try {
        std::lock_guard lock(m_mutex);
        m_warnings << m_programName << ": " << text << '\n' << std::flush;
    } catch (...) {
        // As Warn.
    }
}

void CHistoryRecorder::Warn(const std::string& text) noexcept
{
    try {
        std::lock_guard lock(m_mutex);
        if (m_warned)
            return;
        m_warned = true;
        // One line, whatever the error text holds.
        std::string line = text;
        for (char& c : line)
            if (c == '\n' || c == '\r')
                c = ' ';
        m_warnings << line << '\n' << std::flush;
    } catch (...) {
        // A full disk or a closed stream must not end the upgrade that is being recorded.
    }
}

RecordStatus CHistoryRecorder::Record(const RunRecord& run) noexcept
{
    const RecordStatus status = Write(run);
    try {
        std::lock_guard lock(m_mutex);
        ++(status == RecordStatus::Stored    ? m_counts.stored
           : status == RecordStatus::Spooled ? m_counts.spooled
                                             : m_counts.lost);
    } catch (...) {
        // Counting must not end the upgrade either.
    }
    return status;
}

CHistoryRecorder::Counts CHistoryRecorder::Tally() const
{
    std::lock_guard lock(m_mutex);
    return m_counts;
}

RecordStatus CHistoryRecorder::Write(const RunRecord& run) noexcept
{
    try {
        RunRecord stamped;
        {
            std::lock_guard lock(m_mutex);
            stamped = Stamped(run);
        }
        // One id for the database and the spool: a record that reaches both is still one run.
        if (stamped.runId.empty())
            stamped.runId = NewRunId();
        std::string error;
        // On a disk that is nearly full the database's attempt (its -shm, its WAL) would take the room the
        // spool needs: the record goes to the spool first, and the next write with room merges it.
        const bool stored = NearlyFull(m_history.Path()) ? (error = "the disk is nearly full", false)
                                                         : m_history.Append(stamped, error);
        if (const std::string notice = m_history.TakeNotice(); !notice.empty())
            Say(notice);
        if (stored)
            return RecordStatus::Stored;
        const std::string& path = m_history.Path().empty() ? "(no path)" : m_history.Path();
        std::string head;
        {
            std::lock_guard lock(m_mutex);
            head = m_programName + ": run history not saved to " + path + ": " + error;
        }
        std::string spoolError;
        if (!m_history.Path().empty() && m_history.Spool(stamped, spoolError)) {
            Warn(head + "; the run is kept in " + m_history.SpoolPath() + " until a later write can add it");
            return RecordStatus::Spooled;
        }
        Warn(head + "; the run is lost" + (spoolError.empty() ? "" : ": " + spoolError));
    } catch (...) {
        // A full disk or a closed stream must not end the upgrade that is being recorded.
    }
    return RecordStatus::Lost;
}

void CHistoryRecorder::Prepare() noexcept
{
    try {
        std::string ignored;  // the first record says what is wrong, as always
        m_history.Prepare(RECORD_DEADLINE, ignored);
    } catch (...) {
        // Only a head start: the records are written as ever.
    }
}

bool CHistoryRecorder::SpoolNow(const RunRecord& run) noexcept
{
    try {
        RunRecord stamped;
        {
            std::lock_guard lock(m_mutex);
            stamped = Stamped(run);
        }
        std::string error;
        return !stamped.runId.empty() && !m_history.Path().empty() && m_history.Spool(stamped, error);
    } catch (...) {
        return false;
    }
}

void CHistoryRecorder::Cancel() noexcept
{
    m_history.Cancel();
}

void CHistoryRecorder::RecordLater(RunRecord run)
{
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back(std::move(run));
        if (!m_writer.joinable())
            m_writer = std::thread([this] { WriterLoop(); });
    }
    m_queueChanged.notify_all();
}

bool CHistoryRecorder::Drain(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_queueMutex);
    return m_queueChanged.wait_for(lock, limit, [this] { return m_queue.empty() && m_writing == 0; });
}

void CHistoryRecorder::WriterLoop()
{
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queueChanged.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty())
            return;
        RunRecord run = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_writing;
        lock.unlock();
        Record(run);
        lock.lock();
        --m_writing;
        m_queueChanged.notify_all();
    }
}
