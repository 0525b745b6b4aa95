// SPDX-License-Identifier: MIT
// The station's three ways of telling what happens: one JSON object per line
// for scripts, plain lines for logs, and a live table (one row per port) on a
// terminal (StationTableView.cpp).
#include "cli/StationView.h"

#include <chrono>
#include <map>
#include <ostream>

#include "cli/EventJson.h"
#include "cli/Station.h"
#include "cli/StationWords.h"
#include "os/Terminal.h"

namespace {

// Each call becomes one event, a RunEvent for a node or a station event of its own, written as a
// JSON line stamped with the wall-clock time and the session; nothing is kept between calls.
class CJsonStationView : public IStationView {
public:
    // The session goes into every line, so that a script can tell one run's events from another's.
    CJsonStationView(std::ostream& out, std::string session) : m_out(out), m_session(std::move(session)) {}

    void Ready(const ReadyEvent& ready) override { Line(ready); }
    void Queued(const std::string& node) override { Line(RunEvent(QueuedEvent{}, node)); }
    void Started(const std::string& node, pid_t pid, const std::string* simulate, const std::string& port,
                 const std::string& slot) override
    {
        // A null simulate leaves the event without it (nullopt) rather than with an empty string.
        Line(RunEvent(StartedEvent{pid, simulate ? std::optional<std::string>(*simulate) : std::nullopt, port, slot},
                      node));
    }
    // A worker's events go out as they came, with no filtering of progress.
    void WorkerEvent(const RunEvent& event) override { Line(event); }
    void Removed(const std::string& node) override { Line(RunEvent(RemovedEvent{}, node)); }
    void NotStarted(const std::string& node) override { Line(RunEvent(NotStartedEvent{}, node)); }
    void Finishing() override { Line(FinishingEvent{}); }
    void Stopping() override { Line(StoppingEvent{}); }
    void Summary(const StationSummary& s) override { Line(SummaryEvent{s}); }

private:
    // The flush after each line lets a script reading the pipe see each event when it happens, not
    // when a buffer fills.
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
    // Only the style and each node's last tenth of progress are kept; every other call writes its
    // line at once.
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
        // A fresh start resets the node's tenth to -1, so its first progress, even 0 %, makes a
        // line: 0 / 10 is 0, not -1.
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
                           // operator[] adds a node not yet seen with a tenth of 0.
                           int& tenth = m_tenth[e.node];
                           // A line only when the tenth changes: 5 % prints (0 against -1), 12 %
                           // prints (1), 19 % does not (still 1), 20 % prints (2).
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
                           // The version after the upgrade when known, else the one found before
                           // it; with neither the line leaves out the version.
                           const std::string& version = r.versionAfter.empty() ? r.versionBefore : r.versionAfter;
                           std::string where;
                           // Slot, port and serial each appear only when set, in that order.
                           if (!r.slot.empty())
                               where += ", slot " + r.slot;
                           if (!r.port.empty())
                               where += ", port " + r.port;
                           if (!r.serial.empty())
                               where += ", serial " + r.serial;
                           // The verdict alone is coloured; the bell, sent only for a failure and
                           // only when the style asks for it, ends the line.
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
    // The summary's lines go out as given, with one flush at the end.
    void Summary(const StationSummary& s) override
    {
        for (const auto& line : StationSummaryLines(s))
            m_out << line << '\n';
        m_out << std::flush;
    }

private:
    // Every line starts with its node, or "station" for the station's own, so that lines of nodes
    // running at once can be told apart in a log.
    void Line(const std::string& node, const std::string& text) { m_out << node << ": " << text << '\n' << std::flush; }
    std::ostream& m_out;
    ConsoleStyle m_style;
    std::map<std::string, int> m_tenth;
};

}  // namespace

// Json always gets its JSON view; Terminal gets the live table only when the style allows cursor
// moves; every other case ends in the plain view below the switch.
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
                    // The size is read from the descriptor anew on each call, so the table follows
                    // a resize at its next redraw.
                    return TerminalSize{TerminalColumns(fd), TerminalRows(fd)};
                },
                layout, slots);
        // No cursor moves: break to the plain view below the switch.
        break;
    case OutputMode::Plain: break;
    }
    return std::make_unique<CPlainStationView>(out, style);
}
