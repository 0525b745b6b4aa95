// SPDX-License-Identifier: MIT
// The JSON form of the command line's events: the one writer and the one
// reader. A station reads its workers' lines with it, and scripts read --json.
// A result names its outcome and kind ("outcome", "kind") beside the text a
// person reads ("result"), so no reader guesses them from that text.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/Reporter.h"

// The one writer and the one reader of the JSON form: one object, one line.
std::string ToJsonLine(const RunEvent& event);
// As written to --json output: with the time it was written ("utc", WallClockIso form) and
// the session it belongs to ("session", when there is one), so that a line's logs join its history.
std::string ToJsonLine(const RunEvent& event, std::chrono::system_clock::time_point at, const std::string& session);
// nullopt for anything that is not one well-formed event.
std::optional<RunEvent> ParseJsonLine(const std::string& line);
