// SPDX-License-Identifier: MIT
// A firmware package's AppStream metainfo, as fwupd reads it: which devices
// it is for (GUIDs of their instance ids), which release it is, and the
// SHA-256 the image must have.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace firmware {

inline constexpr size_t METAINFO_MAX_SIZE = 64 * 1024;

struct Metainfo {
    std::string componentId;
    std::string name;
    std::vector<std::string> guids;  // <provides><firmware type="flashed">, lower case
    std::string releaseVersion;      // as written in the file
    std::string contentSha256;       // lower case; empty when the release gives none
    std::string imageName;           // the content checksum's filename, else "firmware.bin"
};

// nullopt, with `error`, for a document that is not a firmware component, is
// too large, or declares a DTD (entities and external references are never
// expanded; a package has no use for them).
std::optional<Metainfo> ParseMetainfo(std::string_view xml, std::string& error);

// The GUID fwupd derives from a device instance id: a version 5 UUID of the
// string in the DNS namespace, lower case.
std::string InstanceIdGuid(std::string_view instanceId);

// The metainfo's version in the dongle's own form ("0001.0210"): two groups of
// one to four hex digits, each padded to four; nullopt for any other form.
std::optional<std::string> DongleVersion(std::string_view releaseVersion);
// A version in the dongle's form as one number, for comparing two.
std::optional<uint32_t> VersionNumber(std::string_view dongleVersion);

}  // namespace firmware
