// SPDX-License-Identifier: MIT
// The station's table: a counter line, then a row per port, fitted to the terminal.
#include <algorithm>

#include "cli/StationView.h"
#include "cli/StationWords.h"
#include "cli/TerminalText.h"

namespace {

// On a narrow terminal columns make room in these steps, lowest first: a column with a narrow form
// takes it at its step and goes at the next.
enum DropStep : int {
    DROP_NEVER = 0,
    DROP_VERSION = 1,
    DROP_NODE_BESIDE_PORT = 2,  // only when every row shown has a port
    DROP_SERIAL = 3,
    DROP_TIME = 4,
    DROP_PORT_BESIDE_SLOT = 5,  // only when every row shown has a slot
    DROP_STAGE = 6,
    DROP_PROGRESS = 7,  // first its bar goes, leaving the percentage
    DROP_LAST = 8,
};

// The columns the result may take when the table is fitted: room for a word or two; the rest may be cut.
constexpr size_t RESULT_FIT_WIDTH = 28;
// The cells of the progress bar: "[#####.....] 50%".
constexpr int BAR = 10;

// A table column: cells for the rows shown, its width, and how soon it makes
// room on a narrow terminal (lowest first). A column with a narrow form takes
// that first, and goes at its next chance.
struct Column {
    std::string title;
    std::vector<std::string> cells;
    int dropAt;  // 0: never
    std::vector<std::string> narrow;
    std::string narrowTitle;
    bool dropped = false;
    size_t minWidth = 0;  // so that the columns do not shift as the rows move on

