// SPDX-License-Identifier: MIT
// Temporary directories and paths as the tool's code takes them, the same on
// every platform: std::filesystem, no mkdtemp.
#pragma once

#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

// The directories a test program made, removed when it ends, so that a run of
// the suite leaves nothing in the temporary folder. Only by the process that
// made them: a forked child that exits must not take its parent's away.
class CTempDirRegistry {
public:
    static CTempDirRegistry& Get()
    {
        static CTempDirRegistry registry;
        return registry;
    }
    void Add(const std::filesystem::path& dir)
    {
        std::lock_guard lock(m_mutex);
        m_dirs.push_back(dir);
    }
    ~CTempDirRegistry()
    {
        if (ProcessId() != m_owner)
            return;
        for (const auto& dir : m_dirs) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

private:
    CTempDirRegistry() : m_owner(ProcessId()) {}
    static long ProcessId()
    {
#ifdef _WIN32
        return _getpid();
#else
        return getpid();
#endif
    }
    const long m_owner;
    std::mutex m_mutex;
    std::vector<std::filesystem::path> m_dirs;
};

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
            CTempDirRegistry::Get().Add(dir);
            return dir;
        }
    }
    throw std::runtime_error("no new temporary directory for " + prefix);
}
