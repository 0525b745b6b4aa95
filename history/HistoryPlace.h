// SPDX-License-Identifier: MIT
// Where the run history lives and how its folders come to be, in the
// system's own terms: one file per platform. DefaultHistoryPath() (History.h)
// is the other half.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

// Why DefaultHistoryPath() found no place, for the error a store without a path gives.
extern const char NO_HISTORY_PLACE[];

// Creates the missing directories above `path`, each new one private to the
// user. False, with the directory and the system's reason in `error`, when one
// cannot be made.
bool MakeParentDirectories(const std::string& path, std::string& error);

// The system's words for the error code SQLite took from it (sqlite3_system_errno).
std::string SystemErrorText(int code);

// The computer's name, as people know it on the line; empty when the system gives none.
std::string HostName();

// The local broken-down time of `t`, in the system's own time zone. False when it has none.
bool LocalTimeOf(long long t, std::tm& local);

// Why `path` must not be used as one of the history's own files or folders:
// it is a symbolic link (or on Windows any reparse point), not a regular file
// (or, with `folder`, not a directory), or it belongs to another user. Empty
// when it is fine, or when nothing is there yet.
std::string RefusedPathText(const std::string& path, bool folder);

// The spool beside the database: one line per run, appended by any number of
// processes and rewritten by the one that merged lines into the database. The
// lock is advisory and per file; every method works on the open file.
class CSpoolFile {
public:
    // Opens `path` for reading and appending, creating it when `create`; a
    // link, or anything that is no regular file of this user's, is refused
    // and never followed. When
    // another process holds the lock until `waitMs` has passed, the file is
    // opened without it (Locked() false); appends stay whole lines then.
    static std::unique_ptr<CSpoolFile> Open(const std::string& path, bool create, int waitMs, std::string& error);
    ~CSpoolFile();
    CSpoolFile(const CSpoolFile&) = delete;
    CSpoolFile& operator=(const CSpoolFile&) = delete;

    bool Locked() const { return m_locked; }
    bool ReadAll(std::string& text, std::string& error);
    // One write, at the end, however the file changed meanwhile; on a line of
    // its own, after a line that another append left torn. A failed append
    // takes back what it wrote, so that nothing is ever appended to a torn line.
    bool Append(const std::string& text, std::string& error);
    // The whole file becomes `text`; only with the lock.
    bool Replace(const std::string& text, std::string& error);

private:
    CSpoolFile(intptr_t handle, bool locked) : m_handle(handle), m_locked(locked) {}
    intptr_t m_handle;
    bool m_locked;
};

// The system's reason why `path` (a database that SQLite could not open or
// create) cannot be opened for writing, from one open of its own: SQLite's
// last error number may belong to a later call that failed for another reason.
// Empty when the open works.
std::string OpenFailureText(const std::string& path);
