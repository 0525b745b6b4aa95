// SPDX-License-Identifier: MIT
// A run's fields as the tables store them: one list, in one order, for the
// local history's statements, the factory server's and the CSV.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "history/History.h"

namespace history {

enum class FieldType { Text, Duration, Kind, ExitCode, Stopped };

struct RunField {
    const char* name;
    FieldType type;
    std::string RunRecord::*text = nullptr;  // for FieldType::Text
};

// Every field of a record but its run id, in the order of the server's table.
std::span<const RunField> RunFields();
// The field of that column name; none for run_id and any other name.
const RunField* FindRunField(std::string_view name);

// The field as text: a number in decimal, the stop flag as "1" or "0"; none for an exit code nobody knew.
std::optional<std::string> FieldText(const RunField& field, const RunRecord& run);
// Sets the field from its text (the stop flag is set by any but "", "0", "f" and "false"; none: empty,
// or no exit code).
// False for a kind this program does not know.
bool SetField(const RunField& field, const std::optional<std::string>& text, RunRecord& run);

}  // namespace history
