// SPDX-License-Identifier: MIT
// A cabinet archive (.cab, as `gcab -c` makes it) read from memory: the
// files it holds, by name, never written to disk. Stored and MSZIP folders;
// everything about the archive is checked against small limits first, since
// a package comes from whoever hands it over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace firmware {

struct CabinetLimits {
    size_t maxFiles = 16;
    size_t maxFolders = 4;
    size_t maxFileSize = 512 * 1024;    // a firmware package holds one small image and two small texts
    size_t maxTotalSize = 1024 * 1024;  // every file's bytes together, once unpacked
};

struct CabinetFile {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The files of the cabinet in `bytes`, in the archive's order. nullopt, with
// `error` saying what is wrong, for anything but a single, complete cabinet
// whose files have plain names (no folders, no "..", no drive), appear once,
// and unpack to exactly the sizes they declare within `limits`.
std::optional<std::vector<CabinetFile>> ReadCabinet(std::span<const uint8_t> bytes, std::string& error,
                                                    const CabinetLimits& limits = {});

// A cabinet starts with these four bytes.
bool LooksLikeCabinet(std::span<const uint8_t> bytes);

}  // namespace firmware
