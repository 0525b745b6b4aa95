// SPDX-License-Identifier: MIT
#include "CliPlatform.h"

#include <cerrno>
#include <cstring>

std::string MissingPathText()
{
    // The C library's own text, so tests match it whatever the libc says.
    return std::strerror(ENOENT);
}

std::string NoPermissionText()
{
    return std::strerror(EACCES);
}

std::string BusyText()
{
    return std::strerror(EBUSY);
}

bool DeviceNamesIgnoreCase()
{
    // Linux device paths are compared exactly.
    return false;
}

HelpWords SystemHelpWords()
{
    // The first list must appear in the help and the second must not.
    return {{"e.g. /dev/hidraw3", "SIGHUP", "usb-0000:00:14.0-1.3", "instead of hidraw"}, {"Ctrl-Break", "PCIROOT"}};
}
