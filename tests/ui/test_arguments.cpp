// The window's command line, run as a person runs it: the real binary, its
// exit code and what it prints. A run that opens the window never ends by
// itself, so the guard's kill shows up as a failure, never as a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/Firmware.h"

namespace {

struct Outcome {
    int exitCode = -1;  // -1: killed by the guard
    std::string out, err;
};

Outcome RunTool(const std::vector<std::string>& args, bool withDisplay = true)
{
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (withDisplay) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        } else {
            unsetenv("QT_QPA_PLATFORM");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        }
        std::vector<char*> argv{const_cast<char*>(Q7_UPGRADE_BINARY)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(Q7_UPGRADE_BINARY, argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    Outcome o;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
            } else {
                fds[i].fd = -fds[i].fd - 1;  // poll skips it from now on
                --open;
            }
        }
    }
    int status = 0;
    if (open > 0)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(outPipe[0]);
    close(errPipe[0]);
    if (open == 0 && WIFEXITED(status))
        o.exitCode = WEXITSTATUS(status);
    return o;
}

size_t LineCount(const std::string& text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

std::string MakeFile(const std::string& name, size_t size)
{
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    std::ofstream(path, std::ios::binary) << std::string(size, '\x5A');
    return path;
}

TEST(ToolArguments, ABadImageEndsTheToolBeforeTheWindowWithOneLine)
{
    const std::string dir = std::filesystem::temp_directory_path().string();
    struct Case {
        std::string file;
        std::string says;
    };
    const Case cases[] = {
        {"/nonexistent/q7-firmware.bin", "No such file or directory"},
        {MakeFile("q7-short.bin", FIRMWARE_SIZE - 1), "is 50583 bytes"},
        {MakeFile("q7-long.bin", FIRMWARE_SIZE + 1), "is 50585 bytes"},
        {dir, "is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome o = RunTool({"--image", c.file});
        EXPECT_EQ(o.exitCode, 2) << "-1 means the window opened";
        EXPECT_EQ(LineCount(o.err), 1u) << o.err;
        EXPECT_NE(o.err.find(c.file), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
}

TEST(ToolArguments, UsageMistakesGetAUsageLineAndNoWindow)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"extra"}, {"--image"}, {"-platform", "offscreen", "--imag", "x"}}) {
        SCOPED_TRACE(args.front());
        const Outcome o = RunTool(args);
        EXPECT_EQ(o.exitCode, 2);
        EXPECT_NE(o.err.find("usage: q7-upgrade"), std::string::npos) << o.err;
    }
}

TEST(ToolArguments, HelpAndVersionNeedNoDisplay)
{
    const Outcome help = RunTool({"--help"}, false);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--image FILE"), std::string::npos) << help.out;

    const Outcome version = RunTool({"--version"}, false);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_NE(version.out.find(BuiltInFirmware().source), std::string::npos) << version.out;
    EXPECT_NE(version.out.find(BuiltInFirmware().sha256), std::string::npos) << version.out;

    // A supplied image is what this run would stream, so that is what it names.
    const std::string vendor = MakeFile("q7-vendor.bin", FIRMWARE_SIZE);
    const Outcome withImage = RunTool({"--image", vendor, "--version"}, false);
    EXPECT_EQ(withImage.exitCode, 0);
    EXPECT_NE(withImage.out.find(vendor), std::string::npos) << withImage.out;
    EXPECT_NE(withImage.out.find(Sha256Hex(std::vector<uint8_t>(FIRMWARE_SIZE, 0x5A))), std::string::npos) << withImage.out;
}

TEST(ToolArguments, NoDisplayIsOneLineNotQtsAbort)
{
    const Outcome o = RunTool({}, false);
    EXPECT_EQ(o.exitCode, 1) << "Qt's abort ends in a signal";
    EXPECT_EQ(LineCount(o.err), 1u) << o.err;
    EXPECT_NE(o.err.find("no display"), std::string::npos) << o.err;
}

}  // namespace
