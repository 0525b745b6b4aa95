// SPDX-License-Identifier: MIT
#include "history/RecordJson.h"

// Builds one object with a key for every RunRecord field. The kind goes out as RunKindText so that
// RecordFromJson can read it back with ParseRunKind, and an absent exitCode becomes JSON null,
// which RecordFromJson turns back into an empty optional.
nlohmann::json RecordToJson(const RunRecord& r)
{
    return {{"start_utc", r.startUtc},
            {"end_utc", r.endUtc},
            {"node", r.node},
            {"serial", r.serial},
            {"variant", r.variant},
            {"version_before", r.versionBefore},
            {"version_after", r.versionAfter},
            {"image_sha256", r.imageSha256},
            {"result", r.result},
            {"failed_step", r.failedStep},
            {"duration_ms", r.durationMs},
            {"front_end", r.frontEnd},
            {"kind", RunKindText(r.kind)},
            {"exit_code", r.exitCode ? nlohmann::json(*r.exitCode) : nlohmann::json()},
            {"cause", r.cause},
            {"port", r.port},
            {"tool_version", r.toolVersion},
            {"host", r.host},
            {"operator", r.operatorName},
            {"stopped", r.stopped},
            {"image_file", r.imageFile},
            {"release_version", r.releaseVersion},
            {"signature", r.signature},
            {"key_fingerprint", r.keyFingerprint},
            {"component_id", r.componentId},
            {"station", r.station},
            {"lot", r.lot},
            {"slot", r.slot},
            {"run_id", r.runId},
            {"follows_run_id", r.followsRunId}};
}

// Every key up to "stopped" is required: at() throws on a missing key and get<>() throws on a
// wrong type. The catch below turns either into nullopt. The later keys go through value() with ""
// as the default, so an object without them still parses, though a present key of the wrong type
// still throws.
std::optional<RunRecord> RecordFromJson(const nlohmann::json& j)
{
    try {
        RunRecord r;
        r.startUtc = j.at("start_utc").get<std::string>();
        r.endUtc = j.at("end_utc").get<std::string>();
        r.node = j.at("node").get<std::string>();
        r.serial = j.at("serial").get<std::string>();
        r.variant = j.at("variant").get<std::string>();
        r.versionBefore = j.at("version_before").get<std::string>();
        r.versionAfter = j.at("version_after").get<std::string>();
        r.imageSha256 = j.at("image_sha256").get<std::string>();
        r.result = j.at("result").get<std::string>();
        r.failedStep = j.at("failed_step").get<std::string>();
        r.durationMs = j.at("duration_ms").get<int64_t>();
        r.frontEnd = j.at("front_end").get<std::string>();
        // A kind text that ParseRunKind does not know rejects the whole record rather than falling
        // back to some default kind.
        const auto kind = ParseRunKind(j.at("kind").get<std::string>());
        if (!kind)
            return std::nullopt;
        r.kind = *kind;
        // The key must be present, since at() throws, but it may be null; null leaves exitCode
        // empty.
        if (!j.at("exit_code").is_null())
            r.exitCode = j.at("exit_code").get<int>();
        r.cause = j.at("cause").get<std::string>();
        r.port = j.at("port").get<std::string>();
        r.toolVersion = j.at("tool_version").get<std::string>();
        r.host = j.at("host").get<std::string>();
        r.operatorName = j.at("operator").get<std::string>();
        r.stopped = j.at("stopped").get<bool>();
        // Spooled by an older release: it knew only the image's SHA-256.
        r.imageFile = j.value("image_file", "");
        r.releaseVersion = j.value("release_version", "");
        r.signature = j.value("signature", "");
        r.keyFingerprint = j.value("key_fingerprint", "");
        r.componentId = j.value("component_id", "");
        r.station = j.value("station", "");
        r.lot = j.value("lot", "");
        r.slot = j.value("slot", "");
        r.runId = j.value("run_id", "");
        r.followsRunId = j.value("follows_run_id", "");
        return r;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string JsonLine(const nlohmann::json& j)
{
    // An indent of -1 puts the whole object on one line. ensure_ascii false keeps non-ASCII text
    // as UTF-8 bytes. The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, so
    // any record can be written.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
