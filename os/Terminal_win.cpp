// SPDX-License-Identifier: MIT
// A console takes escape sequences once virtual terminal processing is on
// (Windows 10 and later); one that will not have it gets plain lines. That a
// console accepts the mode does not mean it acts on the sequences (Wine 8's
// prints them as text), so a probe decides, not the mode or a version.
#include "os/ConsoleProbe.h"
#include "os/Terminal.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

UINT g_savedOutputCp = 0;
// Per descriptor (1, 2): a console that acts on escape sequences, as probed.
bool g_actsOnEscapes[3] = {};

HANDLE HandleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

bool ConsoleActsOnEscapes(void* console)
{
    const HANDLE h = console;
    CONSOLE_SCREEN_BUFFER_INFO before{};
    if (!GetConsoleScreenBufferInfo(h, &before))
        return false;
    // Acted on, a colour reset moves no cell; printed, it moves the cursor on.
    static constexpr char probe[] = "\x1b[0m";
    DWORD written = 0;
    if (!WriteFile(h, probe, sizeof probe - 1, &written, nullptr))
        return false;
    CONSOLE_SCREEN_BUFFER_INFO after{};
    if (!GetConsoleScreenBufferInfo(h, &after))
        return false;
    const COORD from = before.dwCursorPosition, to = after.dwCursorPosition;
    if (from.X == to.X && from.Y == to.Y)
        return true;
    // Printed: the cells it took are blanked and the cursor goes back, so a
    // person never sees it.
    const long cells = (static_cast<long>(to.Y) - from.Y) * after.dwSize.X + (to.X - from.X);
    DWORD filled = 0;
    if (cells > 0)
        FillConsoleOutputCharacterW(h, L' ', static_cast<DWORD>(cells), from, &filled);
    SetConsoleCursorPosition(h, from);
    return false;
}

void PrepareOutput()
{
    for (int fd : {1, 2}) {
        _setmode(fd, _O_BINARY);
        const HANDLE h = HandleOf(fd);
        DWORD mode = 0;
        if (!GetConsoleMode(h, &mode))
            continue;
        // The C runtime gives a console stream no buffer and writes what
        // fits none byte by byte, so a UTF-8 character reached the console in
        // pieces it cannot decode: an accented letter came out as two
        // replacement marks. Unbuffered on purpose, each write of a line or
        // frame goes out whole, at once.
        std::setvbuf(fd == 1 ? stdout : stderr, nullptr, _IONBF, 0);
        if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
            continue;
        g_actsOnEscapes[fd] = ConsoleActsOnEscapes(h);
        if (!g_actsOnEscapes[fd])
            SetConsoleMode(h, mode);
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
    return (fd == 1 || fd == 2) && g_actsOnEscapes[fd] && GetConsoleMode(HandleOf(fd), &mode) &&
           (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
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
