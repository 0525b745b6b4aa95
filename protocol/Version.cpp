// SPDX-License-Identifier: MIT
#include "protocol/Version.h"

#include <cstdio>

std::string FormatVersionText(const uint8_t version[4])
{
    // Each half is a little-endian pair: 09 02 01 00 gives high 0x0001 and low 0x0209, shown as
    // "0001.0209".
    const unsigned high = version[2] | version[3] << 8;
    const unsigned low = version[0] | version[1] << 8;
    char text[16];
    std::snprintf(text, sizeof text, "%04x.%04x", high, low);
    return text;
}

std::optional<std::array<uint8_t, 4>> ParseVersionText(std::string_view text)
{
    // Only the exact nine-character form passes; the second part is read from offset 5, past the
    // dot.
    if (text.size() != 9 || text[4] != '.')
        return std::nullopt;
    unsigned parts[2] = {};
    for (int i = 0; i < 2; ++i) {
        for (const char c : text.substr(i * 5, 4)) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return std::nullopt;
            // Each digit shifts in from the right, so "0209" builds 0x0209; four digits keep a
            // part within 16 bits.
            parts[i] = parts[i] << 4 | static_cast<unsigned>(digit);
        }
    }
    return std::array<uint8_t, 4>{static_cast<uint8_t>(parts[1]), static_cast<uint8_t>(parts[1] >> 8),
                                  static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[0] >> 8)};
}
