// SPDX-License-Identifier: MIT
#include "CliPlatform.h"

#include <cerrno>
#include <cstring>

std::string MissingPathText()
{
    return std::strerror(ENOENT);
}
