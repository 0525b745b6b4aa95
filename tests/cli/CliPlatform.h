// SPDX-License-Identifier: MIT
// What the command line's tests expect that each platform says in its own
// words. One file per platform.
#pragma once

#include <string>
#include <vector>

// The system's words for a path whose folder is not there ("/nonexistent/fw.bin").
std::string MissingPathText();
// Its words for a simulated dongle's open that is refused, or that finds the dongle busy.
std::string NoPermissionText();
std::string BusyText();
// Whether the system takes a device's path or port in any case (Windows).
bool DeviceNamesIgnoreCase();
// Words the help of upgrade, station, version and history must use on this system, and words
// of the other system it must not.
struct HelpWords {
    std::vector<std::string> says, never;
};
HelpWords SystemHelpWords();
