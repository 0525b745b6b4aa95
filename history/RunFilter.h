// SPDX-License-Identifier: MIT
// The history's filters applied to runs the database has not taken yet: the
// spool's, shown while another program holds the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/History.h"

namespace history {

// The query's WHERE clause, for runs that are not in the database yet.
bool Matches(const RunRecord& r, const HistoryFilter& f, const std::optional<std::string>& since,
             const std::optional<std::string>& until);

// The newest `last` of runs ordered by start time.
void KeepLast(std::vector<RunRecord>& runs, const std::optional<int64_t>& last);

}  // namespace history
