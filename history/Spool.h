// SPDX-License-Identifier: MIT
// The spool: runs kept as JSON lines beside the database until a write can
// merge them in, and the runs of it a query shows meanwhile.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "history/History.h"

namespace history {

struct SpooledRun {
    std::string id;
    RunRecord run;
};

struct SpoolContents {
    std::vector<SpooledRun> runs;  // each run id once
    size_t unreadable = 0;         // whole lines that are no run
};

// The spool's readable lines. A whole line that cannot be read (torn by a
// crash or a full disk) goes to the quarantine at the next merge.
SpoolContents ParseSpool(const std::string& text);

struct SpoolSplit {
    std::string kept;        // still to be merged, or still being written
    std::string unreadable;  // for the quarantine
};

// Run id -> whether the run's own record went in (false: only the one written before it ended).
using MergedRuns = std::map<std::string, bool>;

// The spool without the lines of runs now in the database, and apart from it the whole lines nobody can read.
// A run's own record spooled after the merge read the spool stays: only its early record went in.
SpoolSplit WithoutMerged(const std::string& text, const MergedRuns& merged);

// The spool's runs, or none when it cannot be read.
SpoolContents ReadSpool(const std::string& path);

// The run's times are in WallClockIso form, as the queries order and filter on the text.
bool HasWallClockTimes(const RunRecord& run, std::string& error);

}  // namespace history
