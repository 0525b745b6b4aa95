// SPDX-License-Identifier: MIT
// Where the run history lives and how its folders come to be, in the
// system's own terms: one file per platform. DefaultHistoryPath() (History.h)
// is the other half.
#pragma once

#include <string>

// Why DefaultHistoryPath() found no place, for the error a store without a path gives.
extern const char NO_HISTORY_PLACE[];

// Creates the missing directories above `path`, each new one private to the
// user. False, with the directory and the system's reason in `error`, when one
// cannot be made.
bool MakeParentDirectories(const std::string& path, std::string& error);

// The system's words for the error code SQLite took from it (sqlite3_system_errno).
std::string SystemErrorText(int code);
