// SPDX-License-Identifier: MIT
// The window's command line, run as a person runs it: the real binary, its
// exit code and what it prints. A run that opens the window never ends by
// itself, so the guard's kill shows up as a failure, never as a hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Subprocess.h"
#include "common/TempDir.h"
#include "protocol/Firmware.h"

namespace {

using Outcome = SubprocessResult;

Outcome RunTool(const std::vector<std::string>& args, bool withDisplay = true)
{
    SubprocessOptions options;
    // The guard kills a run after 20 s, so a window that stays open ends as a failed run.
    options.guardSeconds = 20;
    if (withDisplay)
        options.env["QT_QPA_PLATFORM"] = "offscreen";
    else
        options.env = {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    return RunProgram(Q7_UPGRADE_BINARY, args, options);
}

size_t LineCount(const std::string& text)
{
    size_t n = 0;
    // Newlines are counted, so one message ending in a newline counts as one line.
    for (char c : text)
        n += c == '\n';
    return n;
}

std::string MakeFile(const std::string& name, size_t size)
{
    // In a folder of this program's own, which goes when it ends.
    static const std::filesystem::path dir = NewTempDir("q7-ui-args");
    // The folder is made on the first call only and is shared by every file made here.
    const std::string path = Utf8(dir / name);
    // The file holds size bytes of 0x5A, and the temporary stream is closed before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << std::string(size, '\x5A');
    return path;
}

TEST(ToolArguments, ABadImageEndsTheToolBeforeTheWindowWithOneLine)
{
    // The temporary folder itself serves as the directory case.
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
        // 2 is the tool's exit code for a rejected image.
        EXPECT_EQ(o.exitCode, 2) << "-1 means the window opened";
        EXPECT_EQ(LineCount(o.err), 1u) << o.err;
        EXPECT_NE(o.err.find(c.file), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
}

TEST(ToolArguments, UsageMistakesGetAUsageLineAndNoWindow)
{
    // The cases are an unknown option, a stray argument, --image with no value, with an empty
    // value and with an empty value after =. The last is a misspelt --imag after Qt's own
    // -platform option.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                                 {"extra"},
                                                 {"--image"},
                                                 {"--image", ""},
                                                 {"--image="},
                                                 {"-platform", "offscreen", "--imag", "x"}}) {
        // Only the first argument goes into the trace.
        SCOPED_TRACE(args.front());
        const Outcome o = RunTool(args);
        EXPECT_EQ(o.exitCode, 2);
        EXPECT_NE(o.err.find("usage: q7-upgrade"), std::string::npos) << o.err;
    }
}

TEST(ToolArguments, HelpAndVersionNeedNoDisplay)
{
    // Both --help and --version run with the display variables cleared and must exit 0.
    const Outcome help = RunTool({"--help"}, false);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--image FILE"), std::string::npos) << help.out;

    const Outcome version = RunTool({"--version"}, false);
    EXPECT_EQ(version.exitCode, 0);
    // Without --image, the version text names the built-in image's source and SHA-256.
    EXPECT_NE(version.out.find(BuiltInFirmware().source), std::string::npos) << version.out;
    EXPECT_NE(version.out.find(BuiltInFirmware().sha256), std::string::npos) << version.out;

    // A supplied image is what this run would stream, so that is what it names.
    const std::string vendor = MakeFile("q7-vendor.bin", FIRMWARE_SIZE);
    const Outcome withImage = RunTool({"--image", vendor, "--version"}, false);
    EXPECT_EQ(withImage.exitCode, 0);
    EXPECT_NE(withImage.out.find(vendor), std::string::npos) << withImage.out;
    // MakeFile filled the file with 0x5A, so the digest of 50584 such bytes is what must be
    // printed.
    EXPECT_NE(withImage.out.find(Sha256Hex(std::vector<uint8_t>(FIRMWARE_SIZE, 0x5A))), std::string::npos)
        << withImage.out;
}

TEST(ToolArguments, NoDisplayIsOneLineNotQtsAbort)
{
    // With no arguments and no display, the tool must print one line mentioning "no display" and
    // exit 1.
    const Outcome o = RunTool({}, false);
    EXPECT_EQ(o.exitCode, 1) << "Qt's abort ends in a signal";
    EXPECT_EQ(LineCount(o.err), 1u) << o.err;
    EXPECT_NE(o.err.find("no display"), std::string::npos) << o.err;
}

}  // namespace
