// SPDX-License-Identifier: MIT
// What a quality engineer asks of the recorded runs: the yield of each slot,
// port, operator, lot, image, day or station, and the units that still need
// attention. Pure functions over the runs a query returned, in start order.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/History.h"

namespace history {

enum class ReportKey { Slot, Port, Operator, Lot, Image, Day, Station };

// "slot", "port", ...: the words --by takes.
const char* ReportKeyText(ReportKey key);
std::optional<ReportKey> ParseReportKey(std::string_view text);
// Every word, comma-separated, for help and errors.
std::string ReportKeyWords();

// The key shown for runs that have none.
inline constexpr const char NO_KEY[] = "(none)";

// One group of a report. Only upgrade runs count (a gamepad's switch and a
// version read are no upgrade), and no run that found no dongle. A unit is a
// serial; a run without one is a unit of its own. A unit passed when one of
// its runs in the group passed (PASS, or CURRENT: it already had the
// firmware); every other result, UNFINISHED too, is a failed run.
struct ReportRow {
    std::string key;     // NO_KEY when the runs have none
    std::string detail;  // for an image: its release and file, when a package said them
    int units = 0;
    int runs = 0;
    int passed = 0;  // units
    int failed = 0;  // units: units - passed
    double yieldPercent = 0;
    int64_t medianMs = 0;  // of the group's runs; the mean of the middle two for an even count

    bool operator==(const ReportRow&) const = default;
};

// Groups ordered by key (days and times in order), NO_KEY last.
std::vector<ReportRow> BuildReport(const std::vector<RunRecord>& runs, ReportKey by);

// A unit whose last run did not end well: FAIL (stopped or not), LEFT,
// UNFINISHED, no permission, and a gamepad switched to download mode whose
// dongle never came back: no run names it as the one it followed, and no later
// run on its port that follows no other gamepad.
struct AttentionUnit {
    std::string serial;  // empty: a unit without one, which is its run alone
    std::string port;
    std::string slot;
    int tries = 0;   // the serial's runs (upgrades and switches)
    RunRecord last;  // its last run that did not end well
    // A later run of the same serial passed: resolved, listed only when asked for.
    std::optional<std::string> passedUtc;

    bool operator==(const AttentionUnit&) const = default;
};

// Units in the order of their last bad run. `all`: also those a later run passed.
std::vector<AttentionUnit> FindAttention(const std::vector<RunRecord>& runs, bool all);

// The result as a person reads it: "FAIL (stopped)" for a run a person stopped.
std::string ResultText(const RunRecord& run);

// As the history's own output: a table fitted to `columns` (0: every column),
// CSV after RFC 4180, one JSON object per line.
void WriteReportTable(std::ostream& out, const std::vector<ReportRow>& rows, ReportKey by, size_t columns = 0);
void WriteReportCsv(std::ostream& out, const std::vector<ReportRow>& rows, ReportKey by);
void WriteReportJsonLines(std::ostream& out, const std::vector<ReportRow>& rows, ReportKey by);
void WriteAttentionTable(std::ostream& out, const std::vector<AttentionUnit>& units, size_t columns = 0);
void WriteAttentionJsonLines(std::ostream& out, const std::vector<AttentionUnit>& units);

}  // namespace history
