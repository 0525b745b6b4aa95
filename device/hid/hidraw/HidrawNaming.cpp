// SPDX-License-Identifier: MIT
#include "device/hid/hidraw/HidrawNaming.h"

#include "device/DeviceText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Gives the value of one hex digit in either case, and -1 for any other character, which the
// callers take as a rejection of the whole text.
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
    // Eight digits of four bits each fill 32 bits exactly, so the shift below cannot overflow;
    // empty text is rejected rather than read as 0.
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0)
            return std::nullopt;
        // Each digit shifts the value left by four bits, so "1D79" builds 0x1, 0x1D, 0x1D7 and
        // then 0x1D79.
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

std::optional<uint32_t> ParseDecimal(std::string_view text)
{
    // Nine digits keep the largest value at 999999999, below 2^32, so the multiply cannot
    // overflow; a sign, space or other character rejects the whole text.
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
    // The prefix is removed only after a full match; on a mismatch `s` is left as it was.
    s.remove_prefix(prefix.size());
    return true;
}

// Consumes exactly `digits` hex digits.
std::optional<uint32_t> EatHex(std::string_view& s, size_t digits)
{
    // Too few characters, or any non-hex one among the first `digits`, leaves `s` untouched.
    if (s.size() < digits)
        return std::nullopt;
    auto v = ParseHex(s.substr(0, digits));
    if (v)
        s.remove_prefix(digits);
    return v;
}

// This is the fixed head that MakeInterfacePath writes, up to and including "VID_", so the parser
// reads the vendor digits right after it.
constexpr std::string_view PATH_PREFIX = "\\\\?\\HID#VID_";
constexpr std::string_view NODE_PREFIX = "hidraw";

}  // namespace

std::optional<HidIdentity> ParseHidId(std::string_view text)
{
    // The text is split at the first two colons. Text after a third colon lands in the product
    // field and fails there. For example, "0003:00001D79:000005C1" gives bus 3, vendor 0x1D79 and
    // product 0x05C1.
    const size_t a = text.find(':');
    if (a == std::string_view::npos)
        return std::nullopt;
    const size_t b = text.find(':', a + 1);
    if (b == std::string_view::npos)
        return std::nullopt;
    const auto bus = ParseHex(text.substr(0, a));
    const auto vendor = ParseHex(text.substr(a + 1, b - a - 1));
    const auto product = ParseHex(text.substr(b + 1));
    // HID_ID writes the ids with eight digits, so a value above 0xFFFF is rejected here rather
    // than truncated by the casts below.
    if (!bus || !vendor || !product || *bus > 0xFFFF || *vendor > 0xFFFF || *product > 0xFFFF)
        return std::nullopt;
    return HidIdentity{static_cast<uint16_t>(*bus), static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*product)};
}

std::optional<uint32_t> ParseHidrawNumber(std::string_view sysname)
{
    std::string_view s = sysname;
    // The prefix match is case-sensitive and the rest must be plain decimal: "hidraw12" gives 12,
    // while "hidraw" and "hidraw1a" give nullopt.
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
    // A sysfs attribute ends in a newline, so "01\n" is trimmed to "01" and gives 1. Values above
    // 0xFF, like unreadable ones, fall back to 0, the same as an absent attribute.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    const auto v = ParseHex(s);
    return v && *v <= 0xFF ? static_cast<uint8_t>(*v) : 0;
}

std::string MakeInterfacePath(const HidrawNodeName& node, size_t collection, size_t collectionCount)
{
    char head[64];
    // The fixed text plus 4, 4 and 2 upper-case hex digits fits in 64 bytes. The bus type from the
    // identity never enters the path.
    std::snprintf(head, sizeof head, "\\\\?\\HID#VID_%04X&PID_%04X&MI_%02X", node.identity.VendorID,
                  node.identity.ProductID, node.interfaceNumber);
    std::string path = head;
    // Collection 0 of three becomes "&Col01". A node with a single collection gets no suffix at
    // all.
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
    // The sysname is checked before HID_ID is parsed. A null bInterfaceNumber still yields a path,
    // with MI_00.
    if (!hidId || !sysname || !ParseHidrawNumber(sysname))
        return std::nullopt;
    const auto identity = ParseHidId(hidId);
    if (!identity)
        return std::nullopt;
    return MakeInterfacePath({*identity, ParseInterfaceNumber(bInterfaceNumber), sysname}, collection, collectionCount);
}

