// SPDX-License-Identifier: MIT
#include "CliPlatform.h"

#include "device/WinText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

std::string MissingPathText()
{
    // WinErrorText gives the system's message for the code, so tests match the local wording.
    return WinErrorText(ERROR_PATH_NOT_FOUND);
}

std::string NoPermissionText()
{
    return WinErrorText(ERROR_ACCESS_DENIED);
}

std::string BusyText()
{
    // Windows reports a device that another handle holds as a sharing violation.
    return WinErrorText(ERROR_SHARING_VIOLATION);
}

bool DeviceNamesIgnoreCase()
{
    // Windows matches device paths and ports without regard to case.
    return true;
}

HelpWords SystemHelpWords()
{
    // Linux device names and signal names must not appear in Windows help.
    return {{"as list shows it", "Ctrl-Break", "console window is closed", "PCIROOT(0)#PCI(1400)",
             "instead of Windows' HID driver"},
            {"/dev/hidraw", "SIGHUP", "SIGKILL", "SIGTERM", "usb-0000", "hidraw"}};
}
