// SPDX-License-Identifier: MIT
// Every text the window and the About box can show fits its control, in the
// fonts it is drawn with. Registered once more with QT_SCALE_FACTOR=2.
#include <QCheckBox>
#include <QFontMetrics>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>

#include "WindowFixture.h"
#include "protocol/Firmware.h"
#include "protocol/Version.h"
#include "res/DialogTemplates.h"
#include "ui/AboutDlg.h"

namespace {
// The width a control gives its text: a check box and a button lose their
// indicator and frame to it.
int TextRoom(QWidget* control)
{
    QStyleOptionButton option;
    option.initFrom(control);
    if (auto* box = qobject_cast<QCheckBox*>(control)) {
        option.text = box->text();
        return control->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, control).width();
    }
    if (auto* button = qobject_cast<QPushButton*>(control)) {
        option.text = button->text();
        return control->style()->subElementRect(QStyle::SE_PushButtonContents, &option, control).width();
    }
    return control->contentsRect().width();
}

void ExpectFits(QWidget* control, const QString& text, const std::string& where)
{
    const int advance = QFontMetrics(control->font()).horizontalAdvance(text);
    EXPECT_LE(advance, TextRoom(control))
        << where << ": \"" << text.toStdString() << "\" needs " << advance << " px, the control gives it "
        << TextRoom(control) << " (scale " << control->devicePixelRatioF() << ")";
}

QString Q(const char* text)
{
    return QString::fromUtf8(text);
}
}  // namespace

class TextFitTest : public WindowTest {};

TEST_F(TextFitTest, EveryTextOfTheWindowFitsItsControl)
{
    Open();
    std::map<int, QStringList> shown;
    // What the template puts there first.
    for (const ControlTemplate& c : MAIN_DIALOG.controls)
        shown[c.id] << Q(c.text);
    // What the window and the worker put there later.
    shown[IDC_TITLE] << Q(g_StatusTexts[TEXT_TITLE]) << Q(TEXT_WRONG_FILE_TITLE);
    for (int id = 0; id < STATUS_TEXT_COUNT; ++id)
        if (id != TEXT_TITLE)
            shown[IDC_STATUS] << Q(g_StatusTexts[id]);
    for (int percent = 0; percent <= 100; ++percent)
        shown[IDC_PERCENT] << QString::fromStdString(PercentText(percent));
    shown[IDC_TOOL_VERSION_LABEL] << Q(TEXT_TOOL_VERSION_LABEL);
    shown[IDC_DEVICE_VERSION_LABEL] << Q(TEXT_DEVICE_VERSION_LABEL);
    shown[IDC_TOOL_VERSION] << Q(TEXT_TOOL_VERSION);
    shown[IDC_DEVICE_VERSION] << Q(TEXT_READ_FAIL);
    for (uint8_t digit = 0; digit < 16; ++digit) {
        const uint8_t b = static_cast<uint8_t>(digit * 0x11);
        const uint8_t version[4] = {b, b, b, b};
        shown[IDC_DEVICE_VERSION] << QString::fromStdString(FormatVersionText(version));
    }
    shown[IDC_READ_VERSION] << Q(TEXT_READ_VERSION);

    for (const auto& [id, texts] : shown) {
        QWidget* control = dlg->GetDlgItem(id);
        ASSERT_NE(control, nullptr) << "control " << id;
        for (const QString& text : texts)
            ExpectFits(control, text, "control " + std::to_string(id));
    }
}

TEST_F(TextFitTest, EveryTextOfTheAboutBoxFitsItsControl)
{
    Open();
    CAboutDlg about(dlg.get(), QString::fromStdString(DescribeImage(BuiltInFirmware())));
    const auto children = about.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    int texts = 0;
    for (QWidget* control : children) {
        QString text;
        if (auto* label = qobject_cast<QLabel*>(control))
            text = label->text();
        else if (auto* button = qobject_cast<QPushButton*>(control))
            text = button->text();
        if (text.isEmpty())
            continue;
        ++texts;
        const std::string where = std::string("About box ") + control->metaObject()->className() + std::string(" ") +
                                  control->objectName().toStdString();
        auto* label = qobject_cast<QLabel*>(control);
        if (label && label->wordWrap()) {
            // A wrapping label breaks between words only: each word must fit a line,
            // and the label must be tall enough for the lines it wraps into.
            for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
                ExpectFits(control, word, where);
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << where;
        } else {
            ExpectFits(control, text, where);
        }
    }
    EXPECT_EQ(texts, 3) << "the template's text and button, and the line on the image";
}
