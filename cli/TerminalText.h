// SPDX-License-Identifier: MIT
// Text for a terminal's lines: how many columns a line takes, where it is
// cut, how a long one wraps, and colour that is turned off again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Turns every colour off.
inline constexpr const char* SGR_RESET = "\033[0m";

// Columns a line takes on a terminal: escape sequences none, a UTF-8 code point one.
size_t VisibleWidth(std::string_view text);
// The line cut to `columns` visible columns; colour that was on is turned off at the cut.
std::string CutToWidth(std::string_view text, size_t columns);
// Lines of at most `columns`, broken after a blank where there is one; the
// later ones indented under the first's text.
std::vector<std::string> WrapToWidth(const std::string& line, size_t columns);
// The text with blanks after it up to `width` columns.
std::string Pad(const std::string& s, size_t width);
// The text cut to `width` columns and centred in them.
std::string Centered(const std::string& text, size_t width);
// The text in the colour `sgr` starts, when `color`.
std::string Coloured(const std::string& text, const char* sgr, bool color);
