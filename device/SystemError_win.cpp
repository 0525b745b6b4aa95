// SPDX-License-Identifier: MIT
#include "device/SystemError.h"
#include "device/WinText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

FailureKind KindOfSystemCode(int code)
{
    // Codes arrive as int and are compared as DWORD, so a GetLastError value stored in an int
    // regains its value through this cast.
    switch (static_cast<DWORD>(code)) {
    case ERROR_SUCCESS: return FailureKind::None;
    case ERROR_TIMEOUT:
    // WAIT_TIMEOUT is what a wait function returns rather than a GetLastError code, and it is read
    // as a time-out too.
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT: return FailureKind::TimedOut;
    case ERROR_OPERATION_ABORTED:
    case ERROR_CANCELLED: return FailureKind::Stopped;
    // What reads, writes and opens of an unplugged HID interface fail with.
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_COMMAND: return FailureKind::Gone;
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_CRC: return FailureKind::Io;
    case ERROR_ACCESS_DENIED: return FailureKind::NoPermission;
    // A sharing violation means another handle already holds the interface, so it reads as busy,
    // as OpenAdvice_win treats it.
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return FailureKind::Busy;
    case ERROR_INVALID_HANDLE: return FailureKind::NotOpen;
    default: return FailureKind::Other;
    }
}

int SystemCodeOf(FailureKind kind)
{
    switch (kind) {
    // Each kind gets one code from the groups above. For example, Gone yields
    // ERROR_DEVICE_NOT_CONNECTED, which KindOfSystemCode maps back to Gone.
    case FailureKind::TimedOut: return ERROR_TIMEOUT;
    case FailureKind::Stopped: return ERROR_OPERATION_ABORTED;
    case FailureKind::Gone: return ERROR_DEVICE_NOT_CONNECTED;
    case FailureKind::Io: return ERROR_GEN_FAILURE;
    case FailureKind::NoPermission: return ERROR_ACCESS_DENIED;
    case FailureKind::Busy: return ERROR_SHARING_VIOLATION;
    case FailureKind::NotOpen: return ERROR_INVALID_HANDLE;
    // ERROR_INVALID_PARAMETER is not among the codes mapped above, so it reads back as Other.
    case FailureKind::ReportIdRefused: return ERROR_INVALID_PARAMETER;
    case FailureKind::None:
    case FailureKind::Other: break;
    }
    return 0;
}

std::string SystemCodeText(int code)
{
    // The int is widened back to unsigned long for FormatMessageW, so a negative int that came
    // from a DWORD above INT_MAX regains its value.
    return WinErrorText(static_cast<unsigned long>(code));
}
