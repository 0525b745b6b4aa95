// SPDX-License-Identifier: MIT
#include "device/SystemError.h"

const char* FailureKindText(FailureKind kind)
{
    // The switch has no default, so a compiler can warn about a kind left out. Any kind not named
    // ends at the empty string below.
    switch (kind) {
    case FailureKind::TimedOut: return "timed out";
    case FailureKind::Stopped: return "stopped";
    case FailureKind::Gone: return "device gone";
    case FailureKind::Io: return "I/O error";
    case FailureKind::NoPermission: return "no permission";
    case FailureKind::Busy: return "busy";
    case FailureKind::NotOpen: return "not open";
    case FailureKind::ReportIdRefused: return "report id refused";
    // None and Other fall through to the empty text, so callers use the system's words for the
    // code instead.
    case FailureKind::None:
    case FailureKind::Other: break;
    }
    return "";
}
