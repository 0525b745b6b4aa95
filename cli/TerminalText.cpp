// SPDX-License-Identifier: MIT
#include "cli/TerminalText.h"

#include <algorithm>

namespace {

// The last byte of the escape sequence that starts at `i`. CSI: parameters up
// to a final byte in 0x40..0x7E; a lone ESC takes the next byte.
size_t EscapeEnd(std::string_view text, size_t i)
{
    if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E))
            ++i;
        return i;
    }
    return i + 1;
}

// A colour (SGR) sequence: ESC [ digits and semicolons m.
bool IsColour(std::string_view seq)
{
    if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm')
        return false;
    return std::all_of(seq.begin() + 2, seq.end() - 1, [](char c) { return (c >= '0' && c <= '9') || c == ';'; });
}

}  // namespace

size_t VisibleWidth(std::string_view text)
{
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\033') {
            i = EscapeEnd(text, i);
        } else if ((c & 0xC0) != 0x80 && c >= 0x20 && c != 0x7F) {
            ++columns;  // a code point's first byte
        }
    }
    return columns;
}

std::string CutToWidth(std::string_view text, size_t columns)
{
    const bool cut = VisibleWidth(text) > columns;
    std::string out;
    size_t used = 0;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\033') {
            const size_t from = i;
            i = EscapeEnd(text, i);
            // Our colours pass; any other sequence (a cursor move, a title, a clear) is no text of a row.
            if (IsColour(text.substr(from, i - from + 1))) {
                out.append(text.substr(from, i - from + 1));
                escaped = true;
            }
            continue;
        }
        const bool starts = (c & 0xC0) != 0x80;
        if (starts && c >= 0x20 && c != 0x7F) {
            if (cut && used == columns)
                break;
            ++used;
        }
        out += static_cast<char>(c);
    }
    if (escaped && cut)
        out += SGR_RESET;
    return out;
}

std::vector<std::string> WrapToWidth(const std::string& line, size_t columns)
{
    const std::string indent = "    ";
    std::vector<std::string> out;
    std::string rest = line;
    while (VisibleWidth(rest) > columns && columns > indent.size() + 1) {
        std::string head = CutToWidth(rest, columns);
        const size_t blank = head.rfind(' ');
        if (blank != std::string::npos && blank > indent.size())
            head.resize(blank);
        out.push_back(head);
        rest = rest.substr(std::min(rest.size(), head.size()));
        rest = indent + rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    }
    out.push_back(rest);
    return out;
}

std::string Pad(const std::string& s, size_t width)
{
    const size_t w = VisibleWidth(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

std::string Centered(const std::string& text, size_t width)
{
    const std::string cut = CutToWidth(text, width);
    const size_t w = VisibleWidth(cut);
    const size_t left = (width - w) / 2;
    return std::string(left, ' ') + cut + std::string(width - w - left, ' ');
}

std::string Coloured(const std::string& text, const char* sgr, bool color)
{
    return color ? sgr + text + SGR_RESET : text;
}
