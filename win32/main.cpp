// SPDX-License-Identifier: MIT
// q7-upgrade.exe: the upgrade window on Windows, on Windows' own HID class
// driver. `--image FILE` (or FILE alone) streams FILE instead of the built-in image.
#include "device/Clock.h"
#include "device/WinText.h"
#include "device/hid/win/WinHidPlatform.h"
#include "firmware/Package.h"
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

// The same text answers --help and follows every refused argument, so a usage mistake always shows
// the rules beside its reason.
constexpr char USAGE[] =
    "Usage: q7-upgrade [--image] [FILE]\n\n"
    "Upgrades the Q7 dongle's firmware the moment it is plugged in: start the "
    "program first, then plug the dongle in.\n\n"
    "FILE, or --image FILE: stream the firmware in FILE instead of the built-in "
    "image: the vendor's package (.cab), or image (exactly 50,584 bytes, with "
    "FILE.jcat beside it when signed). A file dropped on the program's icon "
    "is taken the same way.\n\n"
    "--help, /?: this text.";

void Refuse(const std::string& text)
{
    // The box has no owner window, because none exists yet; a text that cannot be converted to
    // UTF-16 shows as "?".
    MessageBoxW(nullptr, WideFromUtf8(text).value_or(L"?").c_str(), L"q7-upgrade", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    // The progress bar's class is registered here, before any dialog that holds one is made.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    int argc = 0;
    // The arguments are copied as UTF-8 and the system's array freed at once; if the split fails,
    // argv is null and no arguments are read.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; argv && i < argc; ++i)
        args.push_back(Utf8FromWide(argv[i]));
    LocalFree(argv);
    const ImageLoader load = [](const std::string& path, std::string& error) {
        return firmware::LoadPackageImage(path, false, error);
    };
    std::optional<FirmwareImage> image;
    // Index 0 is the program itself; TakeImageArgument may move i onto the file name it took.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            MessageBoxW(nullptr, WideFromUtf8(USAGE).value_or(L"?").c_str(), L"q7-upgrade", MB_OK | MB_ICONINFORMATION);
            return 0;
        }
        std::string error;
        switch (TakeImageArgument(args, i, image, error, load)) {
        case ImageArgument::Read: continue;
        case ImageArgument::NotIt:
            // A file dropped on the program's icon, or opened with it.
            if (!arg.starts_with("-") && !arg.starts_with("/") && !image) {
                image = load(arg, error);
                if (image)
                    continue;
            } else {
                error = "Unknown argument: " + arg;
            }
            break;
        case ImageArgument::Missing:
        // For these results, TakeImageArgument has already written the reason into error.
        case ImageArgument::Bad: break;
        }
        Refuse(error + "\n\n" + USAGE);
        return 2;
    }

    CWinHidPlatform platform;
    CPreciseClock clock;
    // An image the downloader cannot take ends here with a message and exit code 2, before any
    // window is made.
    if (image && !CDownloader::Takes(*image)) {
        Refuse("The image is not the size the dongle's firmware has.");
        return 2;
    }
    // Without a file, the built-in image is written.
    CWin32Window window(platform, clock, DefaultHistoryPath(), image ? *image : BuiltInFirmware());
    window.RunModal();
    return 0;
}
