// SPDX-License-Identifier: MIT
#include "device/DevicePath.h"

namespace {

char AsciiUpper(char c)
{
    // Only ASCII letters change, and bytes of multibyte UTF-8 pass through as they are, so a match
    // never depends on the locale.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The first place of `word` (upper case) in `text` at or after `from`, in any case.
size_t FindAnyCase(std::string_view text, std::string_view word, size_t from)
{
    // Stopping once fewer than word.size() characters remain keeps a partial match from reading
    // past the end. A `from` beyond the text gives npos at once.
    for (size_t at = from; at + word.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < word.size() && AsciiUpper(text[at + i]) == word[i])
            ++i;
        if (i == word.size())
            return at;
    }
    return std::string_view::npos;
}

// The four hex digits at `at`, in any case.
std::optional<uint16_t> Hex4(std::string_view text, size_t at)
{
    // A failed search's npos can be passed straight in, so the caller needs no separate check.
    if (at == std::string_view::npos || at + 4 > text.size())
        return std::nullopt;
    uint16_t value = 0;
    for (const char c : text.substr(at, 4)) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // Four hex digits fill 16 bits exactly: "1D79" gives 1*4096 + 13*256 + 7*16 + 9 = 0x1D79.
        value = static_cast<uint16_t>(value * 16 + digit);
    }
    return value;
}

}  // namespace

std::optional<std::pair<uint16_t, uint16_t>> IdsOfInterfacePath(std::string_view path)
{
    const size_t vid = FindAnyCase(path, "VID_", 0);
    const auto vendor = Hex4(path, vid == std::string_view::npos ? vid : vid + 4);
    if (!vendor)
        return std::nullopt;
    // The search starts after "VID_" and its four digits, so a product named before its vendor is
    // not found. In "vid_1d79&pid_05c1", vid is 0, the search starts at 8 and finds "pid_" at 9.
    const size_t pid = FindAnyCase(path, "PID_", vid + 8);
    const auto product = Hex4(path, pid == std::string_view::npos ? pid : pid + 4);
    if (!product)
        return std::nullopt;
    return std::pair{*vendor, *product};
}
