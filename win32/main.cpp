// SPDX-License-Identifier: MIT
// q7-upgrade.exe: the upgrade window on Windows, on Windows' own HID class
// driver. `--image FILE` streams FILE instead of the built-in image.
#include "device/Clock.h"
#include "device/WinText.h"
#include "device/hid/win/WinHidPlatform.h"
#include "history/History.h"
#include "protocol/Firmware.h"
#include "win32/Win32Window.h"
#include "window/ImageArgument.h"
#include "window/WindowModel.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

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
    std::vector<std::string> args;
    for (int i = 0; argv && i < argc; ++i)
        args.push_back(Utf8FromWide(argv[i]));
    LocalFree(argv);
    std::optional<FirmwareImage> image;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string error;
        switch (TakeImageArgument(args, i, image, error)) {
        case ImageArgument::Read: continue;
        case ImageArgument::NotIt: error = "Unknown argument: " + args[i]; break;
        case ImageArgument::Missing:
        case ImageArgument::Bad: break;
        }
        Refuse(error + "\nUsage: q7-upgrade [--image FILE]");
        return 2;
    }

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
