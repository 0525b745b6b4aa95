// SPDX-License-Identifier: MIT
#include "ui/RQ5170_UPGRADE.h"
#include "firmware/Package.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QGuiApplication>

#include "device/Clock.h"
#include "device/hid/hidraw/HidrawPlatform.h"
#include "firmware/Package.h"
#include "res/resource.h"
#include "ui/Controls.h"
#include "ui/RQ5170_UPGRADEDlg.h"
#include "window/ImageArgument.h"

// The single application object; main forwards straight to it.
CRQ5170_UPGRADEApp theApp;

namespace {

constexpr char USAGE_LINE[] = "usage: q7-upgrade [--image FILE] [Qt options]\n";
constexpr char USAGE[] =
    "usage: q7-upgrade [--image FILE] [Qt options]\n"
    "Upgrades the Q7 dongle's firmware the moment the dongle is plugged in.\n"
    "Start the tool first, then plug the dongle in; tick Read Version before\n"
    "plugging in to only read its version. Do not unplug until PASS or FAIL.\n"
    "\n"
    "  --image FILE   stream FILE instead of the built-in image: the vendor's\n"
    "                 firmware package (.cab), or image (exactly 50,584 bytes,\n"
    "                 with FILE.jcat beside it when signed)\n"
    "  --help         show this text\n"
    "  --version      show the tool version and which firmware image it streams\n"
    "\n"
    "Qt's own options (-platform, -style, -display ...) are passed to Qt.\n";

// Qt aborts with its own message when it finds no display; say it in one line instead.
bool HasDisplay(const std::vector<char*>& args)
{
    // An explicit platform option counts as a display even when no display variable is set. The
    // spaced and the '=' spellings, with one or two dashes, are both accepted.
    for (const char* a : args) {
        const std::string_view s = a;
        if (s == "-platform" || s == "--platform" || s.starts_with("-platform=") || s.starts_with("--platform="))
            return true;
    }
    // A variable that is set but empty counts as unset.
    for (const char* var : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(var);
        if (v && *v)
            return true;
    }
    return false;
}

// A package or image as the command line judges it; the window has no --allow-unsigned.
std::optional<FirmwareImage> LoadWindowImage(const std::string& path, std::string& error)
{
    return firmware::LoadPackageImage(path, false, error);
}

}  // namespace

CRQ5170_UPGRADEApp::CRQ5170_UPGRADEApp() : m_dwRestartManagerSupportFlags(1) {}

int CRQ5170_UPGRADEApp::Run(int argc, char** argv)
{
    // Our own arguments are settled before any device or display is touched.
    std::vector<char*> qtArgs{argv[0]};
    // Help and version are only noted during the loop, so an argument error anywhere on the line
    // wins over both. When both are given, --help wins over --version.
    bool help = false, version = false;
    const std::vector<std::string> args(argv, argv + argc);
    std::string error;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--version") {
            version = true;
        } else if (const auto taken = TakeImageArgument(args, i, m_image, error, LoadWindowImage);
                   taken != ImageArgument::NotIt) {
            // Read means the image was taken into m_image. Any other result besides NotIt is a
            // failure whose text is already in error.
            if (taken == ImageArgument::Read)
                continue;
            // Only a missing file name gets the usage line after the message; a file that fails to
            // load gets the message alone.
            std::fprintf(stderr, "q7-upgrade: %s\n%s", error.c_str(),
                         taken == ImageArgument::Missing ? USAGE_LINE : "");
            return 2;
        } else {
            // Everything not ours goes to Qt as the original argv pointer, which stays valid for
            // the whole run.
            qtArgs.push_back(argv[i]);
        }
    }
    if (help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (version) {
        // Describes the image that would stream: the --image one when given, else the built-in
        // one.
        std::printf("q7-upgrade %s\n%s\n", TEXT_TOOL_VERSION,
                    DescribeImage(m_image ? *m_image : BuiltInFirmware()).c_str());
        return 0;
    }
    // Checked before QApplication exists, so a start with no display ends with one line and exit
    // code 1.
    if (!HasDisplay(qtArgs)) {
        std::fputs("q7-upgrade: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)\n", stderr);
        return 1;
    }

    // qtArgc counts only the real arguments; the trailing null gives Qt a null-terminated argv.
    // qtArgs is declared before app in this scope, so it outlives app as Qt needs.
    int qtArgc = static_cast<int>(qtArgs.size());
    qtArgs.push_back(nullptr);
    QApplication app(qtArgc, qtArgs.data());
    // Qt has taken its own options out; anything left is a mistake, not a start.
    const QStringList left = QCoreApplication::arguments();
    // Index 0 is the program name, so any second entry is an argument neither this loop nor Qt
    // took. For example, "q7-upgrade --bogus" leaves "--bogus" at index 1 and exits with 2.
    if (left.size() > 1) {
        std::fprintf(stderr, "q7-upgrade: unknown argument '%s'\n%s", qUtf8Printable(left.at(1)), USAGE_LINE);
        return 2;
    }
    QApplication::setApplicationName(QStringLiteral("q7-upgrade"));
    QGuiApplication::setDesktopFileName(QStringLiteral("q7-upgrade"));
    QApplication::setWindowIcon(AppIcon());
    // InitInstance runs the dialog to its end. Its result is not used, so Run returns 0 however
    // the dialog ended, including when the image was refused.
    InitInstance();
    // Fonts go before the application object that made them.
    g_fontStatus.reset();
    return 0;
}

bool CRQ5170_UPGRADEApp::InitInstance()
{
    // The platform and clock are passed by reference to the dialog. Declared before it, they are
    // destroyed after it.
    CHidrawPlatform platform;
    CPreciseClock clock;
    // LoadFirmwareFile let only an image of the right size through.
    if (m_image && !CDownloader::Takes(*m_image))
        return false;
    // The dialog receives its own FirmwareImage by value: the --image one or the built-in one.
    CRQ5170_UPGRADEDlg dlg(platform, clock, m_image ? *m_image : BuiltInFirmware());
    // exec blocks in the dialog's own event loop until the dialog is done.
    dlg.exec();
    return false;
}

int main(int argc, char** argv)
{
    return theApp.Run(argc, argv);
}
