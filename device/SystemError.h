// SPDX-License-Identifier: MIT
// Failures in words every platform shares. A platform call fails with the
// system's own code (errno on Linux, GetLastError() on Windows); its kind says
// what that means to a person, and the code is only ever worded by the system
// it came from.
#pragma once

#include <string>

// ReportIdRefused: the HID stack refused a write whose report id (byte 0) the
// device does not declare, as Windows' HID class does; only a backend that has
// checked the id against the device's reports gives it, never a bare code.
enum class FailureKind { None, TimedOut, Stopped, Gone, Io, NoPermission, Busy, NotOpen, ReportIdRefused, Other };

// "timed out", "stopped", "device gone", "I/O error", "no permission", "busy",
// "not open", "report id refused"; empty for None and Other, which the system's words say best.
const char* FailureKindText(FailureKind kind);

// One file per platform (SystemError_linux.cpp, SystemError_win.cpp):
// What this system's code means.
FailureKind KindOfSystemCode(int code);
// This system's code for a failure of that kind, for the code's own failures
// that the system would have reported the same way (a virtual device that
// left); 0 for None and Other.
int SystemCodeOf(FailureKind kind);
// The system's own words for one of its codes (strerror, FormatMessageW).
std::string SystemCodeText(int code);
