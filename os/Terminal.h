// SPDX-License-Identifier: MIT
// Our output on a terminal, or on a Windows console: whether it is one, how
// wide it is, and what it takes for escape sequences and UTF-8 to come out as
// drawn. Output that is piped stays byte for byte the same on every platform.
// One file per platform.
#pragma once

// Once, before anything is written. Windows: UTF-8 and escape sequences
// (colour, the redrawn bar and table) for a console, and stdout and stderr in
// binary mode, so that lines end in "\n" as on Linux. Linux: nothing to do.
void PrepareOutput();
// A reader of our output that goes away must not end the program while
// dongles are half written (Linux: SIGPIPE ignored; Windows has no such signal).
void IgnoreLostReader();
// Whether descriptor `fd` (1, 2) is a terminal that takes escape sequences.
bool IsTerminal(int fd);
// Its width in columns; 80 when it cannot be told.
int TerminalColumns(int fd);
// Its height in lines; 24 when it cannot be told.
int TerminalRows(int fd);
