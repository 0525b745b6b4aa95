// SPDX-License-Identifier: MIT
// The XDG state directory, else the home directory's .local/state.
#include "history/HistoryPlace.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "history/History.h"

const char NO_HISTORY_PLACE[] = "no place for the history: neither XDG_STATE_HOME nor HOME is set";

namespace {

std::string WithoutTrailingSlashes(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

}  // namespace

// mkdir -p, with mode 0700.
bool MakeParentDirectories(const std::string& path, std::string& error)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create directory " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::string SystemErrorText(int code)
{
    return std::strerror(code);
}

std::string DefaultHistoryPath()
{
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        base = state;
    } else {
        std::string home;
        if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
            home = env;
        } else {
            // No usable $HOME (a service, a stripped environment): the account's own.
            char buffer[4096];
            passwd pw;
            passwd* found = nullptr;
            if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
                found->pw_dir[0] == '/')
                home = found->pw_dir;
        }
        if (home.empty())
            return {};
        base = WithoutTrailingSlashes(home) + "/.local/state";
    }
    return WithoutTrailingSlashes(base) + "/q7-upgrade/history.sqlite3";
}
