// SPDX-License-Identifier: MIT
#include "history/Sqlite.h"

#include "history/HistoryPlace.h"

namespace history {

bool IsBusy(int rc)
{
    // Extended result codes keep the primary code in the low byte, so every BUSY or LOCKED variant
    // counts as busy.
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

int Exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

int QueryInteger(sqlite3* db, const char* sql, int64_t& value)
{
    CStatement st(db, sql);
    if (!st.Ok())
        return sqlite3_errcode(db);
    const int rc = sqlite3_step(st.get());
    // A statement with no row returns SQLITE_DONE and leaves value untouched, so callers read
    // value only on SQLITE_OK.
    if (rc != SQLITE_ROW)
        return rc;
    value = sqlite3_column_int64(st.get(), 0);
    return SQLITE_OK;
}

int EndFailedTransaction(sqlite3* db, int rc, const char* what, std::string& reason)
{
    reason = SqliteError(db, what);
    // Rolls back only while a transaction is open; a failed BEGIN, or a rollback SQLite already
    // made, leaves autocommit on.
    if (!sqlite3_get_autocommit(db))
        Exec(db, "ROLLBACK");
    return rc;
}

}  // namespace history
