// SPDX-License-Identifier: MIT
// Reading the times the history stores and filters on (inside the library).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace history {

using Millis = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// "YYYY-MM-DD" (midnight UTC) or "YYYY-MM-DDTHH:MM:SS[.f...][Z|+HH:MM|-HH:MM]",
// no zone meaning UTC. Digits beyond milliseconds are dropped. Impossible
// dates and times (2026-02-30, 24:00:00) are refused.
std::optional<Millis> ParseIsoTime(std::string_view text);

// True for exactly the text WallClockIso produces.
bool IsWallClockIso(std::string_view text);

}  // namespace history
