// SPDX-License-Identifier: MIT
#include "cli/Reporter.h"

#include "cli/StationView.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "cli/EventJson.h"
#include "os/Terminal.h"
#include "res/resource.h"

namespace {

// StageName indexes this table by the enum's value, so its order must follow RunStage's.
constexpr const char* STAGE_NAMES[] = {"waiting", "connected", "downloading", "checking", "done"};

class CJsonReporter : public IRunReporter {
public:
    CJsonReporter(std::ostream& out, std::string session) : m_out(out), m_session(std::move(session)) {}
    void OnEvent(const RunEvent& event) override
    {
        std::lock_guard lock(m_mutex);
        // The whole line is written under the mutex, so lines from concurrent callers never
        // interleave.
        m_out << ToJsonLine(event, std::chrono::system_clock::now(), m_session) << '\n' << std::flush;
    }

private:
    std::ostream& m_out;
    const std::string m_session;
    std::mutex m_mutex;
};

// Lines a log or a pipe can keep: each stage, every 10 %, the result.
class CPlainReporter : public IRunReporter {
public:
    CPlainReporter(std::ostream& out, const ConsoleStyle& style) : m_out(out), m_style(style) {}
    void OnEvent(const RunEvent& e) override
    {
        std::lock_guard lock(m_mutex);
        std::visit(Overloaded{
                       [&](const StageEvent& s) {
                           m_out << StageName(s.stage) << (e.node.empty() ? "" : " " + e.node) << '\n';
                       },
                       [&](const ProgressEvent& p) {
                           // A line is printed only when the tens digit changes. Since m_lastTenth
                           // starts at -1, the first report always prints. 37% then 38% prints
                           // once, and 100% gives tenth 10, its own line.
                           if (p.percent / 10 != m_lastTenth) {
                               m_lastTenth = p.percent / 10;
                               m_out << "progress " << p.percent << "%\n";
                           }
                       },
                       [&](const VersionEvent& v) {
                           m_out << "version " << VersionWhenName(v.when) << ' ' << v.version << '\n';
                       },
                       [&](const MessageEvent& m) { m_out << m.text << '\n'; },
                       [&](const ResultEvent& r) { m_out << ResultLine(r.result, m_style) << '\n'; },
                       [&](const auto&) {},  // a station's own: not this view's
                   },
                   e.body);
        m_out << std::flush;
    }

private:
    std::ostream& m_out;
    const ConsoleStyle m_style;
    std::mutex m_mutex;
    int m_lastTenth = -1;
};

// -q: the result line, without what a person can do about it.
class CResultOnlyReporter : public IRunReporter {
public:
    CResultOnlyReporter(std::ostream& out, const ConsoleStyle& style) : m_out(out), m_style(style) {}
    void OnEvent(const RunEvent& e) override
    {
        if (const auto* r = e.As<ResultEvent>()) {
            RunResult shown = r->result;
            // Clearing the message leaves the verdict, the versions and the time.
            shown.message.clear();
            std::lock_guard lock(m_mutex);
            m_out << ResultLine(shown, m_style) << '\n' << std::flush;
        }
    }

private:
    std::ostream& m_out;
    const ConsoleStyle m_style;
    std::mutex m_mutex;
};

// One line redrawn in place: a bar, the percentage and the stage. An event
// only notes what changed; a thread of its own draws, at most about ten
// frames a second, each frame in one write. The run's thread, which paces the
// reports, never waits for the terminal to draw.
class CTerminalReporter : public IRunReporter {
public:
    CTerminalReporter(std::ostream& out, const ConsoleStyle& style, std::function<int()> columns)
        : m_out(out), m_style(style), m_columns(std::move(columns)), m_drawer([this] { DrawLoop(); })
    {
    }
    ~CTerminalReporter() override { StopDrawing(); }

