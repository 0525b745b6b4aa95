// SPDX-License-Identifier: MIT
// Temporary directories and paths as the tool's code takes them, the same on
// every platform: std::filesystem, no mkdtemp.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

// A path as our code takes it: UTF-8 (path::string() is the ANSI code page on Windows).
inline std::string Utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A new, empty directory under the system's temporary one, for the caller
// alone: "<prefix>-" and a random suffix, never one that was there already.
inline std::filesystem::path NewTempDir(const std::string& prefix)
{
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(random() % 1'000'000'000));
        if (fs::create_directory(dir)) {
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
            return dir;
        }
    }
    throw std::runtime_error("no new temporary directory for " + prefix);
}
