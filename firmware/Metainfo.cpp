// SPDX-License-Identifier: MIT
#include "firmware/Metainfo.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "firmware/Sha1.h"

namespace firmware {

namespace {

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips spaces, tabs and line ends at both ends. A string made only of those gives an empty
// result.
std::string Trimmed(const char* text)
{
    std::string s(text);
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Any non-empty run of hex digits of either case passes. Length limits are left to the callers.
bool IsHex(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::optional<Metainfo> ParseMetainfo(std::string_view xml, std::string& error)
{
    auto fail = [&](std::string why) {
        error = std::move(why);
        return std::nullopt;
    };
    if (xml.size() > METAINFO_MAX_SIZE)
        return fail("the metainfo is " + std::to_string(xml.size()) + " bytes; at most " +
                    std::to_string(METAINFO_MAX_SIZE) + " are taken");
    // pugixml never expands a DTD's entities, but a document that declares one
    // is not one a vendor's tools make: refuse it rather than read around it.
    if (xml.find("<!DOCTYPE") != std::string_view::npos || xml.find("<!ENTITY") != std::string_view::npos)
        return fail("the metainfo declares a DTD or entities; a package's metainfo has none");
    pugi::xml_document doc;
    // parse_doctype is cleared from the default flags, so no DOCTYPE node is kept.
    const pugi::xml_parse_result parsed =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed)
        return fail(std::string("the metainfo is not well-formed XML: ") + parsed.description() + " at byte " +
                    std::to_string(parsed.offset));
    const pugi::xml_node component = doc.document_element();
    if (std::string_view(component.name()) != "component" ||
        std::string_view(component.attribute("type").value()) != "firmware")
        return fail("the metainfo is not a <component type=\"firmware\">");

    Metainfo info;
    // child_value gives the text of the first child with that name, or an empty string when there
    // is none. A missing <id> is therefore caught by the empty test.
    info.componentId = Trimmed(component.child_value("id"));
    info.name = Trimmed(component.child_value("name"));
    if (info.componentId.empty())
        return fail("the metainfo's component has no <id>");
    // Only type="flashed" entries are taken, trimmed and lower-cased, so they compare equal to
    // InstanceIdGuid's lower-case output.
    for (pugi::xml_node fw : component.child("provides").children("firmware"))
        if (std::string_view(fw.attribute("type").value()) == "flashed")
            info.guids.push_back(Lower(Trimmed(fw.child_value())));
    if (info.guids.empty())
        return fail("the metainfo names no device (<provides><firmware type=\"flashed\">)");

    // AppStream lists the newest release first; that is the one the package carries.
    const pugi::xml_node release = component.child("releases").child("release");
    if (!release)
        return fail("the metainfo has no <release>");
    // Taken as written. DongleVersion checks its form later.
    info.releaseVersion = Trimmed(release.attribute("version").value());
    if (info.releaseVersion.empty())
        return fail("the metainfo's release has no version");
    // The default image name. A filename attribute on the content checksum replaces it.
    info.imageName = "firmware.bin";
    // Only checksums with target="content" and type sha256, in any case, count. A second one is
    // refused rather than one being chosen. A release with none leaves contentSha256 empty.
    for (pugi::xml_node sum : release.children("checksum")) {
        if (std::string_view(sum.attribute("target").value()) != "content" ||
            Lower(sum.attribute("type").value()) != "sha256")
            continue;
        if (!info.contentSha256.empty())
            return fail("the metainfo's release gives more than one SHA-256 of its content");
        info.contentSha256 = Lower(Trimmed(sum.child_value()));
        if (info.contentSha256.size() != 64 || !IsHex(info.contentSha256))
            return fail("the metainfo's content checksum is not a SHA-256 (64 hex digits)");
        if (const char* file = sum.attribute("filename").value(); *file)
            info.imageName = file;
    }
    return info;
}

std::string InstanceIdGuid(std::string_view instanceId)
{
    // The DNS namespace of RFC 4122, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
    static constexpr uint8_t DNS_NAMESPACE[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    // A name-based UUID: SHA-1 over the 16 namespace bytes followed by the instance id, keeping
    // the first 16 digest bytes.
    std::vector<uint8_t> input(std::begin(DNS_NAMESPACE), std::end(DNS_NAMESPACE));
    input.insert(input.end(), instanceId.begin(), instanceId.end());
    const auto digest = Sha1(input);
    // Returns an empty string when SHA-1 gives no digest. That string never equals a GUID from a
    // metainfo.
    if (!digest)
        return {};
    uint8_t u[16];
    std::copy_n(digest->begin(), 16, u);
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x50);  // version 5
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    // Room for the 36 characters of the 8-4-4-4-12 form and the NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
}

std::optional<std::string> DongleVersion(std::string_view v)
{
    // Splits at the first dot, so "1.2.3" leaves "2.3" as the minor part, which fails the hex
    // test.
    const auto dot = v.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const std::string_view major = v.substr(0, dot), minor = v.substr(dot + 1);
    if (!IsHex(major) || !IsHex(minor) || major.size() > 4 || minor.size() > 4)
        return std::nullopt;
    // Each part is left-padded with zeros to four digits and lower-cased. "1.210" becomes
    // "0001.0210", and "A.b" becomes "000a.000b".
    return Lower(std::string(4 - major.size(), '0') + std::string(major) + "." + std::string(4 - minor.size(), '0') +
                 std::string(minor));
}

std::optional<uint32_t> VersionNumber(std::string_view dongleVersion)
{
    const auto v = DongleVersion(dongleVersion);
    if (!v)
        return std::nullopt;
    // The major part goes in the high 16 bits and the minor in the low 16. "0001.0210" gives
    // 0x00010210 (66064), so comparing numbers orders versions, and "1.210" gives the same.
    return static_cast<uint32_t>(std::stoul(v->substr(0, 4), nullptr, 16) << 16 |
                                 std::stoul(v->substr(5, 4), nullptr, 16));
}

}  // namespace firmware
