// SPDX-License-Identifier: MIT
#include "cli/ConsoleStyle.h"

#include <cstring>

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
    const bool dumb = term && std::strcmp(term, "dumb") == 0;
    const bool noColorAsked = noColor && *noColor;
    ConsoleStyle style;
    style.cursor = terminal && !dumb;
    switch (when) {
    case ColorWhen::Always: style.color = true; break;
    case ColorWhen::Never: style.color = false; break;
    case ColorWhen::Auto: style.color = terminal && !dumb && !noColorAsked; break;
    }
    style.bell = bell && terminal;
    return style;
}
