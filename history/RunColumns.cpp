// SPDX-License-Identifier: MIT
#include "history/RunColumns.h"

#include <cstdlib>
#include <iterator>

namespace history {

namespace {

// The order here is every statement's column order: BindRun, ReadRun, InsertSql and RecordFromRow
// all walk it by position, so moving an entry shifts each position after it, and Query reads the
// kind at row[13]. Entries with no member pointer are the number, kind and stop-flag fields, which
// the switches below handle by type.
constexpr RunField kRunFields[] = {
    {"start_utc", FieldType::Text, &RunRecord::startUtc},
    {"end_utc", FieldType::Text, &RunRecord::endUtc},
    {"node", FieldType::Text, &RunRecord::node},
    {"serial", FieldType::Text, &RunRecord::serial},
    {"variant", FieldType::Text, &RunRecord::variant},
    {"version_before", FieldType::Text, &RunRecord::versionBefore},
    {"version_after", FieldType::Text, &RunRecord::versionAfter},
    {"image_sha256", FieldType::Text, &RunRecord::imageSha256},
    {"result", FieldType::Text, &RunRecord::result},
    {"failed_step", FieldType::Text, &RunRecord::failedStep},
    {"duration_ms", FieldType::Duration},
    {"front_end", FieldType::Text, &RunRecord::frontEnd},
    {"kind", FieldType::Kind},
    {"cause", FieldType::Text, &RunRecord::cause},
    {"exit_code", FieldType::ExitCode},
    {"port", FieldType::Text, &RunRecord::port},
    {"tool_version", FieldType::Text, &RunRecord::toolVersion},
    {"host", FieldType::Text, &RunRecord::host},
    {"operator", FieldType::Text, &RunRecord::operatorName},
    {"stopped", FieldType::Stopped},
    {"image_file", FieldType::Text, &RunRecord::imageFile},
    {"release_version", FieldType::Text, &RunRecord::releaseVersion},
    {"signature", FieldType::Text, &RunRecord::signature},
    {"key_fingerprint", FieldType::Text, &RunRecord::keyFingerprint},
    {"component_id", FieldType::Text, &RunRecord::componentId},
    {"station", FieldType::Text, &RunRecord::station},
    {"lot", FieldType::Text, &RunRecord::lot},
    {"slot", FieldType::Text, &RunRecord::slot},
    {"follows_run_id", FieldType::Text, &RunRecord::followsRunId},
};

}  // namespace

// The span covers the whole static table, so it stays valid for the life of the program.
std::span<const RunField> RunFields()
{
    return kRunFields;
}

// A linear, case-sensitive search of the 29 entries. run_id has no entry, so it gives nullptr like
// any unknown name.
const RunField* FindRunField(std::string_view name)
{
    for (const RunField& f : kRunFields)
        if (name == f.name)
            return &f;
    return nullptr;
}

std::optional<std::string> FieldText(const RunField& field, const RunRecord& run)
{
    switch (field.type) {
    // Every Text entry in the table carries its member pointer, which this dereferences.
    case FieldType::Text: return run.*field.text;
    case FieldType::Duration: return std::to_string(run.durationMs);
    case FieldType::Kind: return std::string(RunKindText(run.kind));
    case FieldType::ExitCode: return run.exitCode ? std::optional(std::to_string(*run.exitCode)) : std::nullopt;
    case FieldType::Stopped: return std::string(run.stopped ? "1" : "0");
    }
    // Reached only for a type value outside the enum.
    return std::nullopt;
}

bool SetField(const RunField& field, const std::optional<std::string>& text, RunRecord& run)
{
    // A NULL column reads as empty text for every field but the exit code, which keeps its NULL
    // below.
    const std::string value = text.value_or("");
    switch (field.type) {
    case FieldType::Text: run.*field.text = value; break;
    // Digits are read from the front: "1500" gives 1500, "12x" gives 12, and text with no leading
    // digits gives 0.
    case FieldType::Duration: run.durationMs = std::strtoll(value.c_str(), nullptr, 10); break;
    case FieldType::Kind:
        // On an unknown kind the record keeps its earlier kind and the caller gets false. Fields
        // set before this one stay set.
        if (const auto kind = ParseRunKind(value))
            run.kind = *kind;
        else
            return false;
        break;
    case FieldType::ExitCode: run.exitCode = text ? std::optional(std::atoi(text->c_str())) : std::nullopt; break;
    // The test is case-sensitive: "f" covers the server's boolean text, while "1", "t" or "FALSE"
    // all set the flag.
    case FieldType::Stopped: run.stopped = !(value.empty() || value == "0" || value == "f" || value == "false"); break;
    }
    return true;
}

}  // namespace history
