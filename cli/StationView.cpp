// SPDX-License-Identifier: MIT
// The station's three ways of telling what happens: one JSON object per line
// for scripts, plain lines for logs, and a live table (one row per port) on a
// terminal.
#include "cli/StationView.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>

#include "cli/EventJson.h"
#include "cli/Station.h"
#include "os/Terminal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* BELL = "\a";
constexpr const char* RESET = "\033[0m";

std::string Seconds(int64_t ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

// A failure an operator must see: it rings the bell and counts as FAIL.
// A gamepad sent to download mode and a node without a dongle interface are neither.
bool Failed(const RunResult& r)
{
    return !r.Passed() && r.outcome != Outcome::Current && r.outcome != Outcome::Switched &&
           r.outcome != Outcome::NoDongle;
}

// Where the unit sits: its slot, as the line labels it; its port, so that the right one is pulled; its
// node when no port is known.
const std::string& PlaceOf(const RunResult& r, const std::string& node)
{
    return !r.slot.empty() ? r.slot : r.port.empty() ? node : r.port;
}

// The same, with the port after a slot: "A3  usb-0000:00:14.0-1.3".
std::string SlotAndPort(const RunResult& r, const std::string& node)
{
    return r.slot.empty() || r.port.empty() ? PlaceOf(r, node) : r.slot + "  " + r.port;
}

// "PASS", "FAIL at checksum read-back", "LEFT: plug it into A3 again":
// what a table's row has room for.
std::string ShortVerdict(const RunResult& r)
{
    if (r.outcome == Outcome::Left && (!r.slot.empty() || !r.port.empty()))
        return r.ResultText() + ": plug it into " + PlaceOf(r, r.port) + " again";
    return r.ResultText() + (r.stopped && !r.Passed() ? " (stopped)" : "") +
           (r.failedStep.empty() ? "" : " at " + r.failedStep);
}

const char* ColourOf(const RunResult& r)
{
    if (r.Passed() || r.outcome == Outcome::Current)
        return "\033[1;32m";
    if (r.outcome == Outcome::Switched)
        return "\033[1;33m";
    return Failed(r) ? "\033[1;31m" : "\033[1m";
}

std::string Coloured(const std::string& text, const char* sgr, bool color)
{
    return color ? sgr + text + RESET : text;
}

// The last byte of the escape sequence that starts at `i`. CSI: parameters up
// to a final byte in 0x40..0x7E; a lone ESC takes the next byte.
size_t EscapeEnd(std::string_view text, size_t i)
{
    if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E))
            ++i;
        return i;
    }
    return i + 1;
}

// A colour (SGR) sequence: ESC [ digits and semicolons m.
bool IsColour(std::string_view seq)
{
    if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm')
        return false;
    return std::all_of(seq.begin() + 2, seq.end() - 1, [](char c) { return (c >= '0' && c <= '9') || c == ';'; });
}

}  // namespace

size_t VisibleWidth(std::string_view text)
{
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\033') {
            i = EscapeEnd(text, i);
        } else if ((c & 0xC0) != 0x80 && c >= 0x20 && c != 0x7F) {
            ++columns;  // a code point's first byte
        }
    }
    return columns;
}

std::string CutToWidth(std::string_view text, size_t columns)
{
    const bool cut = VisibleWidth(text) > columns;
    std::string out;
    size_t used = 0;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\033') {
            const size_t from = i;
            i = EscapeEnd(text, i);
            // Our colours pass; any other sequence (a cursor move, a title, a clear) is no text of a row.
            if (IsColour(text.substr(from, i - from + 1))) {
                out.append(text.substr(from, i - from + 1));
                escaped = true;
            }
            continue;
        }
        const bool starts = (c & 0xC0) != 0x80;
        if (starts && c >= 0x20 && c != 0x7F) {
            if (cut && used == columns)
                break;
            ++used;
        }
        out += static_cast<char>(c);
    }
    if (escaped && cut)
        out += RESET;
    return out;
}

