// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "cli/ConsoleStyle.h"

namespace {

TEST(ConsoleStyle, ColourCursorAndBellFollowTheOptionsAndTheEnvironment)
{
    struct Case {
        const char* name;
        ColorWhen when;
        bool bell;
        bool terminal;
        const char* noColor;
        const char* term;
        ConsoleStyle expected;
    };
    const Case cases[] = {
        {"terminal", ColorWhen::Auto, true, true, nullptr, "xterm", {true, true, true}},
        {"pipe", ColorWhen::Auto, true, false, nullptr, "xterm", {false, false, false}},
        {"NO_COLOR", ColorWhen::Auto, true, true, "1", "xterm", {false, true, true}},
        {"empty NO_COLOR counts as unset", ColorWhen::Auto, true, true, "", "xterm", {true, true, true}},
        {"always beats NO_COLOR", ColorWhen::Always, true, true, "1", "xterm", {true, true, true}},
        {"always into a pipe", ColorWhen::Always, false, false, nullptr, nullptr, {true, false, false}},
        {"never", ColorWhen::Never, true, true, nullptr, "xterm", {false, true, true}},
        {"dumb terminal", ColorWhen::Auto, true, true, nullptr, "dumb", {false, false, true}},
        {"--no-bell", ColorWhen::Auto, false, true, nullptr, "xterm", {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsoleStyle s = ChooseConsoleStyle(c.when, c.bell, c.terminal, c.noColor, c.term);
        EXPECT_EQ(s.color, c.expected.color);
        EXPECT_EQ(s.cursor, c.expected.cursor);
        EXPECT_EQ(s.bell, c.expected.bell);
    }
    EXPECT_EQ(ParseColorWhen("always"), ColorWhen::Always);
    EXPECT_EQ(ParseColorWhen("never"), ColorWhen::Never);
    EXPECT_EQ(ParseColorWhen("auto"), ColorWhen::Auto);
    EXPECT_FALSE(ParseColorWhen("yes"));
}

}  // namespace
