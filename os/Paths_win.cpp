// SPDX-License-Identifier: MIT
#include "os/Paths.h"

#include <vector>

#include "device/WinText.h"

// After our headers: see device/hid/HidPlatform.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

std::string OwnProgramPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size())
            return Utf8FromWide(path.data(), static_cast<int>(n));
        path.resize(path.size() * 2);  // cut short: a long path
    }
}

void SetProgramName(const char*) {}

void UseUtf8Arguments(int& argc, char**& argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return;
    // For as long as the program runs, as main's own are.
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    args.clear();
    for (int i = 0; i < count; ++i)
        args.push_back(Utf8FromWide(wide[i], static_cast<int>(wcslen(wide[i]))));
    LocalFree(wide);
    // "/?" is how Windows' own commands are asked for help.
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "/?")
            args[i] = "--help";
    pointers.clear();
    for (auto& a : args)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}
