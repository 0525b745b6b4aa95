// SPDX-License-Identifier: MIT
// The station's three ways of telling what happens: one JSON object per line
// for scripts, plain lines for logs, and a live table (one row per port) on a
// terminal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>

#include "cli/Station.h"
#include "os/Terminal.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Seconds(int64_t ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

// "PASS", "FAIL at checksum read-back": what a table's row has room for.
std::string ShortVerdict(const RunResult& r)
{
    return r.ResultText() + (r.failedStep.empty() ? "" : " at " + r.failedStep);
}

std::string SummaryText(const StationSummary& s)
{
    std::ostringstream out;
    out << "summary: " << (s.passed + s.failed) << " upgraded: " << s.passed << " passed, " << s.failed << " failed";
    if (s.skipped)
        out << "; " << s.skipped << " node(s) without a dongle interface";
    if (s.notStarted)
        out << "; " << s.notStarted << " not started";
    out << '\n';
    for (const StationUnitRun& run : s.runs)
        out << "  " << run.node << "  " << ShortVerdict(run.result) << "  " << run.result.durationMs << " ms\n";
    if (s.passed + s.failed > 0)
        out << "time per unit: " << s.meanUnitMs << " ms a run on average; " << s.perUnitMs
            << " ms at the station's pace (" << s.busyMs << " ms with upgrades running)\n";
    return out.str();
}

class CJsonStationView : public IStationView {
public:
    explicit CJsonStationView(std::ostream& out) : m_out(out) {}

    void Ready(const std::string& mode, size_t simulated, unsigned maxParallel) override
    {
        Line(ReadyEvent{mode == "simulate" ? StationMode::Simulate : StationMode::Hidraw, simulated, maxParallel});
    }
    void Queued(const std::string& node) override { Line(RunEvent(QueuedEvent{}, node)); }
    void Started(const std::string& node, pid_t pid, const std::string* simulate) override
    {
        Line(RunEvent(StartedEvent{pid, simulate ? std::optional<std::string>(*simulate) : std::nullopt}, node));
    }
    void WorkerEvent(const RunEvent& event) override { Line(event); }
    void Removed(const std::string& node) override { Line(RunEvent(RemovedEvent{}, node)); }
    void NotStarted(const std::string& node) override { Line(RunEvent(NotStartedEvent{}, node)); }
    void Finishing() override { Line(FinishingEvent{}); }
    void Stopping() override { Line(StoppingEvent{}); }
    void Summary(const StationSummary& s) override { Line(SummaryEvent{s}); }

private:
    void Line(const RunEvent& event) { m_out << ToJsonLine(event) << '\n' << std::flush; }
    std::ostream& m_out;
};

// Lines a log can keep, each naming its node: stages, every 10 %, results.
class CPlainStationView : public IStationView {
public:
    explicit CPlainStationView(std::ostream& out) : m_out(out) {}