namespace {

std::string_view TrimEnd(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// "1", "1.3", "2.4.1": USB port numbers joined by dots.
bool IsPortChain(std::string_view s)
{
    // This rejects empty text, a dot at either end and an empty segment, so "1..3" and ".1" both
    // fail.
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// Where element `type` ("pci-") last starts in an ID_PATH prefix: at its start or after a '-'.
size_t FindElement(std::string_view prefix, std::string_view type)
{
    // The first search starts from npos and so scans the whole prefix. Each later one starts just
    // before the last rejected match.
    for (size_t from = std::string_view::npos;;) {
        const size_t at = prefix.rfind(type, from);
        // A match counts only at the start or right after a '-', so "xpci-" is skipped as not
        // being an element.
        if (at == std::string_view::npos || at == 0 || prefix[at - 1] == '-')
            return at;
        from = at - 1;
    }
}

}  // namespace

std::string PortFromIdPath(std::string_view idPath)
{
    // udev writes a USB interface as "usb-0:" port chain ":" config "." interface, after its controller.
    constexpr std::string_view USB = "-usb-0:";
    // For "pci-0000:00:14.0-usb-0:1.3:1.0", the prefix is "pci-0000:00:14.0" and the chain is cut
    // at its first ':' to "1.3". The result is "usb-0000:00:14.0-1.3".
    const size_t usb = idPath.find(USB);
    if (usb == std::string_view::npos)
        return {};
    const std::string_view prefix = idPath.substr(0, usb);
    std::string_view chain = idPath.substr(usb + USB.size());
    chain = chain.substr(0, chain.find(':'));
    if (!IsPortChain(chain))
        return {};
    // The controller is the last element before the USB part: the one the kernel names the bus by.
    std::string_view controller;
    size_t latest = 0;
    // Of the three element types, the one that starts latest in the prefix wins. If none is found,
    // the controller stays empty and PortFromUsbDevpath returns empty.
    for (std::string_view type : {"pci-", "platform-", "acpi-"}) {
        const size_t at = FindElement(prefix, type);
        if (at != std::string_view::npos && (controller.empty() || at > latest)) {
            latest = at;
            controller = prefix.substr(at + type.size());
        }
    }
    return PortFromUsbDevpath(controller, chain);
}

std::string PortFromUsbDevpath(std::string_view controller, std::string_view devpath)
{
    // Both values may come from sysfs with a trailing newline, which would otherwise break
    // IsPortChain or end up in the port text.
    controller = TrimEnd(controller);
    devpath = TrimEnd(devpath);
    if (controller.empty() || !IsPortChain(devpath))
        return {};
    return "usb-" + std::string(controller) + "-" + std::string(devpath);
}

std::string PortFromPhys(std::string_view phys)
{
    constexpr std::string_view USB = "usb-";
    // For "usb-0000:00:14.0-1.3/input0", everything from the first '/' is cut off. The last '-',
    // at index 16, then splits the rest into controller "0000:00:14.0" and chain "1.3".
    phys = TrimEnd(phys.substr(0, phys.find('/')));
    const size_t dash = phys.rfind('-');
    // A dash inside the "usb-" head itself, as in "usb-1", leaves no controller and is rejected.
    if (!phys.starts_with(USB) || dash == std::string_view::npos || dash < USB.size())
        return {};
    return PortFromUsbDevpath(phys.substr(USB.size(), dash - USB.size()), phys.substr(dash + 1));
}

std::string PortFromUdev(const char* idPath, const char* controller, const char* devpath, const char* hidPhys)
{
    // The first of the three sources that yields a non-empty port wins; the later ones are tried
    // only on empty.
    std::string port = idPath ? PortFromIdPath(idPath) : std::string();
    if (port.empty() && controller && devpath)
        port = PortFromUsbDevpath(controller, devpath);
    if (port.empty() && hidPhys)
        port = PortFromPhys(hidPhys);
    // The controller's part is whatever the device or its maker (uhid) wrote.
    return SanitizeDeviceText(port);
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
    // The interface number must be two hex digits, but its value is dropped: the sysname alone
    // names the node.
    if (!pid || !Eat(s, "&MI_") || !EatHex(s, 2))
        return std::nullopt;
    if (Eat(s, "&Col")) {
        const size_t end = s.find('#');
        const auto col = ParseDecimal(s.substr(0, end));
        // The collection number needs at least two digits and a following '#'. Col00 is rejected
        // because MakeInterfacePath counts from 01.
        if (end == std::string_view::npos || end < 2 || !col || *col == 0)
            return std::nullopt;
        s.remove_prefix(end);
        // "&Col02" gives collection 1. A path without &Col keeps collection 0.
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
    // This check comes before anything is written, since the unnumbered branch writes `out[0]`
    // unconditionally.
    if (outLen == 0)
        return false;
    // An unnumbered report, or an empty numbered one, counts as id 0 when it is checked against
    // `acceptIds`.
    const uint8_t id = numbered ? (rawLen > 0 ? raw[0] : 0) : 0;
    if (!acceptIds.empty() && std::find(acceptIds.begin(), acceptIds.end(), id) == acceptIds.end())
        return false;
    if (numbered) {
        // The id byte is copied along with the payload. With rawLen 5 and outLen 8, five bytes are
        // copied and three zeroed; a longer raw report is cut to outLen.
        const size_t n = std::min(rawLen, outLen);
        std::memcpy(out, raw, n);
        std::memset(out + n, 0, outLen - n);
    } else {
        // Byte 0 is set to id 0 and the payload shifts up by one. With rawLen 7 and outLen 8,
        // bytes 1 to 7 are filled and none are zeroed.
        out[0] = 0;
        const size_t n = std::min(rawLen, outLen - 1);
        std::memcpy(out + 1, raw, n);
        std::memset(out + 1 + n, 0, outLen - 1 - n);
    }
    return true;
}
