// SPDX-License-Identifier: MIT
#include "cli/ConsoleStyle.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

// The match is exact and case-sensitive: "Auto" or an empty word gives nullopt.
std::optional<ColorWhen> ParseColorWhen(std::string_view word)
{
    if (word == "auto")
        return ColorWhen::Auto;
    if (word == "always")
        return ColorWhen::Always;
    if (word == "never")
        return ColorWhen::Never;
    return std::nullopt;
}

ConsoleStyle ChooseConsoleStyle(ColorWhen when, bool bell, bool terminal, const char* noColor, const char* term)
{
    // A null pointer means the variable is unset. NO_COLOR counts only when it is non-empty, so
    // NO_COLOR="" leaves colour on in auto mode.
    const bool dumb = term && std::strcmp(term, "dumb") == 0;
    const bool noColorAsked = noColor && *noColor;
    ConsoleStyle style;
    // Cursor moves depend only on a non-dumb terminal, whatever the colour choice.
    style.cursor = terminal && !dumb;
    switch (when) {
    case ColorWhen::Always: style.color = true; break;
    case ColorWhen::Never: style.color = false; break;
    // Always and Never ignore the terminal, TERM and NO_COLOR.
    case ColorWhen::Auto: style.color = terminal && !dumb && !noColorAsked; break;
    }
    style.bell = bell && terminal;
    return style;
}

ConsoleStyle ConsoleStyleFromEnvironment(ColorWhen when, bool bell, bool terminal)
{
    ConsoleStyle style = ChooseConsoleStyle(when, bell, terminal, std::getenv("NO_COLOR"), std::getenv("TERM"));
    // The first of the locale variables that is set decides, as for the C library.
    const char* locale = nullptr;
    // An empty value is treated as unset and the search moves on. For example, LC_ALL="" with
    // LANG=en_US.UTF-8 gives UTF-8.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (const char* v = std::getenv(name); v && *v) {
            locale = v;
            break;
        }
    const std::string_view l = locale ? locale : "";
    // Four spellings are matched, case-sensitively, so "Utf-8" is not. Output that is not a
    // terminal never gets UTF-8.
    style.utf8 = terminal && (l.find("UTF-8") != l.npos || l.find("utf8") != l.npos || l.find("UTF8") != l.npos ||
                              l.find("utf-8") != l.npos);
    return style;
}
