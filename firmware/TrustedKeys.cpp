// SPDX-License-Identifier: MIT
#include "firmware/TrustedKeys.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace firmware {

std::vector<TrustedKey> ReadKeyFolder(const std::string& folder)
{
    std::vector<TrustedKey> keys;
    std::error_code ec;
    // Widened to u8string so the folder name is read as UTF-8 on every platform.
    const std::filesystem::path dir(std::u8string(folder.begin(), folder.end()));
    std::vector<std::filesystem::path> files;
    // Any error ends the scan quietly: a missing folder gives no keys, a later error keeps those
    // already found.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() == ".ed25519" && path.filename() != "secret.ed25519" && it->is_regular_file(ec) &&
            it->file_size(ec) == Ed25519Key{}.size())
            files.push_back(path);
    }
    // Sorted by path, so key order does not follow directory listing order.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        TrustedKey key;
        // A file that cannot be opened, or shrank since its size was checked, is skipped.
        if (in.read(reinterpret_cast<char*>(key.key.data()), key.key.size()) &&
            in.gcount() == static_cast<std::streamsize>(key.key.size())) {
            const std::u8string name = path.u8string();
            key.origin.assign(name.begin(), name.end());
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

std::vector<TrustedKey> TrustedKeysOfThisSystem()
{
    std::vector<TrustedKey> keys = BuiltInKeys();
    // Built-in keys come first; a folder key with the same bytes as one already listed is dropped,
    // so the earlier origin stays.
    for (TrustedKey& key : ReadKeyFolder(SystemKeyFolder()))
        if (std::none_of(keys.begin(), keys.end(), [&](const TrustedKey& k) { return k.key == key.key; }))
            keys.push_back(std::move(key));
    return keys;
}

}  // namespace firmware
