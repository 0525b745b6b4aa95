#include "ui/AboutDlg.h"

#include <QPushButton>

#include "res/DialogTemplates.h"
#include "ui/Controls.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint)
{
    const auto controls = BuildDialog(*this, ABOUT_DIALOG, {});
    setWindowIcon(AppIcon());
    if (auto it = controls.find(IDOK); it != controls.end())
        connect(static_cast<QPushButton*>(it->second), &QPushButton::clicked, this, &QDialog::accept);
}
