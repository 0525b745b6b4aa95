// SPDX-License-Identifier: MIT
#include "ConsoleOut.h"

bool PointStdoutAtConsole()
{
    return false;
}
