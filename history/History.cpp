// SPDX-License-Identifier: MIT
// The store: opening the database and writing runs into it, spooled ones merged in.
#include "history/History.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <system_error>
#include <utility>

#include "history/HistoryFiles.h"
#include "history/HistoryPlace.h"
#include "history/RunColumns.h"
#include "history/Schema.h"
#include "history/Spool.h"
#include "history/Sqlite.h"

using namespace history;

namespace {

constexpr std::pair<RunKind, const char*> kKindTexts[] = {
    {RunKind::Upgrade, "upgrade"},
    {RunKind::ReadVersion, "read-version"},
    {RunKind::BeginDownload, "begin-download"},
};

int InsertRun(sqlite3* db, RunRecord run, const std::string& runId)
{
    // A run id already stored is a spooled run merged before: once is enough. Only a record
    // written before its run ended gives way, to that run's own, which then waits to be sent.
    static const std::string kInsert = [] {
        std::string sql = "INSERT INTO runs(" + RunColumnList() + ") VALUES(";
        for (size_t i = 0; i <= RunFields().size(); ++i)
            sql += i ? ",?" : "?";
        return sql + ") ON CONFLICT(run_id) ";
    }();
    static const std::string kReplaceUnfinished = [] {
        std::string sql = "DO UPDATE SET sent_utc = NULL";
        for (const RunField& f : RunFields())
            sql += ", " + std::string(f.name) + " = excluded." + f.name;
        return sql + " WHERE runs.result = '" + UNFINISHED_RESULT + "'";
    }();
    run.runId = runId;
    CStatement st(db, (kInsert + (IsUnfinished(run) ? "DO NOTHING" : kReplaceUnfinished)).c_str());
    int r = st.Ok() ? BindRun(st, run) : sqlite3_errcode(db);
    if (r == SQLITE_OK) {
        r = sqlite3_step(st.get());
        if (r == SQLITE_DONE)
            r = SQLITE_OK;
    }
    return r;
}

int MillisLeft(std::chrono::steady_clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(0, left.count()));
}

// The journal and the schema. SQLite opens lazily: the first statement finds what the file system refuses.
bool SetUpDatabase(sqlite3* db, std::string& error, const std::function<bool()>& giveUp)
{
    // WAL lets the history command read while an upgrade writes. A file system
    // without WAL support keeps the old journal, which is still correct.
    int walRc = Retrying([&] { return Exec(db, "PRAGMA journal_mode=WAL"); }, giveUp);
    // WAL needs shared memory mappings, which some file systems (9p, some
    // network mounts) refuse with an I/O error.
    if ((walRc & 0xFF) == SQLITE_IOERR)
        walRc = Retrying([&] { return Exec(db, "PRAGMA journal_mode=DELETE"); }, giveUp);
    if (walRc != SQLITE_OK) {
        error = SqliteError(db, "cannot open");
        return false;
    }
    return MigrateSchema(db, error, giveUp);
}

// Takes the merged runs' lines out of the spool, and moves the lines nobody can read to the quarantine.
// What a person should hear of it; empty when nothing.
std::string DropMergedLines(const std::string& spoolPath, const std::string& quarantinePath, const MergedRuns& merged,
                            int waitMs)
{
    std::string text, ignored, notice;
    const auto spool = CSpoolFile::Open(spoolPath, false, waitMs, ignored);
    if (!spool || !spool->Locked() || !spool->ReadAll(text, ignored))
        return notice;
    SpoolSplit split = WithoutMerged(text, merged);
    if (!split.unreadable.empty()) {
        // Out of the way, where a person can still see them, instead of read again at every write.
        std::string why;
        const auto quarantine = CSpoolFile::Open(quarantinePath, true, 0, why);
        if (quarantine && quarantine->Append(split.unreadable, why)) {
            const size_t lines = size_t(std::count(split.unreadable.begin(), split.unreadable.end(), '\n'));
            notice = std::to_string(lines) + " unreadable line(s) of " + spoolPath + " moved to " + quarantinePath;
        } else {
            split.kept = split.unreadable + split.kept;
        }
    }
    spool->Replace(split.kept, ignored);
    return notice;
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
    if (!SetUpDatabase(db, error, giveUp)) {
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
    if (std::string notice = DropMergedLines(spoolPath, QuarantinePath(), merged, MillisLeft(m_until));
        !notice.empty()) {
        std::lock_guard lock(m_noticeMutex);
        m_notice = std::move(notice);
    }
    return true;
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
