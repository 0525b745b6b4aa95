// SPDX-License-Identifier: MIT
// One command line from a list of arguments, as CreateProcessW takes it: the
// quoting that the C runtime's argv parser and CommandLineToArgvW both undo,
// so that any argument (spaces, quotes, trailing backslashes, UTF-8) arrives
// as it was given. Plain string work: built and tested on every platform.
#pragma once

#include <string>
#include <vector>

// One argument after the first: left alone unless it is empty or holds a
// space, tab, newline or quote; otherwise quoted, with the backslashes before
// a quote (or before the closing quote) doubled and each quote escaped.
std::string QuoteArgument(const std::string& arg);
// The program (quoted when it holds a space or a tab: a path holds no quote)
// and each argument, space-separated.
std::string CommandLineOf(const std::vector<std::string>& args);
