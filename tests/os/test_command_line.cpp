// SPDX-License-Identifier: MIT
// The command line a Windows worker is started with: each argument quoted so
// that the C runtime's parser (and CommandLineToArgvW) gives it back as it
// was. Plain string work, checked on every platform; test_process_win.cpp
// hands the same table to the system's own parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuotingCases.h"
#include "os/CommandLine.h"

namespace {

TEST(CommandLine, EachArgumentIsQuotedOnlyAsMuchAsItNeeds)
{
    for (const QuotingCase& c : QUOTING_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QuoteArgument(c.arg), c.quoted);
    }
}

TEST(CommandLine, TheProgramIsQuotedWithoutEscapesAndTheArgumentsFollowIt)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"C:\\q7\\q7-upgrade-cli.exe"}, "C:\\q7\\q7-upgrade-cli.exe"},
        {{"C:\\Program Files\\q7\\cli.exe", "upgrade"}, "\"C:\\Program Files\\q7\\cli.exe\" upgrade"},
        {{"cli.exe", "upgrade", "--json", "--device", "\\\\?\\hid#vid_1d79&pid_05c1#{4d1e55b2}"},
         "cli.exe upgrade --json --device \\\\?\\hid#vid_1d79&pid_05c1#{4d1e55b2}"},
        {{"cli.exe", "--image", "C:\\fw dir\\"}, "cli.exe --image \"C:\\fw dir\\\\\""},
        {{"cli.exe", ""}, "cli.exe \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CommandLineOf(c.args), c.line);
    }
}

}  // namespace
