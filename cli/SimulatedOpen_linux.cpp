// SPDX-License-Identifier: MIT
// errno, as the virtual bus speaks it already.
#include "cli/SimulatedOpen.h"

#include <cerrno>

const int SIMULATED_NO_PERMISSION = EACCES;
const int SIMULATED_BUSY = EBUSY;

std::optional<std::string> SimulatedOpenErrorText(int)
{
    return std::nullopt;
}
