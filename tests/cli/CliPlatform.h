// SPDX-License-Identifier: MIT
// What the command line's tests expect that each platform says in its own
// words. One file per platform.
#pragma once

#include <string>

// The system's words for a path whose folder is not there ("/nonexistent/fw.bin").
std::string MissingPathText();
// Its words for a simulated dongle's open that is refused, or that finds the dongle busy.
std::string NoPermissionText();
std::string BusyText();
