// SPDX-License-Identifier: MIT
#include "cli/Reporter.h"

#include <unistd.h>

#include <algorithm>
#include <ostream>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* STAGE_NAMES[] = {"waiting", "connected", "downloading", "checking", "done"};

std::optional<Stage> StageFromName(const std::string& name)
{
    for (size_t i = 0; i < std::size(STAGE_NAMES); ++i)
        if (name == STAGE_NAMES[i])
            return static_cast<Stage>(i);
    return std::nullopt;
}

json ResultToJson(const RunResult& r)
{
    json j = {{"result", r.result},
              {"exit_code", r.exitCode},
              {"failed_step", r.failedStep},
              {"cause", r.cause},
              {"message", r.message},
              {"variant", r.variant},
              {"serial", r.serial},
              {"version_before", r.versionBefore},
              {"version_after", r.versionAfter},
              {"image_sha256", r.imageSha256},
              {"duration_ms", r.durationMs}};
    if (r.minDataGapUs)
        j["min_data_gap_us"] = *r.minDataGapUs;
    if (r.firstWriteMonoUs)
        j["first_write_mono_us"] = *r.firstWriteMonoUs;
    return j;
}

class CJsonReporter : public IRunReporter {
public:
    explicit CJsonReporter(std::ostream& out) : m_out(out) {}
    void OnEvent(const RunEvent& event) override
    {
        std::lock_guard lock(m_mutex);
        m_out << ToJsonLine(event) << '\n' << std::flush;
    }

private:
    std::ostream& m_out;
    std::mutex m_mutex;
};

std::string ResultLine(const RunResult& r)
{
    std::string line = r.result;
    if (!r.failedStep.empty())
        line += " at " + r.failedStep;
    if (!r.cause.empty())
        line += " (" + r.cause + ")";
    if (!r.versionAfter.empty())
        line += ", version " + r.versionAfter;
    else if (!r.versionBefore.empty())
        line += ", version " + r.versionBefore;
    line += " (" + std::to_string(r.durationMs) + " ms)";
    if (!r.message.empty())
        line += "\n" + r.message;
    return line;
}

// Lines a log or a pipe can keep: each stage, every 10 %, the result.
class CPlainReporter : public IRunReporter {
public:
    explicit CPlainReporter(std::ostream& out) : m_out(out) {}
    void OnEvent(const RunEvent& e) override
    {
        std::lock_guard lock(m_mutex);
        if (e.event == "stage" && e.stage) {
            m_out << StageName(*e.stage) << (e.node.empty() ? "" : " " + e.node) << '\n';
        } else if (e.event == "progress" && e.percent / 10 != m_lastTenth) {
            m_lastTenth = e.percent / 10;
            m_out << "progress " << e.percent << "%\n";
        } else if (e.event == "version") {
            m_out << "version " << e.when << ' ' << e.version << '\n';
        } else if (e.event == "message") {
            m_out << e.text << '\n';
        } else if (e.event == "result" && e.result) {
            m_out << ResultLine(*e.result) << '\n';
        }
        m_out << std::flush;
    }

private:
    std::ostream& m_out;
    std::mutex m_mutex;
    int m_lastTenth = -1;
};

// One line redrawn in place: a bar, the percentage and the stage.
class CTerminalReporter : public IRunReporter {
public:
    explicit CTerminalReporter(std::ostream& out) : m_out(out) {}
    void OnEvent(const RunEvent& e) override
    {
        std::lock_guard lock(m_mutex);
        if (e.event == "stage" && e.stage) {
            m_stage = StageName(*e.stage);
        } else if (e.event == "progress") {
            m_percent = e.percent;
        } else if (e.event == "version") {
            m_version = e.version;
        } else if (e.event == "message") {
            m_out << "\r\033[K" << e.text << '\n';
        } else if (e.event == "result" && e.result) {
            m_out << "\r\033[K" << ResultLine(*e.result) << '\n' << std::flush;
            return;
        }
        constexpr int WIDTH = 30;
        const int filled = std::clamp(m_percent, 0, 100) * WIDTH / 100;
        m_out << "\r\033[K[" << std::string(filled, '#') << std::string(WIDTH - filled, ' ') << "] " << m_percent
              << "% " << m_stage << (m_version.empty() ? "" : "  version " + m_version) << std::flush;
    }

private:
    std::ostream& m_out;
    std::mutex m_mutex;
    std::string m_stage = "waiting", m_version;
    int m_percent = 0;
};

}  // namespace