    void Ready(const std::string& mode, size_t simulated, unsigned maxParallel) override
    {
        std::string what = mode == "simulate" ? std::to_string(simulated) + " simulated dongle(s)"
                                              : std::string("watching for dongles");
        if (maxParallel)
            what += ", at most " + std::to_string(maxParallel) + " at once";
        Line("station", what + "; Ctrl-C lets the running upgrades finish, a second Ctrl-C stops them");
    }
    void Queued(const std::string& node) override { Line(node, "queued"); }
    void Started(const std::string& node, pid_t pid, const std::string* simulate) override
    {
        m_tenth[node] = -1;
        Line(node, "started (worker " + std::to_string(pid) + (simulate ? ", " + *simulate : "") + ")");
    }
    void WorkerEvent(const RunEvent& e) override
    {
        std::visit(Overloaded{
                       [&](const StageEvent& s) { Line(e.node, StageName(s.stage)); },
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
                           Line(e.node, VerdictText(r) + (version.empty() ? "" : ", version " + version) + " (" +
                                            std::to_string(r.durationMs) + " ms)" +
                                            (r.message.empty() ? "" : ": " + r.message));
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
    void Summary(const StationSummary& s) override { m_out << SummaryText(s) << std::flush; }

private:
    void Line(const std::string& node, const std::string& text) { m_out << node << ": " << text << '\n' << std::flush; }
    std::ostream& m_out;
    std::map<std::string, int> m_tenth;
};

// One row per port, redrawn in place; messages scroll above it.
class CTableStationView : public IStationView {
public:
    CTableStationView(std::ostream& out, int fd) : m_out(out), m_fd(fd) {}

    void Ready(const std::string& mode, size_t simulated, unsigned maxParallel) override
    {
        std::string what = mode == "simulate" ? std::to_string(simulated) + " simulated dongle(s)"
                                              : std::string("Watching for dongles");
        if (maxParallel)
            what += ", at most " + std::to_string(maxParallel) + " at once";
        m_footer = "Ctrl-C: let the running upgrades finish. Twice: stop them.";
        Message(what + ".");
    }
    void Queued(const std::string& node) override
    {
        RowState& r = Row(node);
        r.state = "queued";
        r.unplugged = false;
        Dirty();
    }
    void Started(const std::string& node, pid_t, const std::string*) override
    {
        RowState& r = Row(node);
        r = RowState{};
        r.state = "starting";
        r.running = true;
        r.start = Clock::now();
        Dirty();
    }
    void WorkerEvent(const RunEvent& e) override
    {
        RowState& row = Row(e.node);
        std::visit(Overloaded{
                       [&](const StageEvent& s) { row.state = StageName(s.stage); },
                       [&](const ProgressEvent& p) {
                           row.percent = p.percent;
                           row.hasPercent = true;
                       },
                       [&](const VersionEvent& v) { row.version = v.version; },
                       [&](const MessageEvent& m) { Message(e.node + ": " + m.text); },
                       [&](const ResultEvent& re) {
                           const RunResult& r = re.result;
                           row.running = false;
                           row.state = "done";
                           row.result = r;
                           if (!r.versionAfter.empty())
                               row.version = r.versionAfter;
                           else if (row.version.empty())
                               row.version = r.versionBefore;
                           // The row has room for the step; the cause goes with the message above it.
                           if (!r.Passed() && (!r.message.empty() || !r.cause.empty()))
                               Message(e.node + ": " + VerdictText(r) + (r.message.empty() ? "" : ": " + r.message));
                       },
                       [&](const auto&) {},  // a station's own come through the view's other calls
                   },
                   e.body);
        Dirty();
    }
    void Removed(const std::string& node) override
    {
        RowState& r = Row(node);
        r.unplugged = true;
        Dirty();
    }
    void NotStarted(const std::string& node) override
    {
        RowState& r = Row(node);
        r.state = "not started";
        r.unplugged = false;
        Dirty();
    }
    void Finishing() override
    {
        m_footer = "Finishing the running upgrades, starting no more. Ctrl-C again: stop them.";
        Dirty();
    }
    void Stopping() override
    {
        m_footer = "Stopping the running upgrades.";
        Dirty();
    }
    void Summary(const StationSummary& s) override
    {
        m_footer.clear();
        Draw();
        m_out << SummaryText(s) << std::flush;
        m_drawn = 0;
    }
    int TickMs() const override
    {
        if (m_dirty)
            return std::max<int>(0, 100 - static_cast<int>(MsBetweenNow(m_lastDraw)));
        const bool running =
            std::any_of(m_order.begin(), m_order.end(), [&](const std::string& n) { return m_rows.at(n).running; });
        return running ? 1000 : -1;  // the running rows' clocks
    }
    void Tick() override
    {
        if (MsBetweenNow(m_lastDraw) >= 100)
            Draw();
    }

private:
    struct RowState {
        std::string state = "seen";
        int percent = 0;
        bool hasPercent = false;
        std::string version;
        std::optional<RunResult> result;
        bool running = false;
        bool unplugged = false;
        Clock::time_point start;
    };

    static int64_t MsBetweenNow(Clock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    }

    RowState& Row(const std::string& node)
    {
        auto [it, added] = m_rows.try_emplace(node);
        if (added)
            m_order.push_back(node);
        return it->second;
    }

    void Dirty()
    {
        m_dirty = true;
        if (MsBetweenNow(m_lastDraw) >= 100)
            Draw();
    }

    void Message(const std::string& text)
    {
        m_messages.push_back(text);
        Draw();
    }

    int Width() const { return TerminalColumns(m_fd); }

    std::vector<std::string> Lines(int width, bool colour) const
    {
        size_t nodeWidth = 4;
        for (const auto& n : m_order)
            nodeWidth = std::max(nodeWidth, n.size());
        auto pad = [](std::string s, size_t w) {
            s.resize(std::max(s.size(), w), ' ');
            return s;
        };
        std::vector<std::string> lines;
        lines.push_back(pad("NODE", nodeWidth) + "  " + pad("STAGE", 11) + "  " + pad("PROGRESS", 27) + "  " +
                        pad("RESULT", 28) + "  " + pad("VERSION", 10) + "  TIME");
        for (const auto& n : m_order) {
            const RowState& r = m_rows.at(n);
            std::string progress;
            if (r.hasPercent) {
                constexpr int BAR = 20;
                const int filled = std::clamp(r.percent, 0, 100) * BAR / 100;
                progress = "[" + std::string(filled, '#') + std::string(BAR - filled, '.') + "] " +
                           std::to_string(r.percent) + "%";
            }
            std::string result = r.result ? ShortVerdict(*r.result) : "";
            if (result.size() > 28)
                result = result.substr(0, 27) + "~";
            std::string shown = pad(result, 28);
            if (colour && r.result)
                shown = (r.result->Passed() ? "\033[1;32m" : "\033[1;31m") + shown + "\033[0m";
            const int64_t ms = r.result ? r.result->durationMs : r.running ? MsBetweenNow(r.start) : -1;
            std::string line = pad(n, nodeWidth) + "  " + pad(r.unplugged ? "unplugged" : r.state, 11) + "  " +
                               pad(progress, 27) + "  " + shown + "  " + pad(r.version, 10) + "  " +
                               (ms >= 0 ? Seconds(ms) : "");
            lines.push_back(std::move(line));
        }
        if (!m_footer.empty())
            lines.push_back(m_footer);
        // A line wider than the terminal wraps and spoils the redraw: cut it (colours go with it).
        for (auto& l : lines)
            if (static_cast<int>(l.size()) >= width && l.find('\033') == std::string::npos)
                l.resize(static_cast<size_t>(std::max(width - 1, 1)));
        return lines;
    }

    void Draw()
    {
        const int width = Width();
        std::vector<std::string> lines = Lines(width, true);
        // Colour codes take no room, but only a line that fits keeps them.
        const std::vector<std::string> plain = Lines(width, false);
        for (size_t i = 0; i < lines.size(); ++i)
            if (static_cast<int>(plain[i].size()) >= width)
                lines[i] = plain[i];
        std::string frame;
        if (m_drawn > 0)
            frame += "\033[" + std::to_string(m_drawn) + "F";
        frame += "\033[J";
        for (const auto& m : m_messages)
            frame += m + "\n";
        m_messages.clear();
        for (const auto& l : lines)
            frame += l + "\n";
        m_out << frame << std::flush;
        m_drawn = lines.size();
        m_dirty = false;
        m_lastDraw = Clock::now();
    }

    std::ostream& m_out;
    int m_fd;
    std::map<std::string, RowState> m_rows;
    std::vector<std::string> m_order;
    std::vector<std::string> m_messages;
    std::string m_footer;
    size_t m_drawn = 0;
    bool m_dirty = false;
    Clock::time_point m_lastDraw;
};

}  // namespace

std::unique_ptr<IStationView> CreateStationView(OutputMode mode, std::ostream& out, int fd)
{
    switch (mode) {
    case OutputMode::Json: return std::make_unique<CJsonStationView>(out);
    case OutputMode::Terminal: return std::make_unique<CTableStationView>(out, fd);
    case OutputMode::Plain: break;
    }
    return std::make_unique<CPlainStationView>(out);
}
