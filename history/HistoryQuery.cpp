// SPDX-License-Identifier: MIT
// The queries: runs by filter, the runs that wait for the factory's server, and marking them sent.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "history/History.h"
#include "history/RunFilter.h"
#include "history/Schema.h"
#include "history/Spool.h"
#include "history/Sqlite.h"
#include "history/Timestamps.h"

using namespace history;

namespace {

// The stored result of the run of this id (stored, then spooled again by another process); none when not stored.
std::optional<std::string> StoredResult(sqlite3* db, const std::string& runId)
{
    CStatement st(db, "SELECT result FROM runs WHERE run_id = ?1");
    if (st.Ok() && st.Bind(1, runId) == SQLITE_OK && sqlite3_step(st.get()) == SQLITE_ROW)
        return st.Text(0);
    return std::nullopt;
}

using FilterTimes = std::array<std::optional<std::string>, 2>;

// One attempt at the filter's runs in the database, oldest first: SQLITE_OK, or the failed call's code.
// A run of a kind this program does not know ends it early, named in `unknownKind`.
int SelectRuns(sqlite3* db, const HistoryFilter& filter, const FilterTimes& times, std::vector<RunRecord>& runs,
               std::optional<std::string>& unknownKind)
{
    const std::optional<ImageMatch> image = filter.image ? std::optional(ImageMatchOf(*filter.image)) : std::nullopt;
    runs.clear();
    // The newest ?11 (all when negative), then back to oldest first. NOCASE folds A-Z alone, as SameText.
    static const std::string kSelect =
        "SELECT * FROM (SELECT " + RunColumnList() +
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
        r = *binds[i] ? st.Bind(i + 1, **binds[i]) : st.BindNull(i + 1);
    if (r == SQLITE_OK)
        r = st.Bind(int(std::size(binds)) + 1, filter.last.value_or(-1));
    if (r != SQLITE_OK)
        return r;
    while ((r = sqlite3_step(st.get())) == SQLITE_ROW) {
        RunRecord& run = runs.emplace_back();
        if (!ReadRun(st, run, unknownKind.emplace()))
            return SQLITE_OK;
        unknownKind.reset();
    }
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

// The spooled runs another program's lock kept out of the database, added where the filter takes them.
void AddUnmerged(sqlite3* db, std::vector<SpooledRun> unmerged, const HistoryFilter& filter, const FilterTimes& times,
                 std::vector<RunRecord>& runs)
{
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

}  // namespace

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

    std::vector<RunRecord> runs;
    std::optional<std::string> unknownKind;
    const int rc =
        Retrying([&] { return SelectRuns(db, filter, times, runs, unknownKind); }, [this] { return GiveUp(); });
    if (rc != SQLITE_OK) {
        error = SqliteError(db, "cannot read the history");
        return std::nullopt;
    }
    // Only a hand-edited file gets here: a later release's kinds come with a newer schema.
    if (unknownKind) {
        error = "cannot read the history: a run of unknown kind \"" + *unknownKind + "\"";
        return std::nullopt;
    }
    if (!unmerged.empty())
        AddUnmerged(db, std::move(unmerged), filter, times, runs);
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
                "SELECT " + RunColumnList() + " FROM runs WHERE sent_utc IS NULL ORDER BY id LIMIT ?1";
            CStatement st(db, kSelect.c_str());
            if (!st.Ok())
                return sqlite3_errcode(db);
            int r = st.Bind(1, int64_t(limit));
            while (r == SQLITE_OK && (r = sqlite3_step(st.get())) == SQLITE_ROW) {
                if (!ReadRun(st, runs.emplace_back(), unknownKind))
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
    const int rc = Retrying([&] { return QueryInteger(db, "SELECT count(*) FROM runs WHERE sent_utc IS NULL", count); },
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
