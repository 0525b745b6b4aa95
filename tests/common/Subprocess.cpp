// SPDX-License-Identifier: MIT
#include "common/Subprocess.h"

#include "common/TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

// Runs a program in a forked child with its stdout and stderr on two pipes. The parent reads both
// pipes with poll until each reaches end of file or the guard's deadline passes. Complete stdout
// lines go to onLine as they arrive. If the deadline passes with a pipe still open, the child is
// killed with SIGKILL. The exit code is set only when both pipes closed and the child exited
// normally, so a timeout or a death by signal leaves it at -1.
SubprocessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const SubprocessOptions& options)
{
    SubprocessResult o;
    int outPipe[2], errPipe[2];
    // With O_CLOEXEC, exec closes the child's copies of the pipe ends, and only the dup2'd fds 1
    // and 2 stay open. If a failure here returns early, the exit code stays -1 and both out and
    // err stay empty.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return o;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (const auto& [name, value] : options.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // This runs only if execv failed. _exit skips the destructors that fork copied into the
        // child, such as the temporary-directory registry.
        _exit(127);
    }
    // The parent must close its write ends, or read would never return 0 after the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.guardSeconds);
    int open = 2;
    size_t lineStart = 0;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // A 100 ms poll timeout lets the loop recheck the deadline even when the child prints
        // nothing.
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -fds[i].fd - 1;  // poll skips it from now on
                --open;
                continue;
            }
            (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
            if (i == 0 && options.onLine) {
                // lineStart persists across reads, so a partial line waits for its newline. For
                // example, reading "ab\ncd" reports "ab" and sets lineStart to 3, and "cd" is
                // reported once a later read brings its newline.
                for (size_t nl; (nl = o.out.find('\n', lineStart)) != std::string::npos; lineStart = nl + 1)
                    options.onLine(o.out.substr(lineStart, nl - lineStart), pid);
            }
        }
    }
    int status = 0;
    // Pipes that are still open mean the deadline passed. The child is killed so that waitpid
    // below cannot block.
    if (open > 0)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(outPipe[0]);
    close(errPipe[0]);
    // An exit code is recorded only when both streams reached end of file and the child exited
    // normally.
    if (open == 0 && WIFEXITED(status))
        o.exitCode = WEXITSTATUS(status);
    return o;
}

std::string MakeTempDir(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return {};
    CTempDirRegistry::Get().Add(pattern);
    return pattern;
}

void SendInterrupt(pid_t pid)
{
    kill(pid, SIGINT);
}

void SendTerminate(pid_t pid)
{
    kill(pid, SIGTERM);
}
