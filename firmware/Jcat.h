// SPDX-License-Identifier: MIT
// A JCat catalog (libjcat's format: gzipped JSON) read from memory: for each
// file it names, its Ed25519 signatures and SHA-256 checksums.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace firmware {

inline constexpr size_t JCAT_MAX_SIZE = 256 * 1024;           // the file as given
inline constexpr size_t JCAT_MAX_UNPACKED_SIZE = 256 * 1024;  // its JSON once unpacked
inline constexpr int JCAT_MAX_DEPTH = 8;                      // the format nests four levels

struct JcatItem {
    std::string id;                             // the file's name as it was signed, perhaps with a path before it
    std::vector<std::vector<uint8_t>> ed25519;  // 64-byte signatures
    std::vector<std::string> sha256;            // lower-case hex
};

// nullopt, with `error`, for anything but a gzipped JSON catalog of major
// version 0 within the limits above. Blobs of other kinds (GPG, PKCS#7, ...)
// are skipped: this tool checks only Ed25519 signatures.
std::optional<std::vector<JcatItem>> ParseJcat(std::span<const uint8_t> bytes, std::string& error);

// The item for `fileName`, matched on the base name of each item's id.
const JcatItem* FindJcatItem(const std::vector<JcatItem>& items, const std::string& fileName);

}  // namespace firmware
