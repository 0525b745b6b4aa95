// SPDX-License-Identifier: MIT
// A run as one JSON object: the lines of `history --json` and of the spool.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "history/History.h"

// Every field, by the names of the CSV columns.
nlohmann::json RecordToJson(const RunRecord& run);
// None when a field is missing or of the wrong type.
std::optional<RunRecord> RecordFromJson(const nlohmann::json& j);
// One line, whatever bytes the strings hold (invalid UTF-8 is replaced).
std::string JsonLine(const nlohmann::json& j);
