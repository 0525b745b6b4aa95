// SPDX-License-Identifier: MIT
// How the command line speaks to a person at a terminal: colour, cursor
// moves (the redrawn bar and table) and a bell on a failure. Decided once,
// from the options and the environment, and handed to the views.
#pragma once

#include <optional>
#include <string_view>

enum class ColorWhen { Auto, Always, Never };

// "auto", "always", "never"; none for any other word.
std::optional<ColorWhen> ParseColorWhen(std::string_view word);

struct ConsoleStyle {
    bool color = false;   // SGR colour codes
    bool cursor = false;  // cursor moves and redraws; off for TERM=dumb
    bool bell = false;    // BEL on FAIL and LEFT
    bool utf8 = false;    // the terminal shows UTF-8 ("→"); plain ASCII otherwise
};

// `terminal`: the output is a terminal. `noColor` and `term`: the NO_COLOR and
// TERM variables (null when unset). NO_COLOR set to anything but the empty
// string turns colour off unless it is asked for; TERM=dumb gets neither
// colour (unless asked for) nor cursor moves. The bell only on a terminal.
ConsoleStyle ChooseConsoleStyle(ColorWhen when, bool bell, bool terminal, const char* noColor, const char* term);
// The same, from this process's environment (NO_COLOR, TERM, and the locale's
// LC_ALL, LC_CTYPE, LANG for UTF-8).
ConsoleStyle ConsoleStyleFromEnvironment(ColorWhen when, bool bell, bool terminal);
