// SPDX-License-Identifier: MIT
#include "OpenAdviceCases.h"

#include <cerrno>

// Each entry gives an errno, the kind of open failure it must map to, and text the advice must
// contain; only EACCES also expects the udev reload and trigger commands.
std::vector<OpenAdviceCase> OpenAdviceCases()
{
    return {
        {EACCES,
         OpenFailureKind::NoPermission,
         {"No permission to open ", "udevadm control --reload-rules", "udevadm trigger"}},
        {EPERM, OpenFailureKind::NoPermission, {"No permission to open "}},
        {EBUSY, OpenFailureKind::Busy, {" is busy: another program holds it"}},
        {ENXIO, OpenFailureKind::Other, {"failed: No such device or address"}},
    };
}
