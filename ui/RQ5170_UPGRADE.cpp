#include "ui/RQ5170_UPGRADE.h"

#include <QApplication>
#include <QGuiApplication>

#include "device/Clock.h"
#include "device/hid/hidraw/HidrawPlatform.h"
#include "ui/Controls.h"
#include "ui/RQ5170_UPGRADEDlg.h"

CRQ5170_UPGRADEApp theApp;

CRQ5170_UPGRADEApp::CRQ5170_UPGRADEApp() : m_dwRestartManagerSupportFlags(1) {}

int CRQ5170_UPGRADEApp::Run(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("q7-upgrade"));
    QGuiApplication::setDesktopFileName(QStringLiteral("q7-upgrade"));
    QApplication::setWindowIcon(AppIcon());
    InitInstance();
    // Fonts go before the application object that made them.
    g_fontStatus.reset();
    return 0;
}

bool CRQ5170_UPGRADEApp::InitInstance()
{
    CHidrawPlatform platform;
    CPreciseClock clock;
    CRQ5170_UPGRADEDlg dlg(platform, clock);
    dlg.exec();
    return false;
}

int main(int argc, char** argv)
{
    return theApp.Run(argc, argv);
}