namespace {

// Lines of at most `columns`, broken after a blank where there is one; the
// later ones indented under the first's text.
std::vector<std::string> WrapToWidth(const std::string& line, size_t columns)
{
    const std::string indent = "    ";
    std::vector<std::string> out;
    std::string rest = line;
    while (VisibleWidth(rest) > columns && columns > indent.size() + 1) {
        std::string head = CutToWidth(rest, columns);
        const size_t blank = head.rfind(' ');
        if (blank != std::string::npos && blank > indent.size())
            head.resize(blank);
        out.push_back(head);
        rest = rest.substr(std::min(rest.size(), head.size()));
        rest = indent + rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    }
    out.push_back(rest);
    return out;
}

// Said whenever a run's record is not in the database: a count that reads "all passed" must not hide it.
std::string RecordsLine(const StationSummary& s)
{
    std::string line;
    if (s.recordsLost)
        line =
            std::to_string(s.recordsLost) + " run(s) NOT RECORDED: neither the history nor its spool could be written";
    if (s.recordsSpooled)
        line += (line.empty() ? "" : "; ") + std::to_string(s.recordsSpooled) +
                " record(s) only in the spool beside the history, added by its next write";
    if (s.serverWaiting)
        line += (line.empty() ? "" : "; ") + std::to_string(s.serverWaiting) +
                " run(s) not yet on the history server: `q7-upgrade-cli history sync` sends them";
    return line.empty() ? line : "history: " + line;
}

// One unit of the attention list: where it is, which unit, how it ended, how often it was tried.
std::string AttentionLine(const StationAttention& a)
{
    std::string line = "  " + (a.slot.empty() ? a.port : a.slot + "  " + a.port) + "  " +
                       (a.serial.empty() ? std::string("(no serial)") : a.serial) + "  " + a.result +
                       (a.failedStep.empty() ? "" : " at " + a.failedStep) + "  " + std::to_string(a.tries) +
                       (a.tries == 1 ? " try" : " tries");
    if (a.passedUtc)
        return line + "  passed on a later try";
    return a.cause.empty() ? line : line + ": " + a.cause;
}

}  // namespace

