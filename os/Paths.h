// SPDX-License-Identifier: MIT
// This program: the path to start its own workers with, its name as process
// lists show it, and its arguments in UTF-8. One file per platform.
#pragma once

#include <string>

// What starts this same program again: "/proc/self/exe" on Linux (the very
// file, even if the path was replaced meanwhile), the module's full path on
// Windows, in UTF-8.
std::string OwnProgramPath();
// Linux: the name ps and top show (a worker started through /proc/self/exe would show "exe").
void SetProgramName(const char* name);
// Windows: replaces argv with the command line's arguments in UTF-8 (main's
// are in the ANSI code page, which cannot hold every path). Linux: they are
// bytes already, left alone. Windows' "/?" becomes "--help".
void UseUtf8Arguments(int& argc, char**& argv);
