// SPDX-License-Identifier: MIT
// The command line's side of the factory's history server: named once per
// station (--history-server, $Q7_HISTORY_SERVER or the settings file), synced
// on a thread of its own so that no run waits for it, and asked by `history`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/HistoryReports.h"
#include "history/ServerHistory.h"

// Where the server is named, as a command was told.
struct ServerChoice {
    std::optional<std::string> conninfo;  // --history-server
    bool off = false;                     // a station's worker: its station sends its runs
};

// A sync on its own thread when a server is named, else none. `error` says
// why a server that is named cannot be used (a usage error: nothing starts).
std::unique_ptr<CBackgroundSync> StartServerSync(const ServerChoice& choice, const std::string& historyPath,
                                                 std::string& error);

// What the last sync of a command left: a line for stderr when runs still wait, else empty.
std::string WaitingText(const CBackgroundSync& sync);

// `history sync`: 0 when nothing waits afterwards, 1 when runs still wait (the server away), 2 bad usage.
int HistorySyncCommand(const ServerChoice& choice);
// `history server-init`: creates or updates the server's tables and prints the GRANTs for its owner.
int HistoryServerInitCommand(const ServerChoice& choice, const ServerRoles& roles);
// Why the command cannot use a server (none named, or its conninfo unusable); empty when it can.
std::string ServerUsageError(const ServerChoice& choice);

// The server's runs, for `history --server` and its reports.
RunQuery ServerHistoryRuns(const ServerChoice& choice);
