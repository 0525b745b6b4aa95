// SPDX-License-Identifier: MIT
// What CreateFileW gives for a dongle that Windows will not let us have, or
// that another program holds.
#include "cli/SimulatedOpen.h"

#include "device/WinText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

const int SIMULATED_NO_PERMISSION = ERROR_ACCESS_DENIED;
const int SIMULATED_BUSY = ERROR_SHARING_VIOLATION;

std::optional<std::string> SimulatedOpenErrorText(int code)
{
    if (code == SIMULATED_NO_PERMISSION || code == SIMULATED_BUSY)
        return WinErrorText(static_cast<unsigned long>(code));
    return std::nullopt;
}
