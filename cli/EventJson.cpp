// SPDX-License-Identifier: MIT
#include "cli/EventJson.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "res/resource.h"

namespace {

using nlohmann::json;

// Both directions use this one table, so each name written reads back as the same status.
constexpr std::pair<RecordStatus, const char*> RECORD_NAMES[] = {{RecordStatus::Stored, "stored"},
                                                                 {RecordStatus::Spooled, "spooled"},
                                                                 {RecordStatus::Lost, "lost"}};

// A status missing from the table is written as "lost".
const char* RecordStatusName(RecordStatus status)
{
    for (const auto& [s, name] : RECORD_NAMES)
        if (s == status)
            return name;
    return "lost";
}

// An unknown name gives nullopt, and ParseJsonLine then refuses the whole line.
std::optional<RecordStatus> RecordStatusFromName(const std::string& name)
{
    for (const auto& [s, n] : RECORD_NAMES)
        if (name == n)
            return s;
    return std::nullopt;
}

// Tries each listed stage's StageName in turn. A stage not in this list can be written but never
// read back.
std::optional<RunStage> StageFromName(const std::string& name)
{
    for (const RunStage stage :
         {RunStage::Waiting, RunStage::Connected, RunStage::Downloading, RunStage::Checking, RunStage::Done})
        if (name == StageName(stage))
            return stage;
    return std::nullopt;
}

// The fixed keys are always written, even when empty. The optional keys appear only when set, so a
// reader can tell them apart from empty values. For a failed version read, version_before holds
// TEXT_READ_FAIL in place of the stored version.
json ResultToJson(const RunResult& r)
{
    const bool readFail = r.ShowsVersion() && r.outcome == Outcome::Fail;
    json j = {{"result", r.ResultText()},
              {"outcome", OutcomeName(r.outcome)},
              {"kind", RunKindText(r.kind)},
              {"exit_code", r.ExitCode()},
              {"failed_step", r.failedStep},
              {"cause", r.cause},
              {"message", r.message},
              {"variant", r.variant},
              {"serial", r.serial},
              {"port", r.port},
              {"stopped", r.stopped},
              {"version_before", readFail ? std::string(TEXT_READ_FAIL) : r.versionBefore},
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

// The inverse of ResultToJson: the outcome and kind by their names, with the
// result text and exit code they give, so that a line that contradicts itself is refused.
std::optional<RunResult> ResultFromJson(const json& j, const std::string& node)
{
    // str gives an empty string for a missing or non-string key. num gives nullopt unless the key
    // holds an integer, so 3.0 or "3" count as absent.
    auto str = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    auto num = [&](const char* key) -> std::optional<int64_t> {
        if (j.contains(key) && j[key].is_number_integer())
            return j[key].get<int64_t>();
        return std::nullopt;
    };
    const auto outcome = OutcomeNamed(str("outcome"));
    const auto kind = ParseRunKind(str("kind"));
    const auto code = num("exit_code");
    // exit_code must equal what the outcome gives. A missing code is nullopt, which never equals
    // ExitCodeOf, so the line is refused.
    if (!outcome || !kind || code != ExitCodeOf(*outcome))
        return std::nullopt;
    RunResult r;
    r.outcome = *outcome;
    r.kind = *kind;
    r.node = node;
    r.failedStep = str("failed_step");
    r.cause = str("cause");
    r.message = str("message");
    r.variant = str("variant");
    r.serial = str("serial");
    r.runId = str("run_id");
    r.port = str("port");
    r.slot = str("slot");
    // stopped is true only for a real JSON boolean true.
    r.stopped = j.contains("stopped") && j["stopped"].is_boolean() && j["stopped"].get<bool>();
    r.versionBefore = str("version_before");
    r.versionAfter = str("version_after");
    r.imageSha256 = str("image_sha256");
    // A missing duration becomes 0. The two timing fields stay optional, matching how ResultToJson
    // writes them.
    r.durationMs = num("duration_ms").value_or(0);
    r.minDataGapUs = num("min_data_gap_us");
    r.firstWriteMonoUs = num("first_write_mono_us");
    // A version read that failed names "Read Fail" where its version would be.
    if (r.ShowsVersion() && r.outcome == Outcome::Fail) {
        if (r.versionBefore != TEXT_READ_FAIL)
            return std::nullopt;
        r.versionBefore.clear();
    }
    // Checked last, once every field is set, since ResultText is computed from the result.
    if (str("result") != r.ResultText())
        return std::nullopt;  // a text its outcome and kind do not give
    return r;
}

// A unit line carries only a subset of the result. SummaryFromJson reads back exactly these keys.
json UnitToJson(const StationUnitRun& run)
{
    return {{"node", run.node},
            {"result", run.result.ResultText()},
            {"outcome", OutcomeName(run.result.outcome)},
            {"kind", RunKindText(run.result.kind)},
            {"exit_code", run.result.ExitCode()},
            {"failed_step", run.result.failedStep},
            {"duration_ms", run.result.durationMs},
            {"port", run.result.port},
            {"slot", run.result.slot}};
}

// resolved is derived from passedUtc. passed_utc is written as null when there is none.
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
    // All seven string fields are required; one missing or non-string field refuses the entry.
    // resolved is not read: passedUtc comes only from a string passed_utc, so null leaves it
    // unset.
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
    // A missing or non-integer tries becomes -1, so the same range check refuses it along with
    // negatives and values past int.
    const auto tries = j.contains("tries") && j["tries"].is_number_integer() ? j["tries"].get<int64_t>() : -1;
    if (tries < 0 || tries > std::numeric_limits<int>::max())
        return std::nullopt;
    a.tries = static_cast<int>(tries);
    if (j.contains("passed_utc") && j["passed_utc"].is_string())
        a.passedUtc = j["passed_utc"].get<std::string>();
    return a;
}

// server_waiting, switched_not_back and attention are left out when zero or empty. SummaryFromJson
// gives them zero or empty back.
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

// Accepts JSON integers only: 2.5 or "3" give nullopt.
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
    // For example, -1 and 3000000000 are both refused.
    if (!v || *v < 0 || *v > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<StationSummary> SummaryFromJson(const json& j)
{
    StationSummary s;
    const auto passed = CountOf(j, "passed"), failed = CountOf(j, "failed"), skipped = CountOf(j, "skipped"),
               notStarted = CountOf(j, "not_started");
    // These four counts are required. current, records_spooled and records_lost default to 0 when
    // absent or invalid. server_waiting goes through IntOf, so a negative value is kept.
    if (!passed || !failed || !skipped || !notStarted)
        return std::nullopt;
    s.passed = *passed;
    s.failed = *failed;
    s.skipped = *skipped;
    s.notStarted = *notStarted;
    s.meanUnitMs = IntOf(j, "mean_unit_ms").value_or(0);
    s.perUnitMs = IntOf(j, "per_unit_ms").value_or(0);
    s.busyMs = IntOf(j, "busy_ms").value_or(0);
    // Optional, but when present it must be an array of strings; a single bad entry refuses the
    // whole summary.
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
    // units is required, even as an empty array.
    if (!j.contains("units") || !j["units"].is_array())
        return std::nullopt;
    for (const json& u : j["units"]) {
        if (!u.is_object())
            return std::nullopt;
        // A missing node gives an empty name.
        const std::string node = u.contains("node") && u["node"].is_string() ? u["node"].get<std::string>() : "";
        // A unit carries only these fields of its result: the rest would not come back.
        const json kept = {{"result", u.value("result", json())},
                           {"outcome", u.value("outcome", json())},
                           {"kind", u.value("kind", json())},
                           {"exit_code", u.value("exit_code", json())},
                           {"failed_step", u.value("failed_step", json())},
                           {"duration_ms", u.value("duration_ms", json())},
                           {"port", u.value("port", json())},
                           {"slot", u.value("slot", json())}};
        // u.value gives null for an absent key, and ResultFromJson treats null as missing. Only
        // these keys pass through, so any other key in a unit is ignored.
        auto r = ResultFromJson(kept, node);
        // A station upgrades and reads no versions, so a ReadVersion unit refuses the summary.
        if (!r || r->kind == RunKind::ReadVersion)
            return std::nullopt;  // a station upgrades; it reads no versions
        s.runs.push_back({node, std::move(*r)});
    }
    return s;
}

// Writes the event key from e.Kind(), then the node only when non-empty, then whatever fields the
// body's alternative adds.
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
                       // update merges keys into j, next to event and node.
                       j.update({{"when", VersionWhenName(v.when)}, {"version", v.version}});
                   },
                   [&](const MessageEvent& m) { j["text"] = m.text; },
                   [&](const RecordedEvent& r) { j["record"] = RecordStatusName(r.status); },
                   [&](const ResultEvent& r) { j.update(ResultToJson(r.result)); },
                   [&](const ReadyEvent& r) {
                       // dongles is written only in simulate mode, and the parser requires it
                       // there.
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
                       // simulate, port and slot are written only when set; the parser reads each
                       // only if it is a string.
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
    // An indent of -1 dumps one compact line, with newlines inside strings escaped. Invalid UTF-8
    // is replaced with U+FFFD instead of throwing.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string ToJsonLine(const RunEvent& e)
{
    return Line(EventJson(e));
}

std::string ToJsonLine(const RunEvent& e, std::chrono::system_clock::time_point at, const std::string& session)
{
    // utc and the optional session are added on top of the event. ParseJsonLine ignores them.
    json j = EventJson(e);
    j["utc"] = WallClockIso(at);
    if (!session.empty())
        j["session"] = session;
    return Line(j);
}

std::optional<RunEvent> ParseJsonLine(const std::string& line)
{
    // Parsed with exceptions off. Bad text gives a discarded value, which is not an object, so the
    // line is refused.
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string())
        return std::nullopt;
    auto str = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    const std::string kind = str("event");
    const std::string node = str("node");
    // Each kind is checked in turn; an unknown kind falls through to nullopt.
    if (kind == "stage") {
        const auto stage = StageFromName(str("stage"));
        if (!stage)
            return std::nullopt;
        return RunEvent(StageEvent{*stage, str("serial"), str("port")}, node);
    }
    if (kind == "progress") {
        // percent must be an integer from 0 to 100, so 101 or 50.5 are refused.
        if (!j.contains("percent") || !j["percent"].is_number_integer())
            return std::nullopt;
        const auto p = j["percent"].get<int64_t>();
        if (p < 0 || p > 100)
            return std::nullopt;
        return RunEvent(ProgressEvent{static_cast<int>(p)}, node);
    }
    if (kind == "version") {
        const std::string when = str("when");
        // Only "before" and "after" are accepted; any other word refuses the line.
        if (when != "before" && when != "after")
            return std::nullopt;
        return RunEvent(VersionEvent{when == "before" ? VersionWhen::Before : VersionWhen::After, str("version")},
                        node);
    }
    // A missing text gives an empty message rather than a refusal.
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
        // max_parallel must be an integer within unsigned range, so -1 is refused.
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
            // A negative dongle count is refused. There is no upper bound.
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
        // pid is required; simulate, port and slot are optional strings.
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
    // These kinds carry nothing but the node.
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
