// SPDX-License-Identifier: MIT
// One way to bring a schema up to date, for the local history and the
// factory's server: numbered steps, each applied once and never changed.
#pragma once

#include <span>
#include <string>

namespace history {

// Applies the steps after `version` in order, each followed by `setVersion(v + 1)`,
// inside the caller's transaction. A schema newer than the steps know is left alone.
template <class Exec, class SetVersion>
bool RunMigrations(std::span<const char* const> steps, int& version, std::string& error, Exec exec,
                   SetVersion setVersion)
{
    if (version > int(steps.size())) {
        error = "database schema " + std::to_string(version) + " is newer than this program's " +
                std::to_string(steps.size());
        return false;
    }
    for (; version < int(steps.size()); ++version)
        if (!exec(steps[size_t(version)], error) || !setVersion(version + 1, error))
            return false;
    return true;
}

}  // namespace history
