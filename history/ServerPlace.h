// SPDX-License-Identifier: MIT
// What the factory's history needs from the system: one file per platform.
// HistoryServerSettingsPath() (ServerHistory.h) is the other half.
#pragma once

// Waits at most `timeoutMs` for `socket` (libpq's PQsocket) to take a write
// (`forWrite`) or to have something to read. 1: ready (or failed: the caller's
// next libpq call says how); 0: the time passed; -1: the wait itself failed.
int WaitForSocket(int socket, bool forWrite, int timeoutMs);
