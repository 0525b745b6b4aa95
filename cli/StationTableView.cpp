// SPDX-License-Identifier: MIT
// The station's live table on a terminal: one row per port (or a tile per
// slot), redrawn in place under the messages, which scroll above it.
#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <sstream>

#include "cli/Station.h"
#include "cli/StationView.h"
#include "cli/StationWords.h"
#include "cli/TerminalText.h"

namespace {

using Clock = std::chrono::steady_clock;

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
