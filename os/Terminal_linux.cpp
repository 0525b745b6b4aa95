// SPDX-License-Identifier: MIT
#include "os/Terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

void PrepareOutput() {}

void IgnoreLostReader()
{
    // Ignored, a write to a reader that has gone fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

bool IsTerminal(int fd)
{
    return isatty(fd);
}

int TerminalColumns(int fd)
{
    winsize ws{};
    // A failed ioctl, as on a pipe or file, or a reported width of 0 falls back to 80.
    return ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
}

int TerminalRows(int fd)
{
    winsize ws{};
    return ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
}
