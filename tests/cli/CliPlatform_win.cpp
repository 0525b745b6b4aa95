// SPDX-License-Identifier: MIT
#include "CliPlatform.h"

#include "device/WinText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

std::string MissingPathText()
{
    return WinErrorText(ERROR_PATH_NOT_FOUND);
}

std::string NoPermissionText()
{
    return WinErrorText(ERROR_ACCESS_DENIED);
}

std::string BusyText()
{
    return WinErrorText(ERROR_SHARING_VIOLATION);
}
