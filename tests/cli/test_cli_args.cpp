// SPDX-License-Identifier: MIT
// The command line's arguments, on every platform: usage mistakes and help,
// and arguments that must reach the program exactly as given (spaces,
// quotes, backslashes, UTF-8), which on Windows pass through a quoted
// command line and the wide argument list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CliPlatform.h"
#include "CliRun.h"
#include "protocol/Firmware.h"

namespace {

// The file's name in UTF-8 on every platform (a std::string path would be the ANSI code page on Windows).
std::string WriteFile(const std::string& dir, const std::string& name, size_t size)
{
    const std::string path = dir + "/" + name;
    std::ofstream(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary)
        << std::string(size, '\x3C');
    return path;
}

TEST_F(CliTest, BadUsageIsExitTwoWithItsMessage)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string dir = MakeTempDir("q7-cli-usage");
    const std::vector<Case> cases = {
        {{}, "which command?"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"upgrade", "--bogus"}, "not an option of this command: --bogus"},
        {{"upgrade", "--image"}, "--image needs a value"},
        // An unset variable in a script: never the built-in image in its place.
        {{"upgrade", "--simulate", "--image", ""}, "--image: needs a value, not an empty one"},
        {{"upgrade", "--image=", "--simulate"}, "--image: needs a value, not an empty one"},
        {{"station", "--simulate=1", "--image", ""}, "--image: needs a value, not an empty one"},
        {{"station", "--image=", "--simulate=1"}, "--image: needs a value, not an empty one"},
        {{"upgrade", "--simulate", "--device", ""}, "--device: needs a value, not an empty one"},
        {{"upgrade", "--simulate", "--require-operator"}, "--require-operator: no operator is named"},
        {{"upgrade", "--simulate", "--require-operator", "--operator", " "},
         "--require-operator: no operator is named"},
        {{"check-image", ""}, "an empty file name"},
        {{"upgrade", "--wait", "-5"}, "--wait: takes seconds to wait, 0 or more (0: for ever), not '-5'"},
        {{"upgrade", "--reply-timeout", "abc"}, "--reply-timeout: takes seconds from 0 to 86400"},
        {{"upgrade", "--color", "pink"}, "--color: takes auto, always or never, not 'pink'"},
        {{"station", "--color=pink"}, "--color: takes auto, always or never"},
        {{"help", "frobnicate"}, "no command 'frobnicate'"},
        {{"check-image"}, "FILE"},
        {{"upgrade", "--image", "/nonexistent/fw.bin"}, "/nonexistent/fw.bin: " + MissingPathText()},
        {{"upgrade", "--image", WriteFile(dir, "short.bin", FIRMWARE_SIZE - 1)}, "is 50583 bytes"},
        {{"upgrade", "--image", dir}, "is a directory"},
        {{"upgrade", "--reply-timeout", "-1"}, "--reply-timeout"},
        {{"upgrade", "--reply-timeout", "soon"}, "--reply-timeout"},
        {{"upgrade", "--wait", "later"}, "--wait"},
        {{"upgrade", "--simulate=frobnicate"}, "not a simulated dongle's fault: 'frobnicate'"},
        {{"history", "--since", "2026-13-45"}, "2026-13-45"},
        {{"history", "--last", "0"}, "--last: takes a number of runs, 1 or more, not '0'"},
        {{"history", "--last", "-3"}, "--last: takes a number of runs, 1 or more, not '-3'"},
        {{"history", "--last", "ten"}, "--last: takes a number of runs, 1 or more, not 'ten'"},
        {{"history", "--last", "2.5"}, "--last: takes a number of runs, 1 or more, not '2.5'"},
        {{"history", "--last", "99999999999999999999"}, "--last: takes a number of runs, 1 or more"},
        {{"history", "report", "--by", "lot", "--last", "0"}, "--last: takes a number of runs, 1 or more"},
        {{"history", "--last"}, "--last needs a value"},
        {{"history", "--operator", ""}, "--operator: needs a value, not an empty one"},
        {{"history", "--lot", ""}, "--lot: needs a value, not an empty one"},
        {{"history", "--image", ""}, "--image: needs a value, not an empty one"},
        {{"history", "--image=", "--json"}, "--image: needs a value, not an empty one"},
        {{"history", "attention", "--operator", ""}, "--operator: needs a value, not an empty one"},
        {{"history", "--server", "--lot="}, "--lot: needs a value, not an empty one"},
        // An empty table would read as "no such runs".
        {{"history", "--result", "BOGUS"},
         "--result: takes one of PASS, CURRENT, FAIL, ERROR, NO PERMISSION, NO DONGLE, LEFT, SWITCHED, UNRECORDED, "
         "UNFINISHED, not 'BOGUS'"},
    };
    for (const Case& c : cases) {
        const CliRun run = Run(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(run.process.exitCode, 2) << run.process.err;
        EXPECT_NE(run.process.err.find(c.says), std::string::npos) << run.process.err;
        // One line: a station shows a worker's last line as the reason it ended.
        EXPECT_EQ(std::count(run.process.err.begin(), run.process.err.end(), '\n'), 1) << run.process.err;
        EXPECT_EQ(run.process.err.find("CLI11"), std::string::npos) << run.process.err;
        EXPECT_TRUE(run.events.empty()) << "nothing ran";
    }
}

