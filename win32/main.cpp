// SPDX-License-Identifier: MIT
// q7-upgrade.exe: the upgrade window on Windows, on Windows' own HID class
// driver. `--image FILE` streams FILE instead of the built-in image.
#include "device/Clock.h"
#include "device/WinText.h"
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

void Refuse(const std::string& text)
{
    MessageBoxW(nullptr, WideFromUtf8(text).value_or(L"?").c_str(), L"q7-upgrade", MB_OK | MB_ICONERROR);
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
        const std::string arg = Utf8FromWide(argv[i]);
        std::string path;
        if (arg == "--image" && i + 1 < argc)
            path = Utf8FromWide(argv[++i]);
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