    void OnEvent(const RunEvent& e) override
    {
        if (const auto* r = e.As<ResultEvent>()) {
            // StopDrawing joins the drawer, which draws any pending frame before it returns. The
            // result line then overwrites that last bar, and the "\r\033[K" sequence clears it
            // first.
            StopDrawing();  // the last frame first, the result over it
            std::lock_guard lock(m_mutex);
            m_out << "\r\033[K" << ResultLine(r->result, m_style) << '\n' << std::flush;
            return;
        }
        if (e.As<RecordedEvent>())
            return;  // after the result line: nothing to redraw
        {
            std::lock_guard lock(m_mutex);
            // Once m_stop is set, no drawer is left to pick up m_lines, so messages go out
            // directly.
            if (const auto* m = e.As<MessageEvent>(); m && m_stop) {
                m_out << m->text << '\n' << std::flush;  // after the result: nothing draws any more
                return;
            }
            std::visit(Overloaded{
                           [&](const StageEvent& s) { m_stage = StageName(s.stage); },
                           [&](const ProgressEvent& p) { m_percent = p.percent; },
                           [&](const VersionEvent& v) { m_version = v.version; },
                           [&](const MessageEvent& m) { m_lines += "\r\033[K" + m.text + '\n'; },
                           [&](const auto&) {},  // a station's own are not this view's
                       },
                       e.body);
            m_dirty = true;
        }
        m_wake.notify_one();
    }

private:
    static constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(100);

    // The lines that came since the last frame, then the bar.
    std::string Frame()
    {
        // A moved-from string's state is unspecified; the clear makes it certainly empty for the
        // next messages.
        std::string frame = std::move(m_lines);
        m_lines.clear();
        frame += "\r\033[K" + ProgressLine(m_percent, m_stage, m_version, m_columns ? m_columns() : 0);
        return frame;
    }

    void DrawLoop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_dirty || m_stop; });
            // A stop with a frame still pending draws that frame first; only a clean state
            // returns.
            if (!m_dirty)
                return;  // stopped, everything drawn
            const std::string frame = Frame();
            m_dirty = false;
            lock.unlock();
            m_out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
            m_out.flush();
            lock.lock();
            // After each write, the loop sleeps up to FRAME_INTERVAL unless stopped. Events
            // arriving meanwhile only set m_dirty and merge into one later frame, so there are at
            // most about ten writes a second.
            if (!m_stop)
                m_wake.wait_for(lock, FRAME_INTERVAL, [&] { return m_stop; });
        }
    }

    void StopDrawing()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        // The joinable check makes a second call harmless: the result event stops drawing, then
        // the destructor calls this again.
        if (m_drawer.joinable())
            m_drawer.join();
    }

    std::ostream& m_out;
    const ConsoleStyle m_style;
    const std::function<int()> m_columns;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_dirty = false;
    bool m_stop = false;
    std::string m_stage = "waiting", m_version, m_lines;
    int m_percent = 0;
    std::thread m_drawer;  // last: it starts with everything above in place
};

}  // namespace

const char* StageName(RunStage stage)
{
    // There is no bounds check: the stage must be one of the five names above.
    return STAGE_NAMES[static_cast<size_t>(stage)];
}

const char* VersionWhenName(VersionWhen when)
{
    return when == VersionWhen::Before ? "before" : "after";
}

bool RunResult::ShowsVersion() const
{
    // A version read shows its version when it passed, or when it failed at a step after the open.
    // A failed open has no version to show.
    return kind == RunKind::ReadVersion &&
           (outcome == Outcome::Pass || (outcome == Outcome::Fail && failedStep != OPEN_STEP));
}

void RunResult::SetOutcome(Outcome o)
{
    outcome = o;
    // failedStep is overwritten only when the outcome's row names a step; otherwise any step
    // already set stays.
    if (const char* step = RowOf(o).failedStep)
        failedStep = step;
}

std::string RunResult::ResultText() const
{
    if (ShowsVersion())
        return outcome == Outcome::Pass ? versionBefore : TEXT_READ_FAIL;
    return ResultTextOf(outcome);
}

