// SPDX-License-Identifier: MIT
// What the station's lines say of a run, in every view: its time, its place,
// its verdict in a few words, and its colour.
#pragma once

#include <cstdint>
#include <string>

#include "cli/Reporter.h"

inline constexpr const char* BELL = "\a";

// "1.5 s"
std::string Seconds(int64_t ms);

// A failure an operator must see: it rings the bell and counts as FAIL.
// A gamepad sent to download mode and a node without a dongle interface are neither.
bool Failed(const RunResult& r);

// Where the unit sits: its slot, as the line labels it; its port, so that the right one is pulled; its
// node when no port is known.
const std::string& PlaceOf(const RunResult& r, const std::string& node);

// The same, with the port after a slot: "A3  usb-0000:00:14.0-1.3".
std::string SlotAndPort(const RunResult& r, const std::string& node);

// "PASS", "FAIL at checksum read-back", "LEFT: plug it into A3 again":
// what a table's row has room for.
std::string ShortVerdict(const RunResult& r);

// The colour (SGR) of a run's verdict.
const char* ColourOf(const RunResult& r);
