// SPDX-License-Identifier: MIT
// Files that only this program's user may see: a temporary folder made
// private at once, a file created there and nowhere else, and the leftovers
// of processes that died without tidying up. One file per platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A new folder in the system's temporary folder, private to the user from the
// moment it exists (mkdtemp on Linux), named PREFIX-PID-XXXXXX after this
// process. Empty, with the reason in `error`, when none could be made.
std::string MakePrivateTempDir(const std::string& prefix, std::string& error);

// Creates `path` with `bytes`, readable by the user only. Fails rather than
// open a file (or a link) that is there already.
bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

// Removes the folders PREFIX-PID-* of the temporary folder that belong to this
// user and whose process is gone. Returns how many were removed.
int SweepDeadTempDirs(const std::string& prefix);
