// SPDX-License-Identifier: MIT
// What the local history needs around SQLite's C interface: a statement that
// finalizes itself, write transactions that take the lock up front and undo a
// failed attempt, and retries while another process holds the lock.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace history {

// SQLite's busy handler covers most waits for another writer; the retries
// cover the few busy results it does not (WAL recovery, a lock taken while
// the journal mode changes). Both end at the call's one deadline.
constexpr auto kRetryPause = std::chrono::milliseconds(10);

bool IsBusy(int rc);

// "what: SQLite's message", with the system's reason where the system failed.
std::string SqliteError(sqlite3* db, const char* what);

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
    int BindNull(int index) { return sqlite3_bind_null(m_stmt, index); }
    std::string Text(int column) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return p ? std::string(p, size_t(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    bool IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

int Exec(sqlite3* db, const char* sql);

// The one integer a statement such as "SELECT count(*) ..." or a PRAGMA answers with.
int QueryInteger(sqlite3* db, const char* sql, int64_t& value);

// Undoes a transaction a failed step left open, so the next attempt starts
// clean. The reason is taken first: the rollback would overwrite it.
int EndFailedTransaction(sqlite3* db, int rc, const char* what, std::string& reason);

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

}  // namespace history
