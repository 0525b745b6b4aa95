// SPDX-License-Identifier: MIT
#include "ConsoleOut.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

bool PointStdoutAtConsole()
{
    // Read access too: GetConsoleMode needs it, and a shell's handle has it.
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return false;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_WRONLY);
    std::fflush(stdout);
    return fd >= 0 && _dup2(fd, 1) == 0 && SetStdHandle(STD_OUTPUT_HANDLE, console);
}
