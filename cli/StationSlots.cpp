// SPDX-License-Identifier: MIT
// The station's slot view: a counter line, then a large tile per slot of the line.
#include <algorithm>
#include <map>

#include "cli/StationView.h"
#include "cli/StationWords.h"
#include "cli/TerminalText.h"

namespace {

// What a tile says of its unit: a word first, then a line of detail.
struct TileState {
    std::string word;    // IDLE, RUNNING 45%, PASS, FAIL, ATTENTION, ...
    std::string detail;  // the bar, the failed step, what to do
    const char* sgr;     // the tile's colours: the word says it too
};

std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

TileState TileStateOf(const StationRow* row)
{
    constexpr const char* kIdle = "\033[2m";
    if (!row)
        return {"IDLE", "", kIdle};
    if (row->running) {
        const int p = std::clamp(row->percent.value_or(0), 0, 100);
        constexpr int BAR = 10;
        const std::string bar =
            "[" + std::string(size_t(p * BAR / 100), '#') + std::string(size_t(BAR - p * BAR / 100), '.') + "]";
        return {"RUNNING " + std::to_string(p) + "%", row->percent ? bar : row->state, "\033[30;46m"};
    }
    if (!row->result)
        return {row->state == "seen" ? "IDLE" : Upper(row->state), "", kIdle};
    const RunResult& r = *row->result;
    if (r.Passed() || r.outcome == Outcome::Current)
        return {r.ResultText(), row->version, "\033[30;42m"};
    if (r.outcome == Outcome::Switched)
        return {"SWITCHED", "waiting for its dongle", "\033[30;43m"};
    // Left in the socket half written, or stopped: the unit must be handled before anything else.
    if (r.outcome == Outcome::Left)
        return {"ATTENTION", "LEFT: plug it in again", "\033[30;43m"};
    if (r.stopped)
        return {"ATTENTION", "stopped" + (r.failedStep.empty() ? std::string() : " at " + r.failedStep), "\033[30;43m"};
    if (Failed(r))
        return {r.ResultText(), r.failedStep.empty() ? r.cause : r.failedStep, "\033[97;41m"};
    return {r.ResultText(), "", kIdle};
}

// A tile: one slot of the line, or one port no slot names, and the unit shown there.
struct Tile {
    std::string name;
    const StationRow* row = nullptr;
};

// One tile per slot of the line, in its order; then one per port no slot names. A slot's unit is
// the one running there, else the last seen there.
std::vector<Tile> PlaceTiles(const StationBoard& board, const std::vector<std::string>& slots)
{
    std::vector<Tile> tiles;
    std::map<std::string, size_t> bySlot;
    for (const std::string& s : slots) {
        bySlot.emplace(s, tiles.size());
        tiles.push_back({s, nullptr});
    }
    for (const StationRow& r : board.rows) {
        const auto it = r.slot.empty() ? bySlot.end() : bySlot.find(r.slot);
        if (it == bySlot.end()) {
            bySlot.emplace(r.slot.empty() ? "\n" + r.node : r.slot, tiles.size());
            tiles.push_back({!r.slot.empty() ? r.slot : !r.port.empty() ? r.port : r.node, &r});
            continue;
        }
        Tile& t = tiles[it->second];
        if (!t.row || !t.row->running)
            t.row = &r;
    }
    return tiles;
}

constexpr size_t kMinWidth = 12, kMinHeight = 3, kGap = 1;

struct Grid {
    size_t across = 0, down = 0, tileW = 0, tileH = 0;
    size_t shown = 0;  // the tiles that fit; the rest are counted on a line of their own
};

// The grid that gives the biggest tiles: as many across as make them at least kMinWidth wide and
// kMinHeight high; tiles that still do not fit are counted on a line of their own.
Grid ChooseGrid(size_t tiles, size_t width, size_t area)
{
    Grid g;
    for (size_t a = 1; a <= std::max<size_t>(tiles, 1); ++a) {
        const size_t d = (tiles + a - 1) / a;
        const size_t w = (width + kGap) / a - kGap;
        const size_t h = d ? area / d : area;
        if (w < kMinWidth)
            break;
        if (h < kMinHeight)
            continue;
        // Tiles that read from afar: a column is about a third of a line's height, so the one whose
        // shorter side, so counted, is longest; of equals, the biggest. A hub's 4x4 stays 4x4 at 80x24.
        const auto score = [](size_t tw, size_t th) { return std::min(tw / 3, th); };
        if (!g.across || score(w, h) > score(g.tileW, g.tileH) ||
            (score(w, h) == score(g.tileW, g.tileH) && w * h > g.tileW * g.tileH)) {
            g.across = a;
            g.down = d;
            g.tileW = w;
            g.tileH = h;
        }
    }
    g.shown = tiles;
    if (!g.across) {
        // Too small for every tile: the biggest grid of the smallest tiles, and a count of the rest.
        g.across = std::max<size_t>((width + kGap) / (kMinWidth + kGap), 1);
        g.down = area > 1 ? (area - 1) / kMinHeight : 0;
        g.tileW = kMinWidth;
        g.tileH = kMinHeight;
        g.shown = std::min(tiles, g.across * g.down);
    }
    return g;
}

// The screen lines of one row of the grid, tile beside tile. A tile's inner lines: its name, its word,
// its detail, its serial, centred between the borders.
std::vector<std::string> DrawBand(const std::vector<Tile>& tiles, const Grid& g, size_t gridRow, bool color)
{
    const bool borders = g.tileH >= 5;
    const size_t inner = borders ? g.tileH - 2 : g.tileH;
    const size_t innerW = borders ? g.tileW - 2 : g.tileW;
    std::vector<std::string> band(g.tileH);
    for (size_t i = gridRow * g.across; i < std::min(g.shown, (gridRow + 1) * g.across); ++i) {
        const Tile& t = tiles[i];
        const TileState st = TileStateOf(t.row);
        std::vector<std::string> text = {t.name, st.word};
        if (!st.detail.empty())
            text.push_back(st.detail);
        if (t.row && !t.row->serial.empty())
            text.push_back(t.row->serial);
        text.resize(std::min(text.size(), inner));
        const size_t top = (inner - text.size()) / 2;
        for (size_t line = 0; line < g.tileH; ++line) {
            std::string cell;
            if (borders && (line == 0 || line + 1 == g.tileH)) {
                cell = "+" + std::string(g.tileW - 2, '-') + "+";
            } else {
                const size_t at = borders ? line - 1 : line;
                const std::string content =
                    Centered(at >= top && at - top < text.size() ? text[at - top] : std::string(), innerW);
                const std::string body = color ? st.sgr + content + SGR_RESET : content;
                cell = borders ? "|" + body + "|" : body;
            }
            band[line] += (i % g.across ? std::string(kGap, ' ') : std::string()) + cell;
        }
    }
    for (auto& l : band)
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
    return band;
}

}  // namespace

std::vector<std::string> StationSlotLines(const StationBoard& board, const std::vector<std::string>& slots, int columns,
                                          int rows, bool color)
{
    const size_t width = static_cast<size_t>(std::max(columns - 1, 1));
    const size_t budget = static_cast<size_t>(std::max(rows - 1, 1));
    const std::vector<Tile> tiles = PlaceTiles(board, slots);

    std::vector<std::string> lines;
    lines.push_back(CutToWidth(StationCounterLine(board, color), width));
    const size_t fixed = 1 + (board.footer.empty() ? 0 : 1);
    const size_t area = budget > fixed ? budget - fixed : 0;
    const Grid grid = ChooseGrid(tiles.size(), width, area);
    for (size_t gridRow = 0; gridRow * grid.across < grid.shown; ++gridRow)
        for (const std::string& l : DrawBand(tiles, grid, gridRow, color))
            lines.push_back(CutToWidth(l, width));
    if (grid.shown < tiles.size())
        lines.push_back(CutToWidth("\u2026 " + std::to_string(tiles.size() - grid.shown) + " more", width));
    if (!board.footer.empty())
        lines.push_back(CutToWidth(board.footer, width));
    if (lines.size() > budget)
        lines.resize(budget);
    return lines;
}