std::string ResultLine(const RunResult& r, const ConsoleStyle& style)
{
    std::string line = VerdictText(r);
    if (style.color) {
        // Only the result word: the rest stays readable on any background.
        const std::string word = r.ResultText();
        const bool good = r.outcome == Outcome::Pass || r.outcome == Outcome::Current || r.outcome == Outcome::Switched;
        const char* colour = good ? "\033[1;32m" : "\033[1;31m";
        // This relies on VerdictText starting with ResultText. The colour wraps just that prefix,
        // and substr keeps the rest unchanged.
        line = colour + word + "\033[0m" + line.substr(word.size());
    }
    if (style.bell && (r.outcome == Outcome::Fail || r.outcome == Outcome::WorkerLost || r.outcome == Outcome::Left))
        line = "\a" + line;
    // When ShowsVersion holds, versionBefore is already the result word, so it is not repeated.
    // The conditional yields a temporary whose lifetime the reference extends.
    const std::string& before = r.ShowsVersion() ? std::string() : r.versionBefore;
    // With both versions, the line gets "0001.0208 -> 0001.0209". With only one known, it gets ",
    // version X", preferring the after version.
    if (!before.empty() && !r.versionAfter.empty())
        line += " " + before + (style.utf8 ? " \u2192 " : " -> ") + r.versionAfter;
    else if (!r.versionAfter.empty() || !before.empty())
        line += ", version " + (r.versionAfter.empty() ? before : r.versionAfter);
    line += " (" + std::to_string(r.durationMs) + " ms)";
    if (!r.message.empty())
        line += "\n" + r.message;
    return line;
}

std::string VerdictText(const RunResult& r)
{
    std::string line = r.ResultText();
    // A person or a signal ended it: not the dongle's fault, nor the tool's.
    if (r.stopped && !r.Passed())
        line += " (stopped)";
    if (!r.failedStep.empty())
        line += " at " + r.failedStep;
    // Step names and causes carry parentheses of their own: brackets keep the two apart.
    if (!r.cause.empty())
        line += " [" + r.cause + "]";
    return line;
}

const char* RunEvent::Kind() const
{
    static constexpr const char* KINDS[] = {"stage",       "progress",  "version",  "message", "recorded",
                                            "result",      "ready",     "queued",   "started", "removed",
                                            "not_started", "finishing", "stopping", "summary"};
    // This keeps the name table in step with Body's alternatives; Kind indexes it by the variant's
    // index.
    static_assert(std::size(KINDS) == std::variant_size_v<Body>);
    return KINDS[body.index()];
}

OutputMode ChooseOutputMode(bool json, int fd)
{
    if (json)
        return OutputMode::Json;
    // JSON wins even on a terminal.
    return IsTerminal(fd) ? OutputMode::Terminal : OutputMode::Plain;
}

std::string ProgressLine(int percent, const std::string& stage, const std::string& version, int columns)
{
    percent = std::clamp(percent, 0, 100);
    const std::string tail = std::to_string(percent) + "% " + stage + (version.empty() ? "" : "  version " + version);
    constexpr int WIDTH = 30, NARROWEST = 10;
    // The last column stays free: a line that fills it wraps on some terminals.
    const int room = columns > 0 ? columns - 1 : WIDTH + 3 + static_cast<int>(tail.size());
    const int width = std::clamp(room - 3 - static_cast<int>(tail.size()), NARROWEST, WIDTH);
    const int filled = percent * width / 100;
    const std::string line = "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] " + tail;
    // With columns 20, room is 19 and width bottoms out at 10. The resulting 28-char line is then
    // cut to 19.
    return columns > 0 ? CutToWidth(line, static_cast<size_t>(room)) : line;
}

std::unique_ptr<IRunReporter> CreateReporter(OutputMode mode, std::ostream& out, const ConsoleStyle& style, bool quiet,
                                             std::function<int()> columns, std::string session)
{
    // The checks run in this order: JSON first, then quiet, then the terminal bar only with cursor
    // moves, and plain lines otherwise.
    if (mode == OutputMode::Json)
        return std::make_unique<CJsonReporter>(out, std::move(session));
    if (quiet)
        return std::make_unique<CResultOnlyReporter>(out, style);
    if (mode == OutputMode::Terminal && style.cursor)
        return std::make_unique<CTerminalReporter>(out, style, std::move(columns));
    return std::make_unique<CPlainReporter>(out, style);
}
