// SPDX-License-Identifier: MIT
// q7-upgrade-demo: the upgrade window on an in-process HID bus with a virtual
// dongle and a control window, on the real clock. Without a display it runs a
// scripted plug-in offscreen, prints what the window shows, saves a screenshot
// and exits 0 on PASS.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QApplication>
#include <QLoggingCategory>
#include <QPixmap>
#include <QTimer>

#include "device/Clock.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "ui/Controls.h"
#include "ui/RQ5170_UPGRADEDlg.h"
#include "ui/demo/ControlWindow.h"

namespace {
std::string g_lastStatus;

// Prints the window's debug channel (status, version, percentage) to the terminal.
void PrintUiLine(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && std::strcmp(context.category, "q7.ui") == 0) {
        const QByteArray line = message.toUtf8();
        std::printf("%s\n", line.constData());
        std::fflush(stdout);
        if (line.startsWith("status: "))
            g_lastStatus = line.mid(8).toStdString();
        return;
    }
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

constexpr char HELP_TEXT[] =
    "Usage: q7-upgrade-demo [--script] [--screenshot FILE]\n"
    "The upgrade window on a virtual dongle, with a control window to plug, unplug\n"
    "and choose faults. No hardware is needed.\n"
    "  --script           one scripted plug-in, then exit 0 on PASS (the default\n"
    "                     without a display, offscreen)\n"
    "  --screenshot FILE  where the scripted run saves the window (demo-screenshot.png)\n"
    "  -h, --help         this text\n"
    "and Qt's own options (-platform offscreen, ...).\n";

bool NoDisplay()
{
    auto empty = [](const char* name) {
        const char* v = std::getenv(name);
        return !v || !*v;
    };
    return (empty("DISPLAY") && empty("WAYLAND_DISPLAY")) || !empty("CI");
}
}  // namespace

int main(int argc, char** argv)
{
    bool script = false;
    std::string screenshot = "demo-screenshot.png";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--script") == 0) {
            script = true;
        } else if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            screenshot = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(HELP_TEXT, stdout);
            return 0;
        }
        // Anything else is left to Qt (-platform, -style, ...).
    }
    if (NoDisplay()) {
        script = true;
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    QApplication app(argc, argv);
    QApplication::setWindowIcon(AppIcon());
    QLoggingCategory::setFilterRules(QStringLiteral("q7.ui.debug=true"));
    qInstallMessageHandler(PrintUiLine);

    CVirtualHidBus bus;
    CPreciseClock clock;
    CRQ5170_UPGRADEDlg dlg(bus, clock);
    CControlWindow control(bus);
    dlg.show();

    if (!script) {
        PlaceDemoWindows(dlg, control);
        control.show();
        QObject::connect(&dlg, &QDialog::finished, &app, &QApplication::quit);
        const int rc = app.exec();
        bus.UnplugAll();
        return rc;
    }

    // Scripted run: one plug-in of a healthy 05C1 dongle, then wait for the outcome.
    int exitCode = 2;
    QTimer::singleShot(300, &control, [&] { control.Plug(DongleVariant::Dongle05C1, {}); });
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (g_lastStatus != "PASS" && g_lastStatus != "FAIL")
            return;
        poll.stop();
        const bool pass = g_lastStatus == "PASS";
        // Two progress ticks, so the bar and the percentage show the final values.
        QTimer::singleShot(250, &app, [&, pass] {
            if (dlg.grab().save(QString::fromLocal8Bit(screenshot.c_str())))
                std::printf("screenshot: %s\n", screenshot.c_str());
            else
                std::fprintf(stderr, "cannot save the screenshot to %s\n", screenshot.c_str());
            exitCode = pass ? 0 : 1;
            app.quit();
        });
    });
    poll.start();
    QTimer::singleShot(60000, &app, [&] {
        std::fprintf(stderr, "no outcome within a minute\n");
        app.quit();
    });
    app.exec();
    dlg.Shutdown();
    bus.UnplugAll();
    return exitCode;
}
