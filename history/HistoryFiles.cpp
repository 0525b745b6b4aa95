// SPDX-License-Identifier: MIT
#include "history/HistoryFiles.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "history/HistoryPlace.h"

namespace history {

namespace {

// The suffixes of the files beside the database that are ours too.
constexpr const char* kOwnSuffixes[] =
    {"", "-wal", "-shm", "-journal", "-spool.jsonl", "-spool-quarantine.jsonl", "-spool.reserve"};

}  // namespace

std::filesystem::path FsPath(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The room left in the folder that holds `path`, or nothing when it cannot be told.
// An empty path never reaches std::filesystem::space: on Windows libstdc++ makes
// it absolute with the throwing overload, even in the error_code form.
std::optional<std::uintmax_t> RoomBeside(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    auto folder = FsPath(path).parent_path();
    if (folder.empty())
        folder = ".";
    std::error_code ec;
    try {
        const auto space = std::filesystem::space(folder, ec);
        if (ec)
            return std::nullopt;
        return space.available;
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

// Less room left beside the database than the spool keeps for itself.
bool NearlyFull(const std::string& path)
{
    const auto room = RoomBeside(path);
    return room && *room < 2 * kSpoolReserveBytes;
}

// Why the history must not touch its folder or one of its files (a link
// planted there, a device, another user's file); empty when all is well.
// SQLite would follow a link at the database or a journal and write through it.
std::string RefusedFiles(const std::string& path, bool folderOnly)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (const std::string why = RefusedPathText(folder, true); !why.empty())
            return "refusing to use the folder " + folder + ": " + why;
    }
    for (const char* suffix : kOwnSuffixes) {
        if (folderOnly)
            break;
        const std::string file = path + suffix;
        if (const std::string why = RefusedPathText(file, false); !why.empty())
            return "refusing to use " + file + ": " + why + "; move it aside";
    }
    return {};
}

// Every SQLite database starts with these 16 bytes; a new one is empty.
bool IsDatabaseOrEmpty(const std::string& path)
{
    static constexpr char kMagic[] = "SQLite format 3";  // and its terminating zero
    std::ifstream in(FsPath(path), std::ios::binary);
    char head[sizeof kMagic] = {};
    if (!in || !in.read(head, sizeof head))
        return in.gcount() == 0;  // no file yet, or an empty one; a short one is no database
    return std::equal(head, head + sizeof head, kMagic);
}

}  // namespace history
