// SPDX-License-Identifier: MIT
// q7-upgrade.exe: the upgrade window on Windows, on Windows' own HID class
// driver. `--image FILE` streams FILE instead of the built-in image.
#include "device/Clock.h"
#include "device/hid/win/WinHidPlatform.h"
#include "history/History.h"
#include "protocol/Firmware.h"
#include "win32/Win32Window.h"
#include "window/WindowModel.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    return out;
}

void Refuse(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
    MessageBoxW(nullptr, wide.c_str(), L"q7-upgrade", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::optional<FirmwareImage> image;
    for (int i = 1; argv && i < argc; ++i) {
        const std::string arg = Utf8(argv[i]);
        std::string path;
        if (arg == "--image" && i + 1 < argc)
            path = Utf8(argv[++i]);
        else if (arg.starts_with("--image="))
            path = arg.substr(8);
        else {
            Refuse("Unknown argument: " + arg + "\nUsage: q7-upgrade [--image FILE]");
            return 2;
        }
        std::string error;
        image = LoadFirmwareFile(path, error);
        if (!image) {
            Refuse(error);
            return 2;
        }
    }
    LocalFree(argv);

    CWinHidPlatform platform;
    CPreciseClock clock;
    CWin32Window window(platform, clock, DefaultHistoryPath());
    if (image && !window.Model().m_downloader.UseImage(*image)) {
        Refuse("The image is not the size the dongle's firmware has.");
        return 2;
    }
    window.RunModal();
    return 0;
}
