// SPDX-License-Identifier: MIT
// Windows only. What a station sets to stop a worker cleanly: an event named
// after the worker's process id, made by the station before the worker runs
// and waited on by the worker's interrupt watch. A console's Ctrl-Break
// would need a console shared with the worker, which a worker has none of.
#pragma once

#include <string>

inline std::wstring StopEventName(unsigned long processId)
{
    return L"Local\\q7-upgrade-stop-" + std::to_wstring(processId);
}
