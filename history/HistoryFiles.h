// SPDX-License-Identifier: MIT
// The files of a history beside its database, and the checks made before
// SQLite or the spool may touch them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace history {

std::filesystem::path FsPath(const std::string& utf8);

// SQLite's name for a database that is no file, and has no place for a spool.
inline constexpr char kInMemory[] = ":memory:";

// Room kept for the spool, so that a disk filled up (the database's attempt
// may take its last bytes for a -shm and a -wal) still takes the run: released
// when a spool line fits nowhere else, made again once there is room.
inline constexpr size_t kSpoolReserveBytes = 64 * 1024;

// The room left in the folder that holds `path`, or nothing when it cannot be told.
std::optional<std::uintmax_t> RoomBeside(const std::string& path);

// Less room left beside the database than the spool keeps for itself.
bool NearlyFull(const std::string& path);

// Why the history must not touch its folder or one of its files (a link
// planted there, a device, another user's file); empty when all is well.
std::string RefusedFiles(const std::string& path, bool folderOnly = false);

// Every SQLite database starts with these 16 bytes; a new one is empty.
bool IsDatabaseOrEmpty(const std::string& path);

}  // namespace history
