// SPDX-License-Identifier: MIT
// Runs one of the project's programs as a person or a script runs it, and
// keeps its exit code and what it printed. A run that does not end within
// the guard's time is killed and reported as such (exit code -1), so a
// program that hangs fails its test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct SubprocessResult {
    int exitCode = -1;  // -1: killed by the guard or by a signal
    std::string out, err;
};

struct SubprocessOptions {
    // Set (a value) or removed (nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    int guardSeconds = 60;
    // Called with each complete stdout line as it arrives, and the child's pid.
    std::function<void(const std::string& line, pid_t pid)> onLine;
};

SubprocessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const SubprocessOptions& options = {});

// A fresh directory under the system's temporary directory.
std::string MakeTempDir(const std::string& prefix);

// As a person's Ctrl-C on the program's terminal: SIGINT; on Windows a Ctrl-C
// on its console (RunProgram gives each program a hidden console of its own).
void SendInterrupt(pid_t pid);
// As a request to end: SIGTERM; on Windows the stop event the program's
// interrupt watch waits on (see os/WinStopEvent.h).
void SendTerminate(pid_t pid);
