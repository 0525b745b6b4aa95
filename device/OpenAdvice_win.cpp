// SPDX-License-Identifier: MIT
// Why a dongle would not open, and what to do about it, on Windows: the
// system's error codes. Windows' own HID class driver serves the dongle, so
// there is no driver or rule to install.
#include "device/HidDevice.h"

// After our headers: see HidPlatform.h.
#include <windows.h>

#include <string>

OpenFailureKind KindOf(const OpenFailure& failure)
{
    switch (failure.error.code) {
    case ERROR_ACCESS_DENIED: return OpenFailureKind::NoPermission;
    case ERROR_SHARING_VIOLATION: return OpenFailureKind::Busy;
    default: return OpenFailureKind::Other;
    }
}

std::string DescribeOpenFailure(const OpenFailure& failure)
{
    const std::string node = failure.error.node.empty() ? failure.path : failure.error.node;
    switch (KindOf(failure)) {
    case OpenFailureKind::NoPermission:
        return "Windows refused access to " + node +
               ". Another program may hold the dongle for itself: close it, then plug the dongle in again.";
    case OpenFailureKind::Busy:
        return node + " is busy: another program holds it. Close that program, then plug the dongle in again.";
    case OpenFailureKind::Other: break;
    }
    return "Opening " + node + " failed: " + failure.text + ".";
}
