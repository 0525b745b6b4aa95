// SPDX-License-Identifier: MIT
#include "os/PrivateFiles.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "device/WinText.h"

#include <windows.h>

namespace {

std::wstring TempFolder()
{
    wchar_t buffer[MAX_PATH + 1];
    // The returned length leaves out the terminating null.
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring dir(buffer, n);
    // Trailing separators are stripped, so that joining with "\\" leaves exactly one.
    while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/'))
        dir.pop_back();
    return dir;
}

bool Alive(DWORD pid)
{
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h)
        return GetLastError() == ERROR_ACCESS_DENIED;  // there, but another user's
    // A process handle is signalled once the process ends, so a zero wait that times out means it
    // is still running.
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

}  // namespace

std::string MakePrivateTempDir(const std::string& prefix, std::string& error)
{
    const std::wstring base = TempFolder();
    std::random_device random;
    // Up to 16 names are tried, each with 8 random hex digits, for example "prefix-4242-0a1b2c3d".
    // Only a name that already exists leads to another try; any other failure stops at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        char tail[32];
        std::snprintf(tail, sizeof tail, "-%lu-%08x", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned>(random()));
        const auto name = WideFromUtf8(prefix + tail);
        // A prefix that cannot be converted to wide text stops the attempts.
        if (!name)
            break;
        const std::wstring dir = base + L"\\" + *name;
        // The user's temporary folder is the user's own: what is made in it inherits that.
        if (CreateDirectoryW(dir.c_str(), nullptr))
            return Utf8FromWide(dir);
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    error = "cannot make a directory in " + Utf8FromWide(base) + ": " + WinErrorText(GetLastError());
    return {};
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    const auto wide = WideFromUtf8(path);
    // CREATE_NEW fails on anything already at the path, and share mode 0 keeps others from opening
    // the file until it is closed. A path that cannot be converted skips the call and is reported
    // as a create failure.
    const HANDLE h = wide ? CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
                          : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        error = "cannot create " + path + ": " + WinErrorText(GetLastError());
        return false;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    if (!ok)
        error = "cannot write " + path + ": " + WinErrorText(GetLastError());
    CloseHandle(h);
    return ok;
}

int SweepDeadTempDirs(const std::string& prefix)
{
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    const std::string head = prefix + "-";
    for (const auto& entry : fs::directory_iterator(fs::path(TempFolder()), ec)) {
        const std::string name = Utf8FromWide(entry.path().filename().wstring());
        if (name.rfind(head, 0) != 0)
            continue;
        char* end = nullptr;
        // As on Linux, "prefix-4242-..." gives 4242 with end at the '-'; a name without digits
        // gives 0 and is skipped.
        const unsigned long pid = std::strtoul(name.c_str() + head.size(), &end, 10);
        if (pid == 0 || !end || *end != '-' || pid == GetCurrentProcessId() || Alive(static_cast<DWORD>(pid)))
            continue;
        // Only a real folder is removed: a reparse point such as a link or junction is skipped,
        // and so is anything whose attributes cannot be read.
        const DWORD attributes = GetFileAttributesW(entry.path().c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        std::error_code gone;
        // A folder counts as removed only when remove_all removed something and reported no error.
        if (fs::remove_all(entry.path(), gone) > 0 && !gone)
            ++removed;
    }
    return removed;
}
