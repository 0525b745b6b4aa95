// SPDX-License-Identifier: MIT
// The station's live table, laid out apart from the terminal it is drawn on,
// so that any width and height can be tried without one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ConsoleStyle.h"
#include "cli/Reporter.h"
#include "cli/TerminalText.h"

class IStationView;

// One port's row as the table shows it.
struct StationRow {
    std::string node;
    std::string slot;    // its port's slot (--slots), when it has one
    std::string port;    // from its result, when the run named it
    std::string serial;  // ditto
    std::string state = "seen";
    std::optional<int> percent;
    std::string version;
    std::optional<RunResult> result;
    bool running = false;
    int64_t ms = -1;  // the run's time so far or in all; -1: none
};

struct StationBoard {
    std::vector<StationRow> rows;  // in the order first seen
    int passed = 0;
    int failed = 0;
    std::optional<int64_t> perHour;  // finished units an hour, as UnitsPerHour has it; none: too early to tell
    std::string footer;              // what Ctrl-C does now
    int64_t serverWaiting = 0;       // runs the factory's history server has not taken yet
};

// The table's lines for a terminal of `columns` × `rows`: each narrower than
// the width (a full line would wrap on some terminals) and one line fewer than
// the height (the cursor waits on the last), so that a redraw can always reach
// back to its first line.
std::vector<std::string> StationTableLines(const StationBoard& board, int columns, int rows, bool color);

// The rate a line is judged by: units finished (passed or failed) in the last
// RATE_WINDOW, an hour's worth at that pace. `finishedAtMs`: when each ended,
// `nowMs`: now, both counted from the session's first start. None until
// RATE_SETTLE has gone by: a unit in the first second is no hourly rate.
inline constexpr int64_t RATE_WINDOW_MS = 10 * 60 * 1000;
inline constexpr int64_t RATE_SETTLE_MS = 60 * 1000;
std::optional<int64_t> UnitsPerHour(const std::vector<int64_t>& finishedAtMs, int64_t nowMs);

// Its counter line: "PASS 15  FAIL 1  RUNNING 0  412/h", then "server: 3 waiting" while runs wait for the server.
std::string StationCounterLine(const StationBoard& board, bool color);
// A station's first lines, before any dongle: the image every dongle gets and the operator.
std::vector<std::string> ReadyLines(const ReadyEvent& ready);

// The summary, failures first, each named by its port (its node when no port
// is known). `rows` > 0: a terminal of that height, on which the passes
// shrink to one line when the whole would not fit.
std::vector<std::string> StationSummaryLines(const StationSummary& summary, int columns = 0, int rows = 0);

// How a terminal shows the station: a table of rows, or a grid of large tiles, one per slot.
enum class StationLayout { Table, Slots };

// The slot view's lines for a terminal of `columns` × `rows`, as StationTableLines fits them: the
// counter line, then a tile per slot of `slots` (in that order) and per port no slot names, each
// saying its state in a word (IDLE, RUNNING 45%, PASS, FAIL, ATTENTION, ...) that its colour repeats.
std::vector<std::string> StationSlotLines(const StationBoard& board, const std::vector<std::string>& slots, int columns,
                                          int rows, bool color);

struct TerminalSize {
    int columns = 80;
    int rows = 24;
};

// The live table, its size read from `size` on every redraw.
std::unique_ptr<IStationView> CreateTableStationView(std::ostream& out, const ConsoleStyle& style,
                                                     std::function<TerminalSize()> size,
                                                     StationLayout layout = StationLayout::Table,
                                                     std::vector<std::string> slots = {});
