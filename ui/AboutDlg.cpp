// SPDX-License-Identifier: MIT
#include "ui/AboutDlg.h"

#include <algorithm>

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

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
    // A file's name is the user's, not markup: "<b>" in it shows as typed.
    info->setTextFormat(Qt::PlainText);
    info->setWordWrap(true);
    info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Lines wrap between words only, and a hash or a path is one long word:
    // the box grows wide enough for the widest.
    const QFontMetrics metrics(info->font());
    int infoWidth = area.width();
    for (const QString& word : imageInfo.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        infoWidth = std::max(infoWidth, metrics.horizontalAdvance(word));
    const int top = height();
    info->setGeometry(area.x(), top, infoWidth, info->heightForWidth(infoWidth));
    setFixedSize(std::max(width(), infoWidth + 2 * area.x()), top + info->height() + area.x());
}