TEST_F(CliTest, HelpAndVersionSayWhatTheyShould)
{
    for (const std::vector<std::string>& asked :
         {std::vector<std::string>{"upgrade", "--help"}, std::vector<std::string>{"help", "upgrade"}}) {
        SCOPED_TRACE(asked.front());
        const CliRun help = Run(asked);
        EXPECT_EQ(help.process.exitCode, 0);
        for (const char* text : {"Usage: q7-upgrade-cli upgrade", "--reply-timeout", "--wait", "with 0",
                                 "5  the dongle left during the run", "6  --require-history", "SWITCHED", "--no-bell",
                                 "--color", "-q,--quiet", "--operator", "wrong-readbacks=N", "unplug-at-data=K",
                                 "CMD=wrong|silent|junk:N[@K]", "no-permission"})
            EXPECT_NE(help.process.out.find(text), std::string::npos) << text;
    }
    const CliRun version = Run({"--version"});
    EXPECT_EQ(version.process.exitCode, 0);
    EXPECT_NE(version.process.out.find(BuiltInFirmware().sha256), std::string::npos) << version.process.out;

    // Each command's help gives its own exit codes, not upgrade's.
    struct Own {
        const char* command;
        const char* says;
    } own[] = {{"list", "0  the list, also an empty one"}, {"history", "1  the history could not be read"}};
    for (const Own& o : own) {
        SCOPED_TRACE(o.command);
        const CliRun help = Run({"help", o.command});
        EXPECT_NE(help.process.out.find(o.says), std::string::npos) << help.process.out;
        EXPECT_EQ(help.process.out.find("the dongle left during the run"), std::string::npos) << help.process.out;
    }
}

// A newcomer can try list on a simulated dongle, and -v goes before or after the command.
TEST_F(CliTest, ListSimulatesAndVerboseGoesAnywhere)
{
    const CliRun list = Run({"list", "--simulate", "--json"});
    EXPECT_EQ(list.process.exitCode, 0) << list.process.err;
    EXPECT_NE(list.process.out.find(R"("simulated":true)"), std::string::npos) << list.process.out;
    EXPECT_NE(list.process.out.find(R"("node":"virtual1")"), std::string::npos) << list.process.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v", "version", "--simulate"}, {"version", "--simulate", "-v"}}) {
        SCOPED_TRACE(args.back());
        const CliRun run = Run(args);
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        EXPECT_EQ(run.process.out, "0001.0209\n");
    }
}

// The help speaks of what a person has on this system: how the dongle and its
// port are named there, and how a station is stopped.
TEST_F(CliTest, HelpUsesTheSystemsOwnWords)
{
    const HelpWords words = SystemHelpWords();
    std::string help;
    for (const char* command : {"upgrade", "station", "version", "history"})
        help += Run({command, "--help"}).process.out;
    for (const std::string& w : words.says)
        EXPECT_NE(help.find(w), std::string::npos) << w;
    for (const std::string& w : words.never)
        EXPECT_EQ(help.find(w), std::string::npos) << w;
}

// A simulated dongle's node is whatever --device names (up to the path's last '#').
TEST_F(CliTest, ArgumentsReachTheProgramAsGiven)
{
    const std::vector<std::string> nodes = {
        "port 1",                             // a space
        "say \"hi\" twice",                   // quotes
        "trailing\\",                         // a backslash before the closing quote
        "two\\\\\"quoted",                    // backslashes before a quote
        "tab\there",                          // a tab
        "a&b|c<d>e^f%PATH%",                  // what a shell would take, and CreateProcessW does not
        "\u00fc-\u4e2d-\u00e9 \u00ab\u00bb",  // UTF-8
    };
    for (const std::string& node : nodes) {
        SCOPED_TRACE(node);
        const CliRun run = Run({"upgrade", "--simulate", "--json", "--device", node});
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        ASSERT_TRUE(run.result) << run.process.out << run.process.err;
        EXPECT_EQ(run.result->node, node);
        for (const RunEvent& e : run.events)
            EXPECT_EQ(e.node, node) << ToJsonLine(e);
    }
    const auto history = History();
    ASSERT_EQ(history.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
        EXPECT_EQ(history[i].node, nodes[i]) << "recorded as given";

    // A file under such a name is found and read: named in the message by the size it has.
    const std::string dir = MakeTempDir("q7-cli-args");
    const std::string image = WriteFile(dir, "fw 1 \u00fc-\u4e2d.bin", FIRMWARE_SIZE - 1);
    const CliRun sized = Run({"upgrade", "--image", image});
    EXPECT_EQ(sized.process.exitCode, 2);
    EXPECT_NE(sized.process.err.find(image + ": is 50583 bytes"), std::string::npos) << sized.process.err;
}

}  // namespace
