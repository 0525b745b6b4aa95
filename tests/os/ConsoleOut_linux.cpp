// SPDX-License-Identifier: MIT
#include "ConsoleOut.h"

// Linux has no console here, so os_child's console branch never runs.
bool PointStdoutAtConsole()
{
    return false;
}

std::string ConsoleRowAtCursor()
{
    return {};
}
