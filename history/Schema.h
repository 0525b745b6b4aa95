// SPDX-License-Identifier: MIT
// The local history's table: its migrations, and a run as one of its rows.
#pragma once

#include <functional>
#include <string>

#include "history/History.h"
#include "history/Sqlite.h"

namespace history {

// Brings the schema up to date. Several processes may open a new database at
// once: the check is repeated under the write lock, so only one creates it.
bool MigrateSchema(sqlite3* db, std::string& error, const std::function<bool()>& giveUp);

// "run_id, start_utc, ...": a run's columns, in the one order every statement lists them.
std::string RunColumnList();
// Binds a run to the parameters ?1... in RunColumnList()'s order.
int BindRun(CStatement& st, const RunRecord& run);
// One row read with RunColumnList()'s columns first; false for a kind this program does not know
// (only a hand-edited file has one: a later release's kinds come with a newer schema), named in `unknownKind`.
bool ReadRun(const CStatement& st, RunRecord& run, std::string& unknownKind);

}  // namespace history
