// SPDX-License-Identifier: MIT
#include "cli/Slots.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "protocol/ImageFile.h"

namespace {

bool Printable(unsigned char c)
{
    // Space (0x20) and DEL (0x7F) fall outside this range, so a slot name can hold no blank and no
    // control byte.
    return c > 0x20 && c < 0x7F;
}

bool Blank(char c)
{
    // Only space and tab separate words. Other whitespace bytes are control characters, which
    // Parse rejects before splitting.
    return c == ' ' || c == '\t';
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    // Lowers ASCII letters only and leaves bytes of 0x80 and above as they are. It gives the
    // case-blind key that Parse uses to find a slot named twice.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::string ByteText(unsigned char c)
{
    char text[8];
    // "0xAB" plus its NUL takes 5 bytes, well within the 8 given.
    std::snprintf(text, sizeof text, "0x%02X", c);
    return text;
}

// A line's blank-separated words.
std::vector<std::string_view> Words(std::string_view line)
{
    // Runs of blanks at the start, the end or between words yield no empty words, so a blank or
    // all-blank line gives an empty vector.
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && Blank(line[i]))
            ++i;
        const size_t start = i;
        while (i < line.size() && !Blank(line[i]))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace

std::string SlotNameError(std::string_view name)
{
    if (name.empty())
        return "an empty slot name";
    // Quotes only the first MAX_SLOT_NAME characters. For example, a 20-character name is shown as
    // its first 16 followed by "...".
    if (name.size() > MAX_SLOT_NAME)
        return "the slot name '" + std::string(name.substr(0, MAX_SLOT_NAME)) + "...' is longer than " +
               std::to_string(MAX_SLOT_NAME) + " characters";
    for (const char c : name)
        if (!Printable(static_cast<unsigned char>(c)))
            return "a slot name holds a blank or " + ByteText(static_cast<unsigned char>(c)) +
                   ": it takes printable ASCII only";
    return {};
}

std::string CSlotMap::SlotOf(const std::string& port) const
{
    // An empty port is never looked up, so it has no slot even if the map could match it.
    if (port.empty())
        return {};
    const auto it = m_slots.find(port);
    return it == m_slots.end() ? std::string() : it->second;
}

std::optional<CSlotMap> CSlotMap::Parse(std::string_view text, std::string& error)
{
    // A Windows editor's "Unicode" is UTF-16: every other byte a NUL. Say so rather than "0x00 on line 1".
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
        error = "is UTF-16 text: save it as ASCII or UTF-8";
        return std::nullopt;
    }
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);  // the byte order mark some editors put before UTF-8

    CSlotMap map;
    std::map<std::string, size_t, DevicePathLess> portLine;
    std::map<std::string, std::pair<size_t, std::string>> slotLine;  // lower-case slot -> its line and port
    size_t number = 0;
    // Each pass takes one line. `number` counts every line, including comments and blank ones, so
    // that "line N" in an error matches what an editor shows.
    while (!text.empty()) {
        ++number;
        const size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A last line without a newline consumes the rest of the text, which ends the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Strips the carriage return of a CRLF line ending. A carriage return anywhere else is
        // still caught below as a control character.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto fail = [&](const std::string& what) {
            error = "line " + std::to_string(number) + ": " + what;
            return std::nullopt;
        };
        // Control characters (a NUL, an escape, a lone carriage return) have no place anywhere, not even in a
        // comment: the file is not what it seems to be.
        for (const char c : line) {
            const auto b = static_cast<unsigned char>(c);
            // Runs before the comment test, so a control byte in a comment line fails too. Tab is
            // the one exception, because it separates words.
            if ((b < 0x20 && c != '\t') || b == 0x7F)
                return fail("the control character " + ByteText(b) + " is not allowed");
        }
        const auto words = Words(line);
        // A comment needs '#' at the start of the first word. A later "# note" counts as more
        // words and fails below.
        if (words.empty() || words.front().starts_with('#'))
            continue;
        // Checked only after comments are skipped, so a comment may hold UTF-8 text while ports
        // and slot names may not.
        for (const char c : line)
            if (static_cast<unsigned char>(c) >= 0x80)
                return fail("the byte " + ByteText(static_cast<unsigned char>(c)) +
                            " is not allowed: ports and slot names are printable ASCII");
        if (words.size() == 1)
            return fail("the port " + std::string(words[0]) + " has no slot name (one 'PORT SLOT' pair a line)");
        if (words.size() > 2)
            return fail(
                "more than a port and its slot name (a slot name has no blanks; '#' starts a comment only "
                "at a line's start)");
        const std::string port(words[0]), slot(words[1]);
        if (port.size() > MAX_SLOT_PORT)
            return fail("the port is longer than " + std::to_string(MAX_SLOT_PORT) + " characters");
        if (const std::string why = SlotNameError(slot); !why.empty())
            return fail(why);
        // Ports are compared with DevicePathLess, so two spellings the system treats as one port
        // count as a duplicate.
        if (const auto it = portLine.find(port); it != portLine.end())
            return fail("the port " + port + " is listed twice (first on line " + std::to_string(it->second) + ")");
        // Slots are a person's labels: "a1" and "A1" would be read as one.
        if (const auto it = slotLine.find(Lower(slot)); it != slotLine.end())
            return fail("the slot " + slot + " is named twice (first on line " + std::to_string(it->second.first) +
                        ", for " + it->second.second + ")");
        portLine.emplace(port, number);
        slotLine.emplace(Lower(slot), std::make_pair(number, port));
        map.m_slots.emplace(port, slot);
        map.m_names.push_back(slot);
    }
    // A file of only comments and blank lines is rejected here rather than yielding an empty map.
    if (map.Empty()) {
        error = "names no port (one 'PORT SLOT' pair a line)";
        return std::nullopt;
    }
    return map;
}

std::optional<CSlotMap> CSlotMap::Read(const std::string& path, std::string& error)
{
    auto fail = [&](const std::string& what) {
        error = path + ": " + what;
        return std::nullopt;
    };
    CImageFile file(path);
    CImageFile::Type type = CImageFile::Type::Other;
    uint64_t size = 0;
    if (!file.IsOpen() || !file.Status(type, size))
        return fail(file.Error());
    if (type == CImageFile::Type::Directory)
        return fail("is a directory, not a slots file");
    if (type != CImageFile::Type::Regular)
        return fail("is not a regular file");
    // With the 64 KiB limit, the message reads "larger than 64 KiB".
    const std::string tooLarge = "is larger than " + std::to_string(MAX_SLOTS_FILE / 1024) + " KiB: not a slots file";
    if (size > MAX_SLOTS_FILE)
        return fail(tooLarge);
    // Read to its end, whatever the size said: a file that grows meanwhile still stops at the limit.
    std::string text(MAX_SLOTS_FILE + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const int64_t n = file.Read(reinterpret_cast<uint8_t*>(text.data()) + got, text.size() - got);
        if (n < 0)
            return fail(file.Error());
        // A read of 0 means end of file. The loop also ends once the buffer is full.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > MAX_SLOTS_FILE)
        return fail(tooLarge);
    text.resize(got);
    auto map = Parse(text, error);
    if (!map)
        error = path + ": " + error;
    return map;
}