    size_t Width() const
    {
        size_t w = std::max(minWidth, VisibleWidth(title));
        for (const auto& c : cells)
            w = std::max(w, VisibleWidth(c));
        return w;
    }
};

// The rows worth a line when not all fit: running, then failed, then waiting, then done.
int Relevance(const StationRow& r)
{
    if (r.running)
        return 0;
    if (!r.result)
        return 2;
    if (Failed(*r.result))
        return 1;
    return r.result->Passed() ? 4 : 3;
}

struct ShownRows {
    std::vector<const StationRow*> rows;
    size_t hidden = 0;
};

// Which rows: all, or the most relevant that fit `budget` lines with `fixed` others, and a line saying
// how many are left out.
ShownRows ChooseRows(const StationBoard& board, size_t budget, size_t fixed)
{
    ShownRows shown;
    for (const auto& r : board.rows)
        shown.rows.push_back(&r);
    if (fixed + shown.rows.size() <= budget)
        return shown;
    const size_t room = budget > fixed + 1 ? budget - fixed - 1 : 0;
    std::stable_sort(shown.rows.begin(), shown.rows.end(),
                     [](const StationRow* a, const StationRow* b) { return Relevance(*a) < Relevance(*b); });
    shown.hidden = shown.rows.size() - room;
    shown.rows.resize(room);
    // Back in the order first seen, so that a row keeps its place between redraws.
    std::sort(shown.rows.begin(), shown.rows.end());
    return shown;
}

// Which columns the table has at all.
struct ColumnSet {
    bool slot, port, serial;
};

// In the order drawn; the result last, so that a long one runs to the line's end. The slot is what
// the line calls a socket: it stays, and the port can go once every row shown has a slot.
std::vector<Column> EmptyColumns(const std::vector<const StationRow*>& shown, ColumnSet has)
{
    const bool allSlots = std::all_of(shown.begin(), shown.end(), [](auto* r) { return !r->slot.empty(); });
    const bool allPorts = std::all_of(shown.begin(), shown.end(), [](auto* r) { return !r->port.empty(); });
    std::vector<Column> cols;
    if (has.slot)
        cols.push_back({"SLOT", {}, DROP_NEVER, {}, {}, false});
    if (has.port)
        cols.push_back({"PORT", {}, allSlots ? DROP_PORT_BESIDE_SLOT : DROP_NEVER, {}, {}, false});
    cols.push_back({"NODE", {}, allPorts ? DROP_NODE_BESIDE_PORT : DROP_NEVER, {}, {}, false});
    if (has.serial)
        cols.push_back({"SERIAL", {}, DROP_SERIAL, {}, {}, false});
    cols.push_back({"STAGE", {}, DROP_STAGE, {}, {}, false, VisibleWidth("downloading")});
    cols.push_back({"PROGRESS", {}, DROP_PROGRESS, {}, "%", false, VisibleWidth("[##########] 100%")});
    cols.push_back({"VERSION", {}, DROP_VERSION, {}, {}, false});
    cols.push_back({"TIME", {}, DROP_TIME, {}, {}, false});
    cols.push_back({"RESULT", {}, DROP_NEVER, {}, {}, false});
    return cols;
}

// A row's cells, into the columns EmptyColumns made.
void AddCells(const StationRow& r, ColumnSet has, bool color, std::vector<Column>& cols)
{
    size_t c = 0;
    if (has.slot)
        cols[c++].cells.push_back(r.slot);
    if (has.port)
        cols[c++].cells.push_back(r.port);
    cols[c++].cells.push_back(r.node);
    if (has.serial)
        cols[c++].cells.push_back(r.serial);
    cols[c++].cells.push_back(r.state);
    std::string bar, percent;
    if (r.percent) {
        const int p = std::clamp(*r.percent, 0, 100);
        percent = std::to_string(p) + "%";
        bar = "[" + std::string(static_cast<size_t>(p * BAR / 100), '#') +
              std::string(static_cast<size_t>(BAR - p * BAR / 100), '.') + "] " + percent;
    }
    cols[c].cells.push_back(bar);
    cols[c++].narrow.push_back(percent);
    cols[c++].cells.push_back(r.version);
    cols[c++].cells.push_back(r.ms >= 0 ? Seconds(r.ms) : "");
    cols[c++].cells.push_back(r.result ? Coloured(ShortVerdict(*r.result), ColourOf(*r.result), color) : "");
}

// The width the columns left take, with two blanks between them; the result counts at most RESULT_FIT_WIDTH.
size_t TableWidth(const std::vector<Column>& cols)
{
    size_t sum = 0, n = 0;
    for (const auto& col : cols)
        if (!col.dropped) {
            sum += &col == &cols.back() ? std::min(col.Width(), RESULT_FIT_WIDTH) : col.Width();
            ++n;
        }
    return sum + 2 * (n ? n - 1 : 0);
}

// Columns make room, step by step, until the table fits `width` or none is left to go.
void MakeRoom(std::vector<Column>& cols, size_t width)
{
    for (int step = DROP_VERSION; step <= DROP_LAST && TableWidth(cols) > width; ++step)
        for (auto& col : cols)
            if (col.dropAt == step) {
                if (!col.narrow.empty() || !col.narrowTitle.empty()) {
                    col.cells = std::move(col.narrow);
                    col.title = col.narrowTitle;
                    col.narrow.clear();
                    col.narrowTitle.clear();
                    col.minWidth = 0;
                    col.dropAt = step + 1;
                } else {
                    col.dropped = true;
                }
                break;
            }
}

// One line of the columns left: each cell padded to its column's width, cut to the line's.
template <class CellOf>
std::string JoinCells(const std::vector<Column>& cols, size_t width, CellOf cellOf)
{
    std::string line;
    std::vector<const Column*> live;
    for (const auto& col : cols)
        if (!col.dropped)
            live.push_back(&col);
    for (size_t i = 0; i < live.size(); ++i) {
        const std::string cell = cellOf(*live[i]);
        line += i + 1 < live.size() ? Pad(cell, live[i]->Width()) + "  " : cell;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return CutToWidth(line, width);
}

}  // namespace

std::vector<std::string> StationTableLines(const StationBoard& board, int columns, int rows, bool color)
{
    const size_t width = static_cast<size_t>(std::max(columns - 1, 1));
    const size_t budget = static_cast<size_t>(std::max(rows - 1, 1));
    // The counter, the header and the footer.
    const size_t fixed = 2 + (board.footer.empty() ? 0 : 1);
    const ShownRows shown = ChooseRows(board, budget, fixed);

    const auto any = [&](auto has) { return std::any_of(board.rows.begin(), board.rows.end(), has); };
    const ColumnSet has{any([](auto& r) { return !r.slot.empty(); }), any([](auto& r) { return !r.port.empty(); }),
                        any([](auto& r) { return !r.serial.empty(); })};
    std::vector<Column> cols = EmptyColumns(shown.rows, has);
    for (const StationRow* r : shown.rows)
        AddCells(*r, has, color, cols);
    MakeRoom(cols, width);

    std::vector<std::string> lines;
    lines.push_back(CutToWidth(StationCounterLine(board, color), width));
    lines.push_back(JoinCells(cols, width, [](const Column& col) { return col.title; }));
    for (size_t i = 0; i < shown.rows.size(); ++i)
        lines.push_back(JoinCells(cols, width, [i](const Column& col) { return col.cells[i]; }));
    if (shown.hidden)
        lines.push_back(CutToWidth("\u2026 " + std::to_string(shown.hidden) + " more", width));
    if (!board.footer.empty())
        lines.push_back(CutToWidth(board.footer, width));
    // Too short a screen even for those: the counter and the header matter most.
    if (lines.size() > budget)
        lines.resize(budget);
    return lines;
}

std::string StationCounterLine(const StationBoard& board, bool color)
{
    const auto running = std::count_if(board.rows.begin(), board.rows.end(), [](const auto& r) { return r.running; });
    const std::string rate = board.perHour ? std::to_string(*board.perHour) : std::string("--");
    return Coloured("PASS " + std::to_string(board.passed), "\033[1;32m", color) + "  " +
           Coloured("FAIL " + std::to_string(board.failed), board.failed ? "\033[1;31m" : "\033[1m", color) + "  " +
           Coloured("RUNNING " + std::to_string(running), "\033[1m", color) + "  " +
           Coloured(rate + "/h", "\033[1m", color) +
           (board.serverWaiting > 0
                ? "  " + Coloured("server: " + std::to_string(board.serverWaiting) + " waiting", "\033[1;33m", color)
                : std::string());
}

std::optional<int64_t> UnitsPerHour(const std::vector<int64_t>& finishedAtMs, int64_t nowMs)
{
    if (nowMs < RATE_SETTLE_MS)
        return std::nullopt;
    const int64_t from = std::max<int64_t>(nowMs - RATE_WINDOW_MS, 0);
    const auto units =
        std::count_if(finishedAtMs.begin(), finishedAtMs.end(), [&](int64_t t) { return t >= from && t <= nowMs; });
    return static_cast<int64_t>(units) * 3600000 / (nowMs - from);
}
