#include "ui/AboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "res/DialogTemplates.h"
#include "ui/Controls.h"

namespace {
constexpr int ABOUT_IMAGE_INFO_X = 14;  // dialog units, the template's left margin
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent, const QString& imageInfo)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint)
{
    const auto controls = BuildDialog(*this, ABOUT_DIALOG, {});
    setWindowIcon(AppIcon());
    if (auto it = controls.find(IDOK); it != controls.end())
        connect(static_cast<QPushButton*>(it->second), &QPushButton::clicked, this, &QDialog::accept);
    if (imageInfo.isEmpty())
        return;
    // Below the template's area, so the template keeps its layout; the box grows to hold it.
    const CDialogUnits units(font());
    const QRect area = units.Map(ABOUT_IMAGE_INFO_X, 0, ABOUT_DIALOG.w - 2 * ABOUT_IMAGE_INFO_X, 0);
    auto* info = new QLabel(imageInfo, this);
    info->setObjectName(QStringLiteral("imageInfo"));
    info->setWordWrap(true);
    info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const int top = height();
    info->setGeometry(area.x(), top, area.width(), info->heightForWidth(area.width()));
    setFixedSize(width(), top + info->height() + area.x());
}
