// SPDX-License-Identifier: MIT
// The factory's history: every station's runs in one PostgreSQL database.
// The local history stays the record of first resort and is the server's
// outbox: a run goes to the server only from there, and is marked sent only
// after the server's commit. Sending twice is harmless (runs are keyed by id).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/History.h"

typedef struct pg_conn PGconn;

// Where the server was named, for messages: "--history-server", "Q7_HISTORY_SERVER" or the settings file.
struct ServerSettings {
    std::string conninfo;  // as given: a libpq connection string or a postgresql:// URI
    std::string from;
};

// The server of this station: `option` when given, else $Q7_HISTORY_SERVER,
// else the settings file's first line that is not blank or a # comment. None,
// with `error` empty, when none is named; none with `error` when the one named
// cannot be used: unreadable, or carrying a password (the password belongs in
// libpq's own places, the pgpass or service file, never on a command line).
std::optional<ServerSettings> FindHistoryServer(const std::optional<std::string>& option, std::string& error);

// The settings file: /etc/q7-upgrade/history-server.conf, or
// %PROGRAMDATA%\q7-upgrade\history-server.conf (in HistoryPlace_*.cpp).
std::string HistoryServerSettingsPath();

// What the server's owner applies once for the two kinds of login.
struct ServerRoles {
    std::string station = "q7_station";  // INSERT only
    std::string quality = "q7_quality";  // SELECT only
};

// One connection to the server. Every call ends by its deadline, whatever
// the network or the server does, or at once after Cancel(). Errors are text;
// a password never appears in them.
class CServerHistory {
public:
    static constexpr std::chrono::milliseconds DEFAULT_DEADLINE{10000};

    explicit CServerHistory(std::string conninfo, std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    ~CServerHistory();
    CServerHistory(const CServerHistory&) = delete;
    CServerHistory& operator=(const CServerHistory&) = delete;

    // Connects when not connected. sslmode is verify-full unless the conninfo (or PGSSLMODE) says otherwise.
    bool Connect(std::string& error);
    // Stores the runs in one transaction; runs the server has already are left as they are. How many were new.
    std::optional<size_t> Send(const std::vector<RunRecord>& runs, std::string& error);
    // The server's runs, one record per run (a run's own over the one written before it ended), by start time.
    std::optional<std::vector<RunRecord>> Query(const HistoryFilter& filter, std::string& error);
    // Creates the schema or brings it up to date; `grants` gets the statements the database's owner applies.
    bool Init(const ServerRoles& roles, std::string& grants, std::string& error);
    // The call in progress, and each one after, fails at once. Any thread.
    void Cancel() noexcept;

private:
    class CCall;
    // One statement with its parameters (none: NULL), bounded by the deadline.
    bool Exec(const std::string& sql, const std::vector<std::optional<std::string>>& params, std::string& error,
              std::vector<std::vector<std::optional<std::string>>>* rows = nullptr, size_t* affected = nullptr);
    void Drop();

    const std::string m_conninfo;
    const std::chrono::milliseconds m_deadline;
    PGconn* m_conn = nullptr;
    std::atomic<bool> m_cancelled = false;
};

// Sends the local history's waiting runs to the server, a batch at a time.
struct SyncResult {
    size_t sent = 0;      // runs the server took in this sync (new to it, or already there)
    int64_t waiting = 0;  // runs still waiting afterwards
};
std::optional<SyncResult> SyncOnce(CHistory& local, CServerHistory& server, std::string& error);

// Sync on its own thread, for the window, `upgrade` and the station: a run is
// never held up by the server. It syncs at start, after each Kick(), and
// whenever a look at the local history every `retry` finds runs waiting.
class CBackgroundSync {
public:
    CBackgroundSync(std::string historyPath, std::string conninfo,
                    std::chrono::milliseconds retry = std::chrono::seconds(5));
    // Cancels a sync in progress and returns promptly.
    ~CBackgroundSync();
    CBackgroundSync(const CBackgroundSync&) = delete;
    CBackgroundSync& operator=(const CBackgroundSync&) = delete;

    // A record was written: sync soon.
    void Kick();
    // Runs waiting for the server, as of the last look; none before the first.
    std::optional<int64_t> Waiting() const;
    // Why the last sync failed; empty once one succeeds.
    std::string LastError() const;
    // Waits at most `limit` for a sync that starts after this call to end; true when it ended with nothing waiting.
    bool Flush(std::chrono::milliseconds limit);

private:
    void Loop();

    CHistory m_local;
    CServerHistory m_server;
    const std::chrono::milliseconds m_retry;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    uint64_t m_kicks = 0;      // asked for
    uint64_t m_doneKicks = 0;  // seen by a finished sync
    std::optional<int64_t> m_waiting;
    std::string m_lastError;
    std::thread m_thread;
};

// A sync of the history at `historyPath` when a server is named (FindHistoryServer), else none;
// `error` says why a server that is named cannot be used.
std::unique_ptr<CBackgroundSync> StartBackgroundSync(const std::string& historyPath,
                                                     const std::optional<std::string>& option, std::string& error);
