// SPDX-License-Identifier: MIT
#include "ConsoleOut.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

#include "device/WinText.h"

// Opens the process's console itself, so this works even when stdout is a pipe. Returns false when
// the process has no console.
bool PointStdoutAtConsole()
{
    // Read access too: GetConsoleMode needs it, and a shell's handle has it.
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return false;
    // The CRT descriptor takes the handle. Flushing first sends buffered text to the old stdout
    // before descriptor 1 is replaced. SetStdHandle makes GetStdHandle return the console, which
    // ConsoleRowAtCursor relies on.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_WRONLY);
    std::fflush(stdout);
    return fd >= 0 && _dup2(fd, 1) == 0 && SetStdHandle(STD_OUTPUT_HANDLE, console);
}

std::string ConsoleRowAtCursor()
{
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info) || info.dwSize.X <= 0)
        return {};
    std::vector<wchar_t> cells(static_cast<size_t>(info.dwSize.X));
    DWORD read = 0;
    // Reads one full buffer-width row, from column 0 of the cursor's row.
    if (!ReadConsoleOutputCharacterW(console, cells.data(), static_cast<DWORD>(cells.size()),
                                     {0, info.dwCursorPosition.Y}, &read))
        return {};
    // Drops trailing blanks and NULs. For example, "Téléchargements" with the cursor at column 15
    // gives "Téléchargements|15".
    while (read > 0 && (cells[read - 1] == L' ' || cells[read - 1] == 0))
        --read;
    return Utf8FromWide(cells.data(), static_cast<int>(read)) + "|" + std::to_string(info.dwCursorPosition.X);
}
