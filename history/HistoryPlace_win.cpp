// SPDX-License-Identifier: MIT
// %LOCALAPPDATA%\q7-upgrade\history.sqlite3: the user's own, unroamed
// application data. The folder is the account's, so what is made below it
// inherits an access list for the user alone. Paths are UTF-8 in our strings
// and go to the system in UTF-16, so any user name works.
#include "history/HistoryPlace.h"
#include "history/ServerHistory.h"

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
#include <ctime>
#include <optional>
#include <thread>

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

std::string HistoryServerSettingsPath()
{
    // %PROGRAMDATA%: one file for every account on the PC, kept by its administrator.
    const wchar_t* data = _wgetenv(L"PROGRAMDATA");
    if (!data || !IsAbsolute(data))
        return {};
    std::wstring base = data;
    while (base.size() > 3 && IsSeparator(base.back()))
        base.pop_back();
    return Utf8(base) + (IsSeparator(base.back()) ? "" : "\\") + "q7-upgrade\\history-server.conf";
}

std::string HostName()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        return {};
    return Utf8(std::wstring(name, size));
}

bool LocalTimeOf(long long t, std::tm& local)
{
    const __time64_t tt = static_cast<__time64_t>(t);
    return _localtime64_s(&local, &tt) == 0;
}

namespace {

HANDLE HandleOf(intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

std::string LastErrorText()
{
    return SystemErrorText(static_cast<int>(GetLastError()));
}

}  // namespace

std::string RefusedPathText(const std::string& path, bool folder)
{
    const auto wide = Wide(path);
    if (!wide)
        return SystemErrorText(ERROR_NO_UNICODE_TRANSLATION);
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return {};  // nothing there yet, or nothing that can be there: the open says why
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return "it is a link (a reparse point), which the history never follows";
    if (bool(attributes & FILE_ATTRIBUTE_DIRECTORY) != folder)
        return folder ? "it is not a directory" : "it is not a regular file";
    return {};
}

std::unique_ptr<CSpoolFile> CSpoolFile::Open(const std::string& path, bool create, int waitMs, std::string& error)
{
    const auto wide = Wide(path);
    if (!wide) {
        error = SystemErrorText(ERROR_NO_UNICODE_TRANSLATION);
        return nullptr;
    }
    // The link itself, never what it names: its attributes then tell what it is.
    const HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        error = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                    ? "it is a link (a reparse point), which the history never follows"
                    : "it is not a regular file";
        CloseHandle(h);
        return nullptr;
    }
    // Polled, not blocking: a holder that hangs must not hold us.
    bool locked = false;
    for (int waited = 0;; waited += 5) {
        OVERLAPPED whole{};
        locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole);
        if (locked || GetLastError() != ERROR_LOCK_VIOLATION || waited >= waitMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::unique_ptr<CSpoolFile>(new CSpoolFile(reinterpret_cast<intptr_t>(h), locked));
}

CSpoolFile::~CSpoolFile()
{
    CloseHandle(HandleOf(m_handle));  // also releases the lock
}

bool CSpoolFile::ReadAll(std::string& text, std::string& error)
{
    text.clear();
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(HandleOf(m_handle), start, nullptr, FILE_BEGIN)) {
        error = LastErrorText();
        return false;
    }
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(HandleOf(m_handle), buffer, sizeof buffer, &n, nullptr)) {
            error = LastErrorText();
            return false;
        }
        if (n == 0)
            return true;
        text.append(buffer, n);
    }
}

bool CSpoolFile::Append(const std::string& text, std::string& error)
{
    const HANDLE h = HandleOf(m_handle);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        error = LastErrorText();
        return false;
    }
    // A line torn by an append that failed is closed first: the new line must never become part of it.
    std::string data = text;
    if (size.QuadPart > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(size.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        char last = '\n';
        DWORD got = 0;
        if (ReadFile(h, &last, 1, &got, &at) && got == 1 && last != '\n')
            data.insert(data.begin(), '\n');
    }
    // Written at the end as it is at the moment of the write.
    size_t done = 0;
    while (done < data.size()) {
        OVERLAPPED atEnd{};
        atEnd.Offset = MAXDWORD;
        atEnd.OffsetHigh = MAXDWORD;
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
        if (!WriteFile(h, data.data() + done, chunk, &n, &atEnd) || n == 0) {
            error = LastErrorText();
            // Taken back, unless another process has appended after it since.
            LARGE_INTEGER now{};
            if (done > 0 && GetFileSizeEx(h, &now) && now.QuadPart == size.QuadPart + LONGLONG(done)) {
                FILE_END_OF_FILE_INFO end{};
                end.EndOfFile = size;
                SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
            }
            return false;
        }
        done += n;
    }
    return true;
}

bool CSpoolFile::Replace(const std::string& text, std::string& error)
{
    if (!m_locked) {
        error = "the spool is locked by another process";
        return false;
    }
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(HandleOf(m_handle), start, nullptr, FILE_BEGIN) || !SetEndOfFile(HandleOf(m_handle))) {
        error = LastErrorText();
        return false;
    }
    return Append(text, error);
}

std::string OpenFailureText(const std::string& path)
{
    const auto wide = Wide(path);
    if (!wide)
        return SystemErrorText(ERROR_NO_UNICODE_TRANSLATION);
    // Opens an existing file, or makes one that goes when it is closed.
    const HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return {};
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND)
        return LastErrorText();
    const HANDLE made = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (made == INVALID_HANDLE_VALUE)
        return LastErrorText();
    CloseHandle(made);
    return {};
}
