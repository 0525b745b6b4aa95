// SPDX-License-Identifier: MIT
// A console takes escape sequences once virtual terminal processing is on
// (Windows 10 and later); one that will not have it gets plain lines.
#include "os/Terminal.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <initializer_list>

namespace {

UINT g_savedOutputCp = 0;

HANDLE HandleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

void PrepareOutput()
{
    for (int fd : {1, 2}) {
        _setmode(fd, _O_BINARY);
        DWORD mode = 0;
        if (GetConsoleMode(HandleOf(fd), &mode))
            SetConsoleMode(HandleOf(fd), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    // The console's code page outlives us: the shell gets its own back.
    if (const UINT cp = GetConsoleOutputCP(); cp != 0 && cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        g_savedOutputCp = cp;
        std::atexit([] { SetConsoleOutputCP(g_savedOutputCp); });
    }
}

void IgnoreLostReader() {}

bool IsTerminal(int fd)
{
    DWORD mode = 0;
    return GetConsoleMode(HandleOf(fd), &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

namespace {

// The console window's visible part (not its scroll-back buffer); empty when fd is no console.
SMALL_RECT VisibleWindow(int fd)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(HandleOf(fd), &info))
        return {0, 0, -1, -1};
    return info.srWindow;
}

}  // namespace

int TerminalColumns(int fd)
{
    const SMALL_RECT w = VisibleWindow(fd);
    const int columns = w.Right - w.Left + 1;
    return columns > 0 ? columns : 80;
}

int TerminalRows(int fd)
{
    const SMALL_RECT w = VisibleWindow(fd);
    const int rows = w.Bottom - w.Top + 1;
    return rows > 0 ? rows : 24;
}