std::vector<std::string> StationSummaryLines(const StationSummary& s, int columns, int rows)
{
    std::vector<std::string> lines;
    // A dongle that was never opened was not upgraded: it is counted apart.
    const int notOpened = static_cast<int>(std::count_if(s.runs.begin(), s.runs.end(), [](const StationUnitRun& run) {
        return Failed(run.result) && run.result.failedStep == OPEN_STEP;
    }));
    const int failedUpgrades = s.failed - std::min(notOpened, s.failed);
    std::string head = "summary: " + std::to_string(s.passed + failedUpgrades) +
                       " upgraded: " + std::to_string(s.passed) + " passed, " + std::to_string(failedUpgrades) +
                       " failed";
    if (notOpened)
        head += "; " + std::to_string(notOpened) + " could not be opened";
    if (s.current)
        head += "; " + std::to_string(s.current) + " already up to date";
    if (s.switched)
        head += "; " + std::to_string(s.switched) + " gamepad(s) switched to download mode";
    if (s.skipped)
        head += "; " + std::to_string(s.skipped) + " node(s) without a dongle interface";
    if (s.notStarted)
        head += "; " + std::to_string(s.notStarted) + " not started";
    if (!s.switchedNotBack.empty())
        head += "; " + std::to_string(s.switchedNotBack.size()) + " need attention";
    lines.push_back(head);
    if (const std::string records = RecordsLine(s); !records.empty())
        lines.push_back(records);
    // Left in download mode without firmware: as much a unit to take aside as a failure.
    for (const std::string& place : s.switchedNotBack) {
        // Its slot, from its run: the place is its port (or node).
        const auto run = std::find_if(s.runs.begin(), s.runs.end(), [&](const StationUnitRun& r) {
            return !r.result.slot.empty() && (r.result.port == place || (r.result.port.empty() && r.node == place));
        });
        lines.push_back("  " + (run == s.runs.end() ? place : run->result.slot + "  " + place) +
                        "  needs attention: switched to download mode, its dongle never came back: " +
                        "plug it in again for its upgrade");
    }

    auto line = [](const StationUnitRun& run) {
        return "  " + SlotAndPort(run.result, run.node) + "  " + ShortVerdict(run.result) + "  " +
               std::to_string(run.result.durationMs) + " ms";
    };
    // Failures first: the units to take aside.
    std::vector<const StationUnitRun*> others;
    for (const StationUnitRun& run : s.runs) {
        if (Failed(run.result))
            lines.push_back(line(run));
        else
            others.push_back(&run);
    }
    std::string pace;
    if (s.passed + s.failed > 0)
        pace = "time per unit: " + std::to_string(s.meanUnitMs) + " ms a run on average; with the runs side by " +
               "side, one unit every " + std::to_string(s.perUnitMs) + " ms (" + std::to_string(s.busyMs) +
               " ms with upgrades running)";

    auto finish = [&](bool passesInOne) {
        std::vector<std::string> out = lines;
        if (passesInOne) {
            std::map<std::string, std::vector<std::string>> byResult;
            for (const StationUnitRun* run : others)
                byResult[run->result.ResultText()].push_back(PlaceOf(run->result, run->node));
            for (const auto& [result, places] : byResult) {
                std::string all = "  " + std::to_string(places.size()) + " " + result + ":";
                for (size_t i = 0; i < places.size(); ++i) {
                    const std::string more = " \u2026 " + std::to_string(places.size() - i) + " more";
                    if (columns > 1 && VisibleWidth(all + " " + places[i] + more) >= static_cast<size_t>(columns)) {
                        all += more;
                        break;
                    }
                    all += " " + places[i];
                }
                out.push_back(all);
            }
        } else {
            for (const StationUnitRun* run : others)
                out.push_back(line(*run));
        }
        if (!pace.empty())
            out.push_back(pace);
        // Last, nearest the prompt: the units to take aside, and those a later try already set right.
        if (!s.attention.empty()) {
            const auto resolved = std::count_if(s.attention.begin(), s.attention.end(),
                                                [](const StationAttention& a) { return a.passedUtc.has_value(); });
            const auto open = static_cast<int64_t>(s.attention.size()) - resolved;
            out.push_back("needs attention: " + std::to_string(open) + " unit(s)" +
                          (resolved ? ", and " + std::to_string(resolved) + " that passed on a later try" : ""));
            for (const bool laterPassed : {false, true})
                for (const StationAttention& a : s.attention)
                    if (a.passedUtc.has_value() == laterPassed)
                        out.push_back(AttentionLine(a));
        }
        if (columns <= 1)
            return out;
        // Nothing redraws a summary: its lines wrap at a word rather than lose their ends.
        std::vector<std::string> wrapped;
        for (const auto& l : out)
            for (auto& part : WrapToWidth(l, static_cast<size_t>(columns - 1)))
                wrapped.push_back(std::move(part));
        return wrapped;
    };
    // On a screen too short for all (the shell's prompt takes a line too), the
    // passes share a line: the summary stays whole on the last screen.
    std::vector<std::string> all = finish(false);
    if (rows > 0 && all.size() + 2 > static_cast<size_t>(rows))
        return finish(true);
    return all;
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

namespace {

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

std::string Pad(const std::string& s, size_t width)
{
    const size_t w = VisibleWidth(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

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

}  // namespace

std::vector<std::string> StationTableLines(const StationBoard& board, int columns, int rows, bool color)
{
    const size_t width = static_cast<size_t>(std::max(columns - 1, 1));
    const size_t budget = static_cast<size_t>(std::max(rows - 1, 1));

    // Which rows: all, or the most relevant that fit and a line saying how many are left out.
    const size_t fixed = 2 + (board.footer.empty() ? 0 : 1);
    std::vector<const StationRow*> shown;
    for (const auto& r : board.rows)
        shown.push_back(&r);
    size_t hidden = 0;
    if (fixed + shown.size() > budget) {
        const size_t room = budget > fixed + 1 ? budget - fixed - 1 : 0;
        std::stable_sort(shown.begin(), shown.end(),
                         [](const StationRow* a, const StationRow* b) { return Relevance(*a) < Relevance(*b); });
        hidden = shown.size() - room;
        shown.resize(room);
        // Back in the order first seen, so that a row keeps its place between redraws.
        std::sort(shown.begin(), shown.end());
    }

    const bool anySlot = std::any_of(board.rows.begin(), board.rows.end(), [](auto& r) { return !r.slot.empty(); });
    const bool allSlots = std::all_of(shown.begin(), shown.end(), [](auto* r) { return !r->slot.empty(); });
    const bool anyPort = std::any_of(board.rows.begin(), board.rows.end(), [](auto& r) { return !r.port.empty(); });
    const bool allPorts = std::all_of(shown.begin(), shown.end(), [](auto* r) { return !r->port.empty(); });
    const bool anySerial = std::any_of(board.rows.begin(), board.rows.end(), [](auto& r) { return !r.serial.empty(); });

    // In the order drawn; the result last, so that a long one runs to the line's end. The slot is what
    // the line calls a socket: it stays, and the port can go once every row shown has a slot.
    std::vector<Column> cols;
    if (anySlot)
        cols.push_back({"SLOT", {}, 0, {}, {}, false});
    if (anyPort)
        cols.push_back({"PORT", {}, allSlots ? 5 : 0, {}, {}, false});
    cols.push_back({"NODE", {}, allPorts ? 2 : 0, {}, {}, false});
    if (anySerial)
        cols.push_back({"SERIAL", {}, 3, {}, {}, false});
    cols.push_back({"STAGE", {}, 6, {}, {}, false, VisibleWidth("downloading")});
    cols.push_back({"PROGRESS", {}, 7, {}, "%", false, VisibleWidth("[##########] 100%")});
    cols.push_back({"VERSION", {}, 1, {}, {}, false});
    cols.push_back({"TIME", {}, 4, {}, {}, false});
    cols.push_back({"RESULT", {}, 0, {}, {}, false});
    for (const StationRow* r : shown) {
        size_t c = 0;
        if (anySlot)
            cols[c++].cells.push_back(r->slot);
        if (anyPort)
            cols[c++].cells.push_back(r->port);
        cols[c++].cells.push_back(r->node);
        if (anySerial)
            cols[c++].cells.push_back(r->serial);
        cols[c++].cells.push_back(r->state);
        std::string bar, percent;
        if (r->percent) {
            constexpr int BAR = 10;
            const int p = std::clamp(*r->percent, 0, 100);
            percent = std::to_string(p) + "%";
            bar = "[" + std::string(static_cast<size_t>(p * BAR / 100), '#') +
                  std::string(static_cast<size_t>(BAR - p * BAR / 100), '.') + "] " + percent;
        }
        cols[c].cells.push_back(bar);
        cols[c++].narrow.push_back(percent);
        cols[c++].cells.push_back(r->version);
        cols[c++].cells.push_back(r->ms >= 0 ? Seconds(r->ms) : "");
        cols[c++].cells.push_back(r->result ? Coloured(ShortVerdict(*r->result), ColourOf(*r->result), color) : "");
    }

    // The result needs room for a word or two; the rest of it may be cut.
    auto total = [&] {
        size_t sum = 0, n = 0;
        for (const auto& col : cols)
            if (!col.dropped) {
                sum += &col == &cols.back() ? std::min<size_t>(col.Width(), 28) : col.Width();
                ++n;
            }
        return sum + 2 * (n ? n - 1 : 0);
    };
    for (int step = 1; step <= 8 && total() > width; ++step)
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

    auto join = [&](auto cellOf) {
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
    };

    std::vector<std::string> lines;
    lines.push_back(CutToWidth(StationCounterLine(board, color), width));
    lines.push_back(join([](const Column& col) { return col.title; }));
    for (size_t i = 0; i < shown.size(); ++i)
        lines.push_back(join([i](const Column& col) { return col.cells[i]; }));
    if (hidden)
        lines.push_back(CutToWidth("\u2026 " + std::to_string(hidden) + " more", width));
    if (!board.footer.empty())
        lines.push_back(CutToWidth(board.footer, width));
    // Too short a screen even for those: the counter and the header matter most.
    if (lines.size() > budget)
        lines.resize(budget);
    return lines;
}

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

std::string Centered(const std::string& text, size_t width)
{
    const std::string cut = CutToWidth(text, width);
    const size_t w = VisibleWidth(cut);
    const size_t left = (width - w) / 2;
    return std::string(left, ' ') + cut + std::string(width - w - left, ' ');
}

}  // namespace

std::vector<std::string> StationSlotLines(const StationBoard& board, const std::vector<std::string>& slots, int columns,
                                          int rows, bool color)
{
    const size_t width = static_cast<size_t>(std::max(columns - 1, 1));
    const size_t budget = static_cast<size_t>(std::max(rows - 1, 1));

    // One tile per slot of the line, in its order; then one per port no slot names. A slot's unit is
    // the one running there, else the last seen there.
    struct Tile {
        std::string name;
        const StationRow* row = nullptr;
    };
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

    std::vector<std::string> lines;
    lines.push_back(CutToWidth(StationCounterLine(board, color), width));
    const size_t fixed = 1 + (board.footer.empty() ? 0 : 1);
    const size_t area = budget > fixed ? budget - fixed : 0;

    // The grid that gives the biggest tiles: as many across as make them at least kMinWidth wide and
    // kMinHeight high; tiles that still do not fit are counted on a line of their own.
    constexpr size_t kMinWidth = 12, kMinHeight = 3, kGap = 1;
    size_t across = 0, down = 0, tileW = 0, tileH = 0;
    for (size_t a = 1; a <= std::max<size_t>(tiles.size(), 1); ++a) {
        const size_t d = (tiles.size() + a - 1) / a;
        const size_t w = (width + kGap) / a - kGap;
        const size_t h = d ? area / d : area;
        if (w < kMinWidth)
            break;
        if (h < kMinHeight)
            continue;
        // Tiles that read from afar: a column is about a third of a line's height, so the one whose
        // shorter side, so counted, is longest; of equals, the biggest. A hub's 4x4 stays 4x4 at 80x24.
        const auto score = [](size_t tw, size_t th) { return std::min(tw / 3, th); };
        if (!across || score(w, h) > score(tileW, tileH) ||
            (score(w, h) == score(tileW, tileH) && w * h > tileW * tileH)) {
            across = a;
            down = d;
            tileW = w;
            tileH = h;
        }
    }
    size_t shown = tiles.size();
    if (!across) {
        // Too small for every tile: the biggest grid of the smallest tiles, and a count of the rest.
        across = std::max<size_t>((width + kGap) / (kMinWidth + kGap), 1);
        down = area > 1 ? (area - 1) / kMinHeight : 0;
        tileW = kMinWidth;
        tileH = kMinHeight;
        shown = std::min(tiles.size(), across * down);
    }
    // A tile's inner lines: its name, its word, its detail, its serial, centred between the borders.
    const bool borders = tileH >= 5;
    const size_t inner = borders ? tileH - 2 : tileH;
    const size_t innerW = borders ? tileW - 2 : tileW;
    for (size_t gridRow = 0; gridRow * across < shown; ++gridRow) {
        std::vector<std::string> band(tileH);
        for (size_t i = gridRow * across; i < std::min(shown, (gridRow + 1) * across); ++i) {
            const Tile& t = tiles[i];
            const TileState st = TileStateOf(t.row);
            std::vector<std::string> text = {t.name, st.word};
            if (!st.detail.empty())
                text.push_back(st.detail);
            if (t.row && !t.row->serial.empty())
                text.push_back(t.row->serial);
            text.resize(std::min(text.size(), inner));
            const size_t top = (inner - text.size()) / 2;
            for (size_t line = 0; line < tileH; ++line) {
                std::string cell;
                if (borders && (line == 0 || line + 1 == tileH)) {
                    cell = "+" + std::string(tileW - 2, '-') + "+";
                } else {
                    const size_t at = borders ? line - 1 : line;
                    const std::string content =
                        Centered(at >= top && at - top < text.size() ? text[at - top] : std::string(), innerW);
                    const std::string body = color ? st.sgr + content + RESET : content;
                    cell = borders ? "|" + body + "|" : body;
                }
                band[line] += (i % across ? std::string(kGap, ' ') : std::string()) + cell;
            }
        }
        for (auto& l : band) {
            while (!l.empty() && l.back() == ' ')
                l.pop_back();
            lines.push_back(CutToWidth(l, width));
        }
    }
    if (shown < tiles.size())
        lines.push_back(CutToWidth("\u2026 " + std::to_string(tiles.size() - shown) + " more", width));
    if (!board.footer.empty())
        lines.push_back(CutToWidth(board.footer, width));
    if (lines.size() > budget)
        lines.resize(budget);
    return lines;
}

std::vector<std::string> ReadyLines(const ReadyEvent& ready)
{
    std::vector<std::string> lines;
    std::istringstream image(DescribeImage(ready.image));
    for (std::string line; std::getline(image, line);)
        lines.push_back(line);
    auto named = [](const std::string& what) { return what.empty() ? std::string("(none)") : what; };
    lines.push_back("station name: " + named(ready.station) + ", lot: " + named(ready.lot) +
                    ", operator: " + named(ready.operatorName));
    return lines;
}

namespace {

class CJsonStationView : public IStationView {
public:
    CJsonStationView(std::ostream& out, std::string session) : m_out(out), m_session(std::move(session)) {}

    void Ready(const ReadyEvent& ready) override { Line(ready); }
    void Queued(const std::string& node) override { Line(RunEvent(QueuedEvent{}, node)); }
    void Started(const std::string& node, pid_t pid, const std::string* simulate, const std::string& port,
                 const std::string& slot) override
    {
        Line(RunEvent(StartedEvent{pid, simulate ? std::optional<std::string>(*simulate) : std::nullopt, port, slot},
                      node));
    }
    void WorkerEvent(const RunEvent& event) override { Line(event); }
    void Removed(const std::string& node) override { Line(RunEvent(RemovedEvent{}, node)); }
    void NotStarted(const std::string& node) override { Line(RunEvent(NotStartedEvent{}, node)); }
    void Finishing() override { Line(FinishingEvent{}); }
    void Stopping() override { Line(StoppingEvent{}); }
    void Summary(const StationSummary& s) override { Line(SummaryEvent{s}); }

private:
    void Line(const RunEvent& event)
    {
        m_out << ToJsonLine(event, std::chrono::system_clock::now(), m_session) << '\n' << std::flush;
    }
    std::ostream& m_out;
    const std::string m_session;
};

// Lines a log can keep, each naming its node: stages, every 10 %, results.
// Also a terminal's that takes no cursor moves, which still gets its bell.
class CPlainStationView : public IStationView {
public:
    CPlainStationView(std::ostream& out, const ConsoleStyle& style) : m_out(out), m_style(style) {}

    void Ready(const ReadyEvent& ready) override
    {
        for (const std::string& line : ReadyLines(ready))
            Line("station", line);
        std::string what = ready.mode == StationMode::Simulate ? std::to_string(ready.dongles) + " simulated dongle(s)"
                                                               : std::string("watching for dongles");
        if (ready.maxParallel)
            what += ", at most " + std::to_string(ready.maxParallel) + " at once";
        Line("station", what + "; Ctrl-C lets the running upgrades finish, a second Ctrl-C stops them");
    }
    void Queued(const std::string& node) override { Line(node, "queued"); }
    void Started(const std::string& node, pid_t pid, const std::string* simulate, const std::string& port,
                 const std::string& slot) override
    {
        m_tenth[node] = -1;
        Line(node, "started (worker " + std::to_string(pid) + (simulate ? ", " + *simulate : "") +
                       (slot.empty() ? "" : ", slot " + slot) + (port.empty() ? "" : ", port " + port) + ")");
    }
    void WorkerEvent(const RunEvent& e) override
    {
        std::visit(Overloaded{
                       [&](const StageEvent& s) {
                           Line(e.node, std::string(StageName(s.stage)) +
                                            (s.serial.empty() ? std::string() : ", serial " + s.serial));
                       },
                       [&](const ProgressEvent& p) {
                           int& tenth = m_tenth[e.node];
                           if (p.percent / 10 != tenth) {
                               tenth = p.percent / 10;
                               Line(e.node, std::to_string(p.percent) + "%");
                           }
                       },
                       [&](const VersionEvent& v) {
                           Line(e.node, std::string("version ") + VersionWhenName(v.when) + " " + v.version);
                       },
                       [&](const MessageEvent& m) { Line(e.node, m.text); },
                       [&](const ResultEvent& re) {
                           const RunResult& r = re.result;
                           const std::string& version = r.versionAfter.empty() ? r.versionBefore : r.versionAfter;
                           std::string where;
                           if (!r.slot.empty())
                               where += ", slot " + r.slot;
                           if (!r.port.empty())
                               where += ", port " + r.port;
                           if (!r.serial.empty())
                               where += ", serial " + r.serial;
                           Line(e.node, Coloured(VerdictText(r), ColourOf(r), m_style.color) +
                                            (version.empty() ? "" : ", version " + version) + where + " (" +
                                            std::to_string(r.durationMs) + " ms)" +
                                            (r.message.empty() ? "" : ": " + r.message) +
                                            (Failed(r) && m_style.bell ? BELL : ""));
                       },
                       [&](const auto&) {},  // a station's own come through the view's other calls
                   },
                   e.body);
    }
    void Removed(const std::string& node) override { Line(node, "unplugged"); }
    void NotStarted(const std::string& node) override { Line(node, "not started: the station is ending"); }
    void Finishing() override
    {
        Line("station", "letting the running upgrades finish, starting no more; Ctrl-C again stops them");
    }
    void Stopping() override { Line("station", "stopping the running upgrades"); }
    void Summary(const StationSummary& s) override
    {
        for (const auto& line : StationSummaryLines(s))
            m_out << line << '\n';
        m_out << std::flush;
    }

private:
    void Line(const std::string& node, const std::string& text) { m_out << node << ": " << text << '\n' << std::flush; }
    std::ostream& m_out;
    ConsoleStyle m_style;
    std::map<std::string, int> m_tenth;
};

// One row per port, redrawn in place under the messages, which scroll above it.
class CTableStationView : public IStationView {
public:
    CTableStationView(std::ostream& out, const ConsoleStyle& style, std::function<TerminalSize()> size,
                      StationLayout layout, std::vector<std::string> slots)
        : m_out(out), m_style(style), m_size(std::move(size)), m_layout(layout), m_slots(std::move(slots))
    {
    }

    void Ready(const ReadyEvent& ready) override
    {
        for (const std::string& line : ReadyLines(ready))
            Message(line);
        std::string what = ready.mode == StationMode::Simulate ? std::to_string(ready.dongles) + " simulated dongle(s)"
                                                               : std::string("Watching for dongles");
        if (ready.maxParallel)
            what += ", at most " + std::to_string(ready.maxParallel) + " at once";
        m_board.footer = "Ctrl-C: let the running upgrades finish. Twice: stop them.";
        Message(what + ".");
    }
    void Queued(const std::string& node) override
    {
        Row(node).state = "queued";
        Dirty();
    }
    void Started(const std::string& node, pid_t, const std::string*, const std::string& port,
                 const std::string& slot) override
    {
        StationRow& r = Row(node);
        StationRow fresh;
        fresh.node = node;
        fresh.port = port.empty() ? r.port : port;
        fresh.slot = port.empty() ? r.slot : slot;
        // The serial is the new unit's, read at its open: the port's last unit may be another.
        r = std::move(fresh);
        r.state = "starting";
        r.running = true;
        r.ms = 0;
        m_start[node] = Clock::now();
        if (!m_firstStart)
            m_firstStart = Clock::now();
        Dirty();
    }
    void WorkerEvent(const RunEvent& e) override
    {
        StationRow& row = Row(e.node);
        std::visit(Overloaded{
                       [&](const StageEvent& s) {
                           row.state = StageName(s.stage);
                           if (!s.serial.empty())
                               row.serial = s.serial;
                           if (!s.port.empty())
                               row.port = s.port;
                       },
                       [&](const ProgressEvent& p) { row.percent = p.percent; },
                       [&](const VersionEvent& v) { row.version = v.version; },
                       [&](const MessageEvent& m) { Message(e.node + ": " + m.text); },
                       [&](const ResultEvent& re) { Ended(row, re.result); },
                       [&](const auto&) {},  // a station's own come through the view's other calls
                   },
                   e.body);
        Dirty();
    }
    void Removed(const std::string& node) override
    {
        Row(node).state = "unplugged";
        Dirty();
    }
    void NotStarted(const std::string& node) override
    {
        Row(node).state = "not started";
        Dirty();
    }
    void Finishing() override
    {
        m_board.footer = "Finishing the running upgrades, starting no more. Ctrl-C again: stop them.";
        Dirty();
    }
    void Stopping() override
    {
        m_board.footer = "Stopping the running upgrades.";
        Dirty();
    }
    void Summary(const StationSummary& s) override
    {
        m_board.footer.clear();
        Draw();
        const TerminalSize size = m_size();
        std::string text;
        for (const auto& line : StationSummaryLines(s, size.columns, size.rows))
            text += line + "\n";
        m_out << text << std::flush;
        m_drawn.clear();
    }
    int TickMs() const override
    {
        // Often enough to follow a resize of the terminal, and the running rows' clocks.
        constexpr int SIZE_CHECK_MS = 250;
        if (m_dirty)
            return std::clamp<int>(100 - static_cast<int>(MsSince(m_lastDraw)), 0, SIZE_CHECK_MS);
        return SIZE_CHECK_MS;
    }
    void Tick() override
    {
        const TerminalSize size = m_size();
        const bool resized = size.columns != m_drawnSize.columns || size.rows != m_drawnSize.rows;
        const bool running = std::any_of(m_board.rows.begin(), m_board.rows.end(), [](auto& r) { return r.running; });
        const int64_t since = MsSince(m_lastDraw);
        if (resized || (m_dirty && since >= 100) || (running && since >= 1000))
            Draw();
    }
    void ServerWaiting(int64_t waiting) override
    {
        m_dirty |= waiting != m_board.serverWaiting;
        m_board.serverWaiting = waiting;
    }

private:
    static int64_t MsSince(Clock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    }

    StationRow& Row(const std::string& node)
    {
        auto [it, added] = m_index.try_emplace(node, m_board.rows.size());
        if (added) {
            m_board.rows.emplace_back();
            m_board.rows.back().node = node;
        }
        return m_board.rows[it->second];
    }

    void Ended(StationRow& row, const RunResult& r)
    {
        row.running = false;
        row.state = "done";
        row.result = r;
        row.ms = r.durationMs;
        if (!r.port.empty())
            row.port = r.port;
        if (!r.slot.empty())
            row.slot = r.slot;
        if (!r.serial.empty())
            row.serial = r.serial;
        if (!r.versionAfter.empty())
            row.version = r.versionAfter;
        else if (row.version.empty())
            row.version = r.versionBefore;
        if (r.Passed())
            ++m_board.passed;
        else if (Failed(r))
            ++m_board.failed;
        if ((r.Passed() || Failed(r)) && m_firstStart)
            m_finishedAtMs.push_back(MsSince(*m_firstStart));
        if (Failed(r))
            m_bell = m_style.bell;
        // The row has room for the step; the cause goes with the message above it. Advice of
        // more lines (the udev rule's commands) goes below the table, once for all the rows it concerns.
        const size_t newline = r.message.find('\n');
        const std::string said = r.message.substr(0, newline);
        if (!r.Passed() && (!said.empty() || !r.cause.empty()))
            Message((row.slot.empty() ? "" : row.slot + " ") + row.node + ": " + VerdictText(r) +
                    (said.empty() ? "" : ": " + said));
        if (newline != std::string::npos)
            Advise(r.message.substr(newline + 1));
    }

    void Advise(const std::string& block)
    {
        if (std::find(m_adviceBlocks.begin(), m_adviceBlocks.end(), block) != m_adviceBlocks.end())
            return;
        m_adviceBlocks.push_back(block);
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);)
            m_advice.push_back(line);
        Dirty();
    }

    void Dirty()
    {
        m_dirty = true;
        if (MsSince(m_lastDraw) >= 100)
            Draw();
    }

    // One line each: a line break inside one would throw the redraw's count of lines off.
    void Message(const std::string& text)
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            m_messages.push_back(line);
        Draw();
    }

    // The screen lines the last frame takes now: as drawn, or more where a
    // narrower terminal has wrapped them (most terminals reflow on a resize).
    size_t DrawnLines(int columns) const
    {
        size_t n = 0;
        for (const size_t w : m_drawn)
            n += columns > 0 && w > static_cast<size_t>(columns) ? (w + columns - 1) / columns : 1;
        return n;
    }

    void Draw()
    {
        const TerminalSize size = m_size();
        const auto now = Clock::now();
        for (auto& r : m_board.rows)
            if (r.running)
                r.ms = MsSince(m_start[r.node]);
        if (m_firstStart)
            m_board.perHour = UnitsPerHour(m_finishedAtMs, MsSince(*m_firstStart));
        // The advice below the table, whole (a command must copy as one line): the table gets the rest.
        size_t adviceRows = 0;
        for (const auto& a : m_advice)
            adviceRows +=
                size.columns > 0 ? std::max<size_t>(1, (VisibleWidth(a) + size.columns - 1) / size.columns) : 1;
        const int tableRows = std::max(size.rows - static_cast<int>(adviceRows), std::min(size.rows, 6));
        std::vector<std::string> lines =
            m_layout == StationLayout::Slots
                ? StationSlotLines(m_board, m_slots, size.columns, tableRows, m_style.color)
                : StationTableLines(m_board, size.columns, tableRows, m_style.color);
        for (const auto& a : m_advice)
            lines.push_back(a);

        // Each line erases the rest of the old one, and what is left below goes
        // last: an erase of the whole screen from its top would make some
        // terminals (tmux) keep a copy of the old table in their scrollback.
        // A terminal made shorter keeps the cursor's line and pushes the top of the last frame into its
        // scrollback, out of a cursor move's reach; made taller again, it pulls the newest of those lines
        // back above the cursor (tmux does): the redraw reaches back over them, or they stay as a stale
        // counter and header.
        size_t up = DrawnLines(size.columns);
        if (size.rows < m_drawnSize.rows && up > static_cast<size_t>(std::max(size.rows - 1, 0)))
            m_lostAbove += up - static_cast<size_t>(std::max(size.rows - 1, 0));
        if (size.rows > m_drawnSize.rows && m_lostAbove) {
            const size_t back = std::min(m_lostAbove, static_cast<size_t>(size.rows - m_drawnSize.rows));
            up += back;
            m_lostAbove -= back;
        }
        std::string frame;
        if (up)
            frame += "\033[" + std::to_string(up) + "F";
        for (const auto& m : m_messages)
            for (const auto& part : WrapToWidth(m, static_cast<size_t>(std::max(size.columns - 1, 1))))
                frame += part + "\033[K\n";
        m_messages.clear();
        m_drawn.clear();
        for (const auto& l : lines) {
            frame += l + "\033[K\n";
            m_drawn.push_back(VisibleWidth(l));
        }
        frame += "\033[J";
        if (m_bell)
            frame += BELL;
        m_bell = false;
        m_out << frame << std::flush;
        m_drawnSize = size;
        m_dirty = false;
        m_lastDraw = now;
    }

    std::ostream& m_out;
    ConsoleStyle m_style;
    std::function<TerminalSize()> m_size;
    StationLayout m_layout;
    std::vector<std::string> m_slots;  // the tiles of the slot view, in the line's order
    StationBoard m_board;
    std::map<std::string, size_t> m_index;
    std::map<std::string, Clock::time_point> m_start;
    std::optional<Clock::time_point> m_firstStart;
    std::vector<int64_t> m_finishedAtMs;  // each unit's end, from the first start
    std::vector<std::string> m_messages;
    std::vector<std::string> m_adviceBlocks;  // each kind of advice once
    std::vector<std::string> m_advice;        // its lines, in the order first given
    std::vector<size_t> m_drawn;              // the visible width of each line of the last frame
    TerminalSize m_drawnSize;
    size_t m_lostAbove = 0;  // lines of earlier frames a shorter terminal pushed into its scrollback
    bool m_dirty = false;
    bool m_bell = false;
    Clock::time_point m_lastDraw;
};

}  // namespace

std::unique_ptr<IStationView> CreateTableStationView(std::ostream& out, const ConsoleStyle& style,
                                                     std::function<TerminalSize()> size, StationLayout layout,
                                                     std::vector<std::string> slots)
{
    return std::make_unique<CTableStationView>(out, style, std::move(size), layout, std::move(slots));
}

std::unique_ptr<IStationView> CreateStationView(OutputMode mode, std::ostream& out, int fd, const ConsoleStyle& style,
                                                const std::string& session, StationLayout layout,
                                                const std::vector<std::string>& slots)
{
    switch (mode) {
    case OutputMode::Json: return std::make_unique<CJsonStationView>(out, session);
    case OutputMode::Terminal:
        // Without cursor moves (TERM=dumb) a table cannot be redrawn: plain lines then.
        if (style.cursor)
            return CreateTableStationView(
                out, style,
                [fd] {
                    return TerminalSize{TerminalColumns(fd), TerminalRows(fd)};
                },
                layout, slots);
        break;
    case OutputMode::Plain: break;
    }
    return std::make_unique<CPlainStationView>(out, style);
}
