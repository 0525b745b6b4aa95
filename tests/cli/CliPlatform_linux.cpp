// SPDX-License-Identifier: MIT
#include "CliPlatform.h"

#include <cerrno>
#include <cstring>

std::string MissingPathText()
{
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
