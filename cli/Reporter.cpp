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

#include <nlohmann/json.hpp>

#include "os/Terminal.h"

namespace {

using nlohmann::json;

constexpr const char* STAGE_NAMES[] = {"waiting", "connected", "downloading", "checking", "done"};
constexpr std::pair<RecordStatus, const char*> RECORD_NAMES[] = {{RecordStatus::Stored, "stored"},
                                                                 {RecordStatus::Spooled, "spooled"},
                                                                 {RecordStatus::Lost, "lost"}};

const char* RecordStatusName(RecordStatus status)
{
    for (const auto& [s, name] : RECORD_NAMES)
        if (s == status)
            return name;
    return "lost";
}

std::optional<RecordStatus> RecordStatusFromName(const std::string& name)
{
    for (const auto& [s, n] : RECORD_NAMES)
        if (name == n)
            return s;
    return std::nullopt;
}
constexpr char READ_FAIL[] = "Read Fail";  // the window's text for a version that could not be read
constexpr char GAMEPAD_VARIANT[] = "0738:2217";

std::optional<Stage> StageFromName(const std::string& name)
{
    for (size_t i = 0; i < std::size(STAGE_NAMES); ++i)
        if (name == STAGE_NAMES[i])
            return static_cast<Stage>(i);
    return std::nullopt;
}

// A version read that reached the dongle: its result is the version text.
bool ShowsVersion(const RunResult& r)
{
    return r.kind == RunKind::ReadVersion &&
           (r.outcome == Outcome::Pass || (r.outcome == Outcome::Fail && r.failedStep != OPEN_STEP));
}

json ResultToJson(const RunResult& r)
{
    const bool readFail = ShowsVersion(r) && r.outcome == Outcome::Fail;
    json j = {{"result", r.ResultText()},
              {"exit_code", r.ExitCode()},
              {"failed_step", r.failedStep},
              {"cause", r.cause},
              {"message", r.message},
              {"variant", r.variant},
              {"serial", r.serial},
              {"port", r.port},
              {"stopped", r.stopped},
              {"version_before", readFail ? std::string(READ_FAIL) : r.versionBefore},
              {"version_after", r.versionAfter},
              {"image_sha256", r.imageSha256},
              {"duration_ms", r.durationMs}};
    if (!r.runId.empty())
        j["run_id"] = r.runId;
    // Only on a line that names its slots: a script's other results stay as they were.
    if (!r.slot.empty())
        j["slot"] = r.slot;
    if (r.minDataGapUs)
        j["min_data_gap_us"] = *r.minDataGapUs;
    if (r.firstWriteMonoUs)
        j["first_write_mono_us"] = *r.firstWriteMonoUs;
    return j;
}

// The inverse of ResultToJson: the outcome from the result text and exit
// code together, and a version read from its version text.
std::optional<RunResult> ResultFromJson(const json& j, const std::string& node)
{
    auto str = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    auto num = [&](const char* key) -> std::optional<int64_t> {
        if (j.contains(key) && j[key].is_number_integer())
            return j[key].get<int64_t>();
        return std::nullopt;
    };
    const auto code = num("exit_code");
    if (!code || *code < 0 || *code > 255)
        return std::nullopt;
    RunResult r;
    r.node = node;
    r.failedStep = str("failed_step");
    r.cause = str("cause");
    r.message = str("message");
    r.variant = str("variant");
    r.serial = str("serial");
    r.runId = str("run_id");
    r.port = str("port");
    r.slot = str("slot");
    r.stopped = j.contains("stopped") && j["stopped"].is_boolean() && j["stopped"].get<bool>();
    r.versionBefore = str("version_before");
    r.versionAfter = str("version_after");
    r.imageSha256 = str("image_sha256");
    r.durationMs = num("duration_ms").value_or(0);
    r.minDataGapUs = num("min_data_gap_us");
    r.firstWriteMonoUs = num("first_write_mono_us");

    const std::string text = str("result");
    const int exitCode = static_cast<int>(*code);
    if (const auto outcome = OutcomeOf(text, exitCode)) {
        r.outcome = *outcome;
        if (r.outcome == Outcome::Fail && r.failedStep == RowOf(Outcome::WorkerLost).failedStep)
            r.outcome = Outcome::WorkerLost;
        r.kind = r.variant == GAMEPAD_VARIANT ? RunKind::BeginDownload : RunKind::Upgrade;
    } else if (text == READ_FAIL && r.versionBefore == READ_FAIL && exitCode == ExitCodeOf(Outcome::Fail) &&
               r.failedStep != OPEN_STEP) {
        r.outcome = Outcome::Fail;
        r.kind = RunKind::ReadVersion;
        r.versionBefore.clear();
    } else if (!text.empty() && text == r.versionBefore && exitCode == ExitCodeOf(Outcome::Pass)) {
        r.outcome = Outcome::Pass;
        r.kind = RunKind::ReadVersion;
    } else {
        return std::nullopt;  // a text and a code that do not belong together
    }
    return r;
}

json UnitToJson(const StationUnitRun& run)
{
    return {{"node", run.node},
            {"result", run.result.ResultText()},
            {"exit_code", run.result.ExitCode()},
            {"failed_step", run.result.failedStep},
            {"duration_ms", run.result.durationMs},
            {"port", run.result.port},
            {"slot", run.result.slot}};
}

json AttentionToJson(const StationAttention& a)
{
    return {{"serial", a.serial},
            {"port", a.port},
            {"slot", a.slot},
            {"tries", a.tries},
            {"result", a.result},
            {"failed_step", a.failedStep},
            {"cause", a.cause},
            {"run_id", a.runId},
            {"resolved", a.passedUtc.has_value()},
            {"passed_utc", a.passedUtc ? json(*a.passedUtc) : json()}};
}

std::optional<StationAttention> AttentionFromJson(const json& j)
{
    if (!j.is_object())
        return std::nullopt;
    StationAttention a;
    for (auto [key, field] : {std::pair{"serial", &a.serial},
                              {"port", &a.port},
                              {"slot", &a.slot},
                              {"result", &a.result},
                              {"failed_step", &a.failedStep},
                              {"cause", &a.cause},
                              {"run_id", &a.runId}}) {
        if (!j.contains(key) || !j[key].is_string())
            return std::nullopt;
        *field = j[key].get<std::string>();
    }
    const auto tries = j.contains("tries") && j["tries"].is_number_integer() ? j["tries"].get<int64_t>() : -1;
    if (tries < 0 || tries > std::numeric_limits<int>::max())
        return std::nullopt;
    a.tries = static_cast<int>(tries);
    if (j.contains("passed_utc") && j["passed_utc"].is_string())
        a.passedUtc = j["passed_utc"].get<std::string>();
    return a;
}

json SummaryToJson(const StationSummary& s)
{
    json units = json::array();
    for (const StationUnitRun& run : s.runs)
        units.push_back(UnitToJson(run));
    json j = {{"passed", s.passed},
              {"current", s.current},
              {"failed", s.failed},
              {"skipped", s.skipped},
              {"not_started", s.notStarted},
              {"mean_unit_ms", s.meanUnitMs},
              {"per_unit_ms", s.perUnitMs},
              {"busy_ms", s.busyMs},
              {"records_spooled", s.recordsSpooled},
              {"records_lost", s.recordsLost},
              {"units", units}};
    // Only with a history server that has not taken every run.
    if (s.serverWaiting)
        j["server_waiting"] = s.serverWaiting;
    // Only when there are some: units that need attention, by place.
    if (!s.switchedNotBack.empty())
        j["switched_not_back"] = s.switchedNotBack;
    if (!s.attention.empty()) {
        json attention = json::array();
        for (const StationAttention& a : s.attention)
            attention.push_back(AttentionToJson(a));
        j["attention"] = attention;
    }
    return j;
}

std::optional<int64_t> IntOf(const json& j, const char* key)
{
    if (j.contains(key) && j[key].is_number_integer())
        return j[key].get<int64_t>();
    return std::nullopt;
}

// A count that fits an int and is not negative.
std::optional<int> CountOf(const json& j, const char* key)
{
    const auto v = IntOf(j, key);
    if (!v || *v < 0 || *v > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<StationSummary> SummaryFromJson(const json& j)
{
    StationSummary s;
    const auto passed = CountOf(j, "passed"), failed = CountOf(j, "failed"), skipped = CountOf(j, "skipped"),
               notStarted = CountOf(j, "not_started");
    if (!passed || !failed || !skipped || !notStarted)
        return std::nullopt;
    s.passed = *passed;
    s.failed = *failed;
    s.skipped = *skipped;
    s.notStarted = *notStarted;
    s.meanUnitMs = IntOf(j, "mean_unit_ms").value_or(0);
    s.perUnitMs = IntOf(j, "per_unit_ms").value_or(0);
    s.busyMs = IntOf(j, "busy_ms").value_or(0);
    if (j.contains("switched_not_back")) {
        const json& places = j["switched_not_back"];
        if (!places.is_array())
            return std::nullopt;
        for (const json& p : places) {
            if (!p.is_string())
                return std::nullopt;
            s.switchedNotBack.push_back(p.get<std::string>());
        }
    }
    if (j.contains("attention")) {
        if (!j["attention"].is_array())
            return std::nullopt;
        for (const json& a : j["attention"]) {
            auto unit = AttentionFromJson(a);
            if (!unit)
                return std::nullopt;
            s.attention.push_back(std::move(*unit));
        }
    }
    s.current = CountOf(j, "current").value_or(0);
    s.recordsSpooled = CountOf(j, "records_spooled").value_or(0);
    s.recordsLost = CountOf(j, "records_lost").value_or(0);
    s.serverWaiting = IntOf(j, "server_waiting").value_or(0);
    if (!j.contains("units") || !j["units"].is_array())
        return std::nullopt;
    for (const json& u : j["units"]) {
        if (!u.is_object())
            return std::nullopt;
        const std::string node = u.contains("node") && u["node"].is_string() ? u["node"].get<std::string>() : "";
        // A unit carries only these fields of its result: the rest would not come back.
        const json kept = {{"result", u.value("result", json())},
                           {"exit_code", u.value("exit_code", json())},
                           {"failed_step", u.value("failed_step", json())},
                           {"duration_ms", u.value("duration_ms", json())},
                           {"port", u.value("port", json())},
                           {"slot", u.value("slot", json())}};
        auto r = ResultFromJson(kept, node);
        if (!r || r->kind == RunKind::ReadVersion)
            return std::nullopt;  // a station upgrades; it reads no versions
        s.runs.push_back({node, std::move(*r)});
    }
    return s;
}

class CJsonReporter : public IRunReporter {
public:
    CJsonReporter(std::ostream& out, std::string session) : m_out(out), m_session(std::move(session)) {}
    void OnEvent(const RunEvent& event) override
    {
        std::lock_guard lock(m_mutex);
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
            StopDrawing();  // the last frame first, the result over it
            std::lock_guard lock(m_mutex);
            m_out << "\r\033[K" << ResultLine(r->result, m_style) << '\n' << std::flush;
            return;
        }
        if (e.As<RecordedEvent>())
            return;  // after the result line: nothing to redraw
        {
            std::lock_guard lock(m_mutex);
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
            if (!m_dirty)
                return;  // stopped, everything drawn
            const std::string frame = Frame();
            m_dirty = false;
            lock.unlock();
            m_out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
            m_out.flush();
            lock.lock();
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

const char* StageName(Stage stage)
{
    return STAGE_NAMES[static_cast<size_t>(stage)];
}

const char* VersionWhenName(VersionWhen when)
{
    return when == VersionWhen::Before ? "before" : "after";
}

void RunResult::SetOutcome(Outcome o)
{
    outcome = o;
    if (const char* step = RowOf(o).failedStep)
        failedStep = step;
}

std::string RunResult::ResultText() const
{
    if (ShowsVersion(*this))
        return outcome == Outcome::Pass ? versionBefore : READ_FAIL;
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
        line = colour + word + "\033[0m" + line.substr(word.size());
    }
    if (style.bell && (r.outcome == Outcome::Fail || r.outcome == Outcome::WorkerLost || r.outcome == Outcome::Left))
        line = "\a" + line;
    const std::string& before = ShowsVersion(r) ? std::string() : r.versionBefore;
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
    static_assert(std::size(KINDS) == std::variant_size_v<Body>);
    return KINDS[body.index()];
}

namespace {

json EventJson(const RunEvent& e)
{
    json j = {{"event", e.Kind()}};
    if (!e.node.empty())
        j["node"] = e.node;
    std::visit(Overloaded{
                   [&](const StageEvent& s) {
                       j["stage"] = StageName(s.stage);
                       if (!s.serial.empty())
                           j["serial"] = s.serial;
                       if (!s.port.empty())
                           j["port"] = s.port;
                   },
                   [&](const ProgressEvent& p) { j["percent"] = p.percent; },
                   [&](const VersionEvent& v) {
                       j.update({{"when", VersionWhenName(v.when)}, {"version", v.version}});
                   },
                   [&](const MessageEvent& m) { j["text"] = m.text; },
                   [&](const RecordedEvent& r) { j["record"] = RecordStatusName(r.status); },
                   [&](const ResultEvent& r) { j.update(ResultToJson(r.result)); },
                   [&](const ReadyEvent& r) {
                       j["mode"] = r.mode == StationMode::Simulate ? "simulate" : "hidraw";
                       j["max_parallel"] = r.maxParallel;
                       if (r.mode == StationMode::Simulate)
                           j["dongles"] = r.dongles;
                       j.update({{"image_source", r.image.source},
                                 {"image_version", r.image.version},
                                 {"image_sha256", r.image.sha256},
                                 {"image_signature", r.image.signature},
                                 {"image_key", r.image.keyFingerprint},
                                 {"image_placeholder", r.image.placeholder},
                                 {"operator", r.operatorName},
                                 {"station", r.station},
                                 {"lot", r.lot}});
                   },
                   [&](const StartedEvent& s) {
                       j["pid"] = s.pid;
                       if (s.simulate)
                           j["simulate"] = *s.simulate;
                       if (!s.port.empty())
                           j["port"] = s.port;
                       if (!s.slot.empty())
                           j["slot"] = s.slot;
                   },
                   [&](const SummaryEvent& s) { j.update(SummaryToJson(s.summary)); },
                   [&](const auto&) {},  // the node says it all
               },
               e.body);
    return j;
}

// A node name or a message may hold any bytes; never let them break the line.
std::string Line(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string ToJsonLine(const RunEvent& e)
{
    return Line(EventJson(e));
}

std::string ToJsonLine(const RunEvent& e, std::chrono::system_clock::time_point at, const std::string& session)
{
    json j = EventJson(e);
    j["utc"] = WallClockIso(at);
    if (!session.empty())
        j["session"] = session;
    return Line(j);
}

std::optional<RunEvent> ParseJsonLine(const std::string& line)
{
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string())
        return std::nullopt;
    auto str = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    const std::string kind = str("event");
    const std::string node = str("node");
    if (kind == "stage") {
        const auto stage = StageFromName(str("stage"));
        if (!stage)
            return std::nullopt;
        return RunEvent(StageEvent{*stage, str("serial"), str("port")}, node);
    }
    if (kind == "progress") {
        if (!j.contains("percent") || !j["percent"].is_number_integer())
            return std::nullopt;
        const auto p = j["percent"].get<int64_t>();
        if (p < 0 || p > 100)
            return std::nullopt;
        return RunEvent(ProgressEvent{static_cast<int>(p)}, node);
    }
    if (kind == "version") {
        const std::string when = str("when");
        if (when != "before" && when != "after")
            return std::nullopt;
        return RunEvent(VersionEvent{when == "before" ? VersionWhen::Before : VersionWhen::After, str("version")},
                        node);
    }
    if (kind == "message")
        return RunEvent(MessageEvent{str("text")}, node);
    if (kind == "recorded") {
        const auto status = RecordStatusFromName(str("record"));
        if (!status)
            return std::nullopt;
        return RunEvent(RecordedEvent{*status}, node);
    }
    if (kind == "result") {
        auto r = ResultFromJson(j, node);
        if (!r)
            return std::nullopt;
        return RunEvent(ResultEvent{std::move(*r)}, node);
    }
    if (kind == "ready") {
        const std::string mode = str("mode");
        const auto maxParallel = IntOf(j, "max_parallel");
        if ((mode != "hidraw" && mode != "simulate") || !maxParallel || *maxParallel < 0 ||
            *maxParallel > std::numeric_limits<unsigned>::max())
            return std::nullopt;
        ReadyEvent r{mode == "simulate" ? StationMode::Simulate : StationMode::Hidraw,
                     0,
                     static_cast<unsigned>(*maxParallel),
                     {},
                     {},
                     {},
                     {}};
        if (r.mode == StationMode::Simulate) {
            const auto dongles = IntOf(j, "dongles");
            if (!dongles || *dongles < 0)
                return std::nullopt;
            r.dongles = static_cast<size_t>(*dongles);
        }
        r.image = {str("image_source"),
                   str("image_version"),
                   str("image_sha256"),
                   str("image_signature"),
                   str("image_key"),
                   j.contains("image_placeholder") && j["image_placeholder"].is_boolean() &&
                       j["image_placeholder"].get<bool>()};
        r.operatorName = str("operator");
        r.station = str("station");
        r.lot = str("lot");
        return RunEvent(r, node);
    }
    if (kind == "started") {
        const auto pid = IntOf(j, "pid");
        if (!pid)
            return std::nullopt;
        StartedEvent s{*pid, std::nullopt, {}, {}};
        if (j.contains("simulate") && j["simulate"].is_string())
            s.simulate = j["simulate"].get<std::string>();
        if (j.contains("port") && j["port"].is_string())
            s.port = j["port"].get<std::string>();
        if (j.contains("slot") && j["slot"].is_string())
            s.slot = j["slot"].get<std::string>();
        return RunEvent(s, node);
    }
    if (kind == "summary") {
        auto s = SummaryFromJson(j);
        if (!s)
            return std::nullopt;
        return RunEvent(SummaryEvent{std::move(*s)}, node);
    }
    if (kind == "queued")
        return RunEvent(QueuedEvent{}, node);
    if (kind == "removed")
        return RunEvent(RemovedEvent{}, node);
    if (kind == "not_started")
        return RunEvent(NotStartedEvent{}, node);
    if (kind == "finishing")
        return RunEvent(FinishingEvent{}, node);
    if (kind == "stopping")
        return RunEvent(StoppingEvent{}, node);
    return std::nullopt;
}

OutputMode ChooseOutputMode(bool json, int fd)
{
    if (json)
        return OutputMode::Json;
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
    return columns > 0 ? CutToWidth(line, static_cast<size_t>(room)) : line;
}

std::unique_ptr<IRunReporter> CreateReporter(OutputMode mode, std::ostream& out, const ConsoleStyle& style, bool quiet,
                                             std::function<int()> columns, std::string session)
{
    if (mode == OutputMode::Json)
        return std::make_unique<CJsonReporter>(out, std::move(session));
    if (quiet)
        return std::make_unique<CResultOnlyReporter>(out, style);
    if (mode == OutputMode::Terminal && style.cursor)
        return std::make_unique<CTerminalReporter>(out, style, std::move(columns));
    return std::make_unique<CPlainReporter>(out, style);
}
