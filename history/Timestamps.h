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

// What people type for --since and --until: "YYYY-MM-DD", "YYYY-MM-DD HH:MM",
// "YYYY-MM-DD HH:MM:SS[.f...]" (a 'T' for the space will do), in the
// computer's local time; with a zone after it ("Z", "+01:00", "-05:30"), in
// that zone.
std::optional<Millis> ParseUserTime(std::string_view text);

// The end of what ParseUserTime's text names, for --until: a date alone
// means the whole of that day (up to the next midnight, local time); a time is itself.
std::optional<Millis> ParseUserTimeEnd(std::string_view text);

// A stored WallClockIso time in local time with its offset:
// "2026-12-16T15:14:15.123+01:00". The text as it was when it is no such time.
std::string LocalIso(const std::string& wallClockIso);

// True for exactly the text WallClockIso produces.
bool IsWallClockIso(std::string_view text);

}  // namespace history
