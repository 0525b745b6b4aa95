// SPDX-License-Identifier: MIT
#include "OpenAdviceCases.h"

// After our headers: see HidPlatform.h.
#include <windows.h>

std::vector<OpenAdviceCase> OpenAdviceCases()
{
    // The virtual bus gives the C library's words for any code, so the last
    // case checks only the advice's own.
    return {
        {ERROR_ACCESS_DENIED,
         OpenFailureKind::NoPermission,
         {"Windows refused access to ", "close it, then plug the dongle in again"}},
        {ERROR_SHARING_VIOLATION, OpenFailureKind::Busy, {" is busy: another program holds it"}},
        {ERROR_GEN_FAILURE, OpenFailureKind::Other, {"Opening ", " failed: "}},
    };
}
