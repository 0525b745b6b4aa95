// SPDX-License-Identifier: MIT
#include <cerrno>

#include "device/ErrnoText.h"
#include "device/SystemError.h"

FailureKind KindOfSystemCode(int code)
{
    switch (code) {
    // 0 means no failure, the inverse of SystemCodeOf returning 0 for None and Other.
    case 0: return FailureKind::None;
    case ETIMEDOUT: return FailureKind::TimedOut;
    // A cancelled or interrupted call reads as stopped, not as a fault of the device.
    case ECANCELED:
    case EINTR: return FailureKind::Stopped;
    // Several errno values for a vanished node all map to Gone, and SystemCodeOf gives ENODEV for
    // it. A round trip through both maps therefore keeps the kind but not always the code.
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case ESHUTDOWN: return FailureKind::Gone;
    case EIO:
    case EPROTO: return FailureKind::Io;
    case EACCES:
    case EPERM: return FailureKind::NoPermission;
    case EBUSY: return FailureKind::Busy;
    case EBADF: return FailureKind::NotOpen;
    default: return FailureKind::Other;
    }
}

int SystemCodeOf(FailureKind kind)
{
    switch (kind) {
    case FailureKind::TimedOut: return ETIMEDOUT;
    case FailureKind::Stopped: return ECANCELED;
    case FailureKind::Gone: return ENODEV;
    case FailureKind::Io: return EIO;
    case FailureKind::NoPermission: return EACCES;
    case FailureKind::Busy: return EBUSY;
    case FailureKind::NotOpen: return EBADF;
    // EINVAL is not among the codes KindOfSystemCode names, so it reads back as Other, and this
    // kind does not survive a round trip.
    case FailureKind::ReportIdRefused: return EINVAL;
    case FailureKind::None:
    case FailureKind::Other: break;
    }
    return 0;
}

std::string SystemCodeText(int code)
{
    return ErrnoText(code);
}
