// SPDX-License-Identifier: MIT
// For os_child: stdout pointed at the program's console even when its output
// is piped, as a person's shell would have it. One file per platform.
#pragma once

#include <string>

// False where there is no such console (Linux: a terminal is not to be had in a test).
bool PointStdoutAtConsole();
// The text of the console row the cursor is on, in UTF-8, trailing blanks
// dropped, and the cursor's column after a '|'; empty without a console.
std::string ConsoleRowAtCursor();
