// SPDX-License-Identifier: MIT
// The codes a simulated dongle's open fails with ("no-permission", "busy"):
// the platform's own, so that the open advice reads them as it reads a real
// dongle's, and the platform's words for them. One file per platform.
#pragma once

#include <optional>
#include <string>

extern const int SIMULATED_NO_PERMISSION;  // EACCES; ERROR_ACCESS_DENIED
extern const int SIMULATED_BUSY;           // EBUSY; ERROR_SHARING_VIOLATION
// The words for one of the two where the virtual bus, which speaks errno,
// would not have them; nullopt otherwise.
std::optional<std::string> SimulatedOpenErrorText(int code);
