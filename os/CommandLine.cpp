// SPDX-License-Identifier: MIT
#include "os/CommandLine.h"

std::string QuoteArgument(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each one is doubled.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Before the closing quote, which they must not escape.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string CommandLineOf(const std::vector<std::string>& args)
{
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            line += ' ' + QuoteArgument(args[i]);
            continue;
        }
        // The program is read up to the next space, or between quotes, with no escapes at all.
        const bool quote = args[i].empty() || args[i].find_first_of(" \t") != std::string::npos;
        line += quote ? '"' + args[i] + '"' : args[i];
    }
    return line;
}