const char* StageName(Stage stage)
{
    return STAGE_NAMES[static_cast<size_t>(stage)];
}

RunEvent StageEvent(Stage stage)
{
    RunEvent e;
    e.event = "stage";
    e.stage = stage;
    return e;
}

RunEvent ProgressEvent(int percent)
{
    RunEvent e;
    e.event = "progress";
    e.percent = percent;
    return e;
}

RunEvent VersionEvent(std::string when, std::string version)
{
    RunEvent e;
    e.event = "version";
    e.when = std::move(when);
    e.version = std::move(version);
    return e;
}

RunEvent ResultEvent(RunResult result)
{
    RunEvent e;
    e.event = "result";
    e.node = result.node;
    e.result = std::move(result);
    return e;
}

std::string ToJsonLine(const RunEvent& e)
{
    json j = {{"event", e.event}};
    if (!e.node.empty())
        j["node"] = e.node;
    if (e.event == "stage" && e.stage)
        j["stage"] = StageName(*e.stage);
    else if (e.event == "progress")
        j["percent"] = e.percent;
    else if (e.event == "version")
        j.update({{"when", e.when}, {"version", e.version}});
    else if (e.event == "message")
        j["text"] = e.text;
    else if (e.event == "result" && e.result)
        j.update(ResultToJson(*e.result));
    // A node name or a message may hold any bytes; never let them break the line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<RunEvent> ParseJsonLine(const std::string& line)
{
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string())
        return std::nullopt;
    auto str = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    auto num = [&](const char* key) -> std::optional<int64_t> {
        if (j.contains(key) && j[key].is_number_integer())
            return j[key].get<int64_t>();
        return std::nullopt;
    };
    RunEvent e;
    e.event = str("event");
    e.node = str("node");
    if (e.event == "stage") {
        e.stage = StageFromName(str("stage"));
        if (!e.stage)
            return std::nullopt;
    } else if (e.event == "progress") {
        const auto p = num("percent");
        if (!p || *p < 0 || *p > 100)
            return std::nullopt;
        e.percent = static_cast<int>(*p);
    } else if (e.event == "version") {
        e.when = str("when");
        e.version = str("version");
    } else if (e.event == "message") {
        e.text = str("text");
    } else if (e.event == "result") {
        const auto code = num("exit_code");
        if (!code || *code < 0 || *code > 255)
            return std::nullopt;
        RunResult r;
        r.exitCode = static_cast<int>(*code);
        r.result = str("result");
        r.failedStep = str("failed_step");
        r.cause = str("cause");
        r.message = str("message");
        r.node = e.node;
        r.variant = str("variant");
        r.serial = str("serial");
        r.versionBefore = str("version_before");
        r.versionAfter = str("version_after");
        r.imageSha256 = str("image_sha256");
        r.durationMs = num("duration_ms").value_or(0);
        r.minDataGapUs = num("min_data_gap_us");
        r.firstWriteMonoUs = num("first_write_mono_us");
        e.result = std::move(r);
    } else {
        return std::nullopt;
    }
    return e;
}

OutputMode ChooseOutputMode(bool json, int fd)
{
    if (json)
        return OutputMode::Json;
    return isatty(fd) ? OutputMode::Terminal : OutputMode::Plain;
}

std::unique_ptr<IRunReporter> CreateReporter(OutputMode mode, std::ostream& out)
{
    switch (mode) {
    case OutputMode::Json: return std::make_unique<CJsonReporter>(out);
    case OutputMode::Terminal: return std::make_unique<CTerminalReporter>(out);
    case OutputMode::Plain: break;
    }
    return std::make_unique<CPlainReporter>(out);
}
