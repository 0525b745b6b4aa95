// SPDX-License-Identifier: MIT
#include "device/hid/hidraw/HidrawNaming.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Exactly `text` as hex, at most 8 digits, nothing else.
std::optional<uint32_t> ParseHex(std::string_view text)
{
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0)
            return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

std::optional<uint32_t> ParseDecimal(std::string_view text)
{
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

// Consumes `prefix` (case-insensitive) from the front of `s`.
bool Eat(std::string_view& s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    s.remove_prefix(prefix.size());
    return true;
}

// Consumes exactly `digits` hex digits.
std::optional<uint32_t> EatHex(std::string_view& s, size_t digits)
{
    if (s.size() < digits)
        return std::nullopt;
    auto v = ParseHex(s.substr(0, digits));
    if (v)
        s.remove_prefix(digits);
    return v;
}

constexpr std::string_view PATH_PREFIX = "\\\\?\\HID#VID_";
constexpr std::string_view NODE_PREFIX = "hidraw";

}  // namespace

std::optional<HidIdentity> ParseHidId(std::string_view text)
{
    const size_t a = text.find(':');
    if (a == std::string_view::npos)
        return std::nullopt;
    const size_t b = text.find(':', a + 1);
    if (b == std::string_view::npos)
        return std::nullopt;
    const auto bus = ParseHex(text.substr(0, a));
    const auto vendor = ParseHex(text.substr(a + 1, b - a - 1));
    const auto product = ParseHex(text.substr(b + 1));
    if (!bus || !vendor || !product || *bus > 0xFFFF || *vendor > 0xFFFF || *product > 0xFFFF)
        return std::nullopt;
    return HidIdentity{static_cast<uint16_t>(*bus), static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*product)};
}

std::optional<uint32_t> ParseHidrawNumber(std::string_view sysname)
{
    std::string_view s = sysname;
    if (s.substr(0, NODE_PREFIX.size()) != NODE_PREFIX)
        return std::nullopt;
    s.remove_prefix(NODE_PREFIX.size());
    return ParseDecimal(s);
}

uint8_t ParseInterfaceNumber(const char* bInterfaceNumber)
{
    if (!bInterfaceNumber)
        return 0;
    std::string_view s = bInterfaceNumber;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    const auto v = ParseHex(s);
    return v && *v <= 0xFF ? static_cast<uint8_t>(*v) : 0;
}

std::string MakeInterfacePath(const HidrawNodeName& node, size_t collection, size_t collectionCount)
{
    char head[64];
    std::snprintf(head, sizeof head, "\\\\?\\HID#VID_%04X&PID_%04X&MI_%02X", node.identity.VendorID,
                  node.identity.ProductID, node.interfaceNumber);
    std::string path = head;
    if (collectionCount > 1) {
        char col[16];
        std::snprintf(col, sizeof col, "&Col%02zu", collection + 1);
        path += col;
    }
    path += '#';
    path += node.sysname;
    return path;
}

std::optional<std::string> InterfacePathFromUdev(const char* hidId, const char* bInterfaceNumber, const char* sysname,
                                                 size_t collection, size_t collectionCount)
{
    if (!hidId || !sysname || !ParseHidrawNumber(sysname))
        return std::nullopt;
    const auto identity = ParseHidId(hidId);
    if (!identity)
        return std::nullopt;
    return MakeInterfacePath({*identity, ParseInterfaceNumber(bInterfaceNumber), sysname}, collection, collectionCount);
}

std::optional<ParsedInterfacePath> ParseInterfacePath(std::string_view path)
{
    std::string_view s = path;
    ParsedInterfacePath out;
    if (!Eat(s, PATH_PREFIX))
        return std::nullopt;
    const auto vid = EatHex(s, 4);
    if (!vid || !Eat(s, "&PID_"))
        return std::nullopt;
    const auto pid = EatHex(s, 4);
    if (!pid || !Eat(s, "&MI_") || !EatHex(s, 2))
        return std::nullopt;
    if (Eat(s, "&Col")) {
        const size_t end = s.find('#');
        const auto col = ParseDecimal(s.substr(0, end));
        if (end == std::string_view::npos || end < 2 || !col || *col == 0)
            return std::nullopt;
        s.remove_prefix(end);
        out.collection = *col - 1;
    }
    if (!Eat(s, "#"))
        return std::nullopt;
    // The node name is lower case in sysfs; accept a path that was upper-cased.
    std::string sysname(s);
    std::transform(sysname.begin(), sysname.end(), sysname.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!ParseHidrawNumber(sysname))
        return std::nullopt;
    out.VendorID = static_cast<uint16_t>(*vid);
    out.ProductID = static_cast<uint16_t>(*pid);
    out.sysname = std::move(sysname);
    return out;
}

bool PlaceInputReport(const uint8_t* raw, size_t rawLen, bool numbered, std::span<const uint8_t> acceptIds,
                      uint8_t* out, size_t outLen)
{
    if (outLen == 0)
        return false;
    const uint8_t id = numbered ? (rawLen > 0 ? raw[0] : 0) : 0;
    if (!acceptIds.empty() && std::find(acceptIds.begin(), acceptIds.end(), id) == acceptIds.end())
        return false;
    if (numbered) {
        const size_t n = std::min(rawLen, outLen);
        std::memcpy(out, raw, n);
        std::memset(out + n, 0, outLen - n);
    } else {
        out[0] = 0;
        const size_t n = std::min(rawLen, outLen - 1);
        std::memcpy(out + 1, raw, n);
        std::memset(out + 1 + n, 0, outLen - 1 - n);
    }
    return true;
}
