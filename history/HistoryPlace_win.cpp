// SPDX-License-Identifier: MIT
// %LOCALAPPDATA%\q7-upgrade\history.sqlite3: the user's own, unroamed
// application data. The folder is the account's, so what is made below it
// inherits an access list for the user alone. Paths are UTF-8 in our strings
// and go to the system in UTF-16, so any user name works.
#include "history/HistoryPlace.h"

#include "history/History.h"

// After our headers, as everywhere in the tool.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

const char NO_HISTORY_PLACE[] = "no place for the history: the local application data folder is unknown";

namespace {

// The history layer stands on nothing of ours, so these few conversions are its own.
std::string Utf8(const std::wstring& text)
{
    const int length = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
    return out;
}

std::optional<std::wstring> Wide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    const int length = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size);
    return out;
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// "C:\..." or "\\server\share\...": a relative folder would depend on where the tool was started.
bool IsAbsolute(const std::wstring& path)
{
    const bool drive = path.size() >= 3 && path[1] == L':' && IsSeparator(path[2]);
    return drive || (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]));
}

// How much of `path` is its root, which is never made: "C:\" or "\\server\share\".
size_t RootLength(const std::string& path)
{
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && path[1] == ':' && separator(path[2]))
        return 3;
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
        // Past the server and the share.
        size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !separator(path[at]))
                ++at;
            ++at;
        }
        return std::min(at, path.size());
    }
    return 0;
}

}  // namespace

bool MakeParentDirectories(const std::string& path, std::string& error)
{
    for (size_t at = RootLength(path); at < path.size(); ++at) {
        if (path[at] != '\\' && path[at] != '/')
            continue;
        const std::string dir = path.substr(0, at);
        const auto wide = Wide(dir);
        if (!wide) {
            error = "cannot create directory " + dir + ": " + SystemErrorText(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
        // One that is there already is left alone, even where the user may not make one.
        const DWORD attributes = GetFileAttributesW(wide->c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        if (!CreateDirectoryW(wide->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = "cannot create directory " + dir + ": " + SystemErrorText(static_cast<int>(GetLastError()));
            return false;
        }
    }
    return true;
}

std::string SystemErrorText(int code)
{
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length > 0 && text ? Utf8(std::wstring(text, length)) : std::string();
    if (text)
        LocalFree(text);
    // Without the line end and full stop, like strerror's words.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "Windows error " + std::to_string(static_cast<DWORD>(code)) : out;
}

std::string DefaultHistoryPath()
{
    // The variable first, as XDG_STATE_HOME on Linux: a person (or a test) may
    // move the folder; then the folder the account really has.
    std::wstring base;
    if (const wchar_t* env = _wgetenv(L"LOCALAPPDATA"); env && IsAbsolute(env)) {
        base = env;
    } else {
        wchar_t* known = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known)) && known &&
            IsAbsolute(known))
            base = known;
        CoTaskMemFree(known);
    }
    while (base.size() > 3 && IsSeparator(base.back()))
        base.pop_back();
    if (base.empty())
        return {};
    if (!IsSeparator(base.back()))
        base += L'\\';
    return Utf8(base) + "q7-upgrade\\history.sqlite3";
}
