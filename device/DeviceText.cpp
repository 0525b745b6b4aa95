// SPDX-License-Identifier: MIT
#include "device/DeviceText.h"

#include <cstdint>

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s` and its code
// point, or 0 when it is not one (overlong, surrogate, beyond U+10FFFF, cut short).
size_t DecodeOne(std::string_view s, char32_t& cp)
{
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = b(0);
    size_t len;
    char32_t min;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool IsControl(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Characters that reorder or break what follows them on the screen: the bidi
// marks, embeddings, overrides and isolates, and the line and paragraph separators.
bool IsLayoutControl(char32_t cp)
{
    return cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string SanitizeDeviceText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t cp = 0;
        const size_t n = DecodeOne(text, cp);
        if (n == 0 || IsControl(cp) || IsLayoutControl(cp))
            out += REPLACEMENT;
        else
            out.append(text.substr(0, n));
        // A bad byte is replaced alone, so the text after it survives.
        text.remove_prefix(n == 0 ? 1 : n);
    }
    return out;
}
