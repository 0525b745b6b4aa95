// SPDX-License-Identifier: MIT
#include "common/TestEnv.h"

#include <cstdlib>

std::optional<std::string> GetEnvVar(const char* name)
{
    if (const char* value = std::getenv(name))
        return value;
    return std::nullopt;
}

// A null value unsets the variable. Otherwise setenv overwrites any existing value, because its
// third argument is 1.
void SetEnvVar(const char* name, const char* value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}
