// SPDX-License-Identifier: MIT
// Windows only (os/Terminal_win.cpp): whether a console acts on escape
// sequences, told by trying one that moves no cell when it is acted on.
#pragma once

// `console`: a console screen buffer HANDLE with virtual terminal processing
// asked for. Anything the probe printed is blanked and the cursor put back.
// False for a handle that is no console.
bool ConsoleActsOnEscapes(void* console);
