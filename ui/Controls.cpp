// SPDX-License-Identifier: MIT
#include "ui/Controls.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>

namespace {
// Each widget built from a template carries its control id under this property; GetDlgCtrlID reads
// it back, so a CStaticText can name itself to its colour query.
constexpr char CTL_ID_PROPERTY[] = "q7CtlId";

// Rounded a * b / c, as the platform's dialog-unit mapping rounds.
int MulDiv(int a, int b, int c)
{
    // The product is formed in 64 bits, so a large coordinate times a base cannot overflow int.
    // Half of c is added or taken away before the division, so halves round away from zero:
    // MulDiv(14, 7, 4) is (98 + 2) / 4 = 25 for 24.5, and MulDiv(-14, 7, 4) is -25.
    const long long p = static_cast<long long>(a) * b;
    return static_cast<int>((p >= 0 ? p + c / 2 : p - c / 2) / c);
}
}  // namespace

int GetDlgCtrlID(const QWidget* control)
{
    const QVariant v = control ? control->property(CTL_ID_PROPERTY) : QVariant();
    // A null pointer, or a widget that BuildDialog did not make, gives -1.
    return v.isValid() ? v.toInt() : -1;
}

CDialogUnits::CDialogUnits(const QFont& font)
{
    // The average width is taken over the 52 letters, as the platform does.
    const QFontMetrics fm(font);
    const int letters = fm.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    // letters / 26 is twice the average width, truncated; adding 1 and halving rounds it. A
    // 52-letter run of 364 px gives 14 → 7, and one of 390 px gives 15 → 8, rounding the 7.5
    // average up.
    m_baseX = (letters / 26 + 1) / 2;
    m_baseY = fm.height();
}

QRect CDialogUnits::Map(int x, int y, int w, int h) const
{
    // x and width scale by baseX / 4 and y and height by baseY / 8, each rounded by MulDiv: with
    // baseX 7, x = 14 maps to 25 pixels.
    return QRect(MulDiv(x, m_baseX, 4), MulDiv(y, m_baseY, 8), MulDiv(w, m_baseX, 4), MulDiv(h, m_baseY, 8));
}

QIcon AppIcon()
{
    // The resources live in this static library; make sure the linker keeps them.
    static const bool registered = [] {
        Q_INIT_RESOURCE(q7upgrade);
        return true;
    }();
    (void)registered;
    QIcon icon;
    // QIcon keeps each size as a separate file and chooses among them when a pixmap of a given
    // size is asked for.
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/hicolor/%1x%1/apps/q7-upgrade.png").arg(size), QSize(size, size));
    return icon;
}

QFont DialogFont()
{
    QFont font = QApplication::font();
    font.setPointSizeF(DIALOG_FONT_POINTS);
    return font;
}

int PixelSizeForCellHeight(QFont font, int cellPx)
{
    // Counts down from cellPx and returns the first pixel size whose line height fits. The em is
    // smaller than the cell, so the search starts at the cell height itself.
    for (int px = cellPx; px > 1; --px) {
        font.setPixelSize(px);
        if (QFontMetrics(font).height() <= cellPx)
            return px;
    }
    // The floor is 1 when no size from cellPx down to 2 fits.
    return 1;
}

CStaticText::CStaticText(const QString& text, QWidget* parent, ColorQuery query)
    : QLabel(text, parent), m_query(std::move(query))
{
    setTextFormat(Qt::PlainText);
}

void CStaticText::paintEvent(QPaintEvent* event)
{
    // When a pixmap is set, QLabel paints it unchanged; only the text path takes the colour query.
    if (!pixmap().isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    // The colour is asked for at paint time, so it always follows the state in force.
    QPalette pal = palette();
    // With no query, or when it answers nullopt, the widget's own palette colour stays.
    if (m_query)
        if (std::optional<QColor> color = m_query(GetDlgCtrlID(this)))
            pal.setColor(foregroundRole(), *color);
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()), pal,
                          isEnabled(), text(), foregroundRole());
}

std::map<int, QWidget*> BuildDialog(QDialog& dialog, const DialogTemplate& tmpl, const CStaticText::ColorQuery& colors)
{
    // The font is set first because the dialog units below, and every child's font, come from it.
    dialog.setFont(DialogFont());
    const CDialogUnits units(dialog.font());
    std::map<int, QWidget*> controls;
    for (const ControlTemplate& c : tmpl.controls) {
        const QString text = QString::fromUtf8(c.text);
        QWidget* w = nullptr;
        switch (c.kind) {
        case ControlKind::Static: {
            auto* label = new CStaticText(text, &dialog, colors);
            Qt::Alignment align = (c.style & CS_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft;
            align |= (c.style & CS_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
            label->setAlignment(align);
            label->setWordWrap(!(c.style & CS_VCENTER));  // single-line when centred vertically
            w = label;
            break;
        }
        case ControlKind::StaticIcon: {
            auto* label = new QLabel(&dialog);
            const QRect r = units.Map(c.x, c.y, c.w, c.h);
            label->setPixmap(AppIcon().pixmap(ICON_SIZE, ICON_SIZE));
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setMinimumSize(std::max(r.width(), ICON_SIZE), std::max(r.height(), ICON_SIZE));
            w = label;
            break;
        }
        case ControlKind::Progress: {
            auto* bar = new QProgressBar(&dialog);
            bar->setTextVisible(false);
            w = bar;
            break;
        }
        case ControlKind::Edit: w = new QLineEdit(text, &dialog); break;
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            auto* button = new QPushButton(text, &dialog);
            button->setAutoDefault(c.kind == ControlKind::DefPushButton);
            button->setDefault(c.kind == ControlKind::DefPushButton);
            w = button;
            break;
        }
        case ControlKind::CheckBox: w = new QCheckBox(text, &dialog); break;
        }
        w->setProperty(CTL_ID_PROPERTY, c.id);
        w->setObjectName(QStringLiteral("ctl_%1").arg(c.id));
        w->setFocusPolicy((c.style & CS_TABSTOP) ? Qt::StrongFocus : Qt::NoFocus);
        // The rectangle is mapped again here for every kind; the icon's earlier mapping only sized
        // its minimum.
        QRect r = units.Map(c.x, c.y, c.w, c.h);
        if (c.kind == ControlKind::StaticIcon)
            r.setSize(r.size().expandedTo(QSize(ICON_SIZE, ICON_SIZE)));
        // A one-line text whose glyphs come from a taller fallback face (the CJK
        // ones) would lose its descenders in a box of the dialog font's height.
        if (c.kind == ControlKind::Static && !text.isEmpty()) {
            r.setHeight(std::max(r.height(), QFontMetrics(w->font()).boundingRect(text).height()));
            // A wrapping one lays its line out with the fallback face's leading as well.
            if (auto* label = static_cast<QLabel*>(w); label->wordWrap())
                r.setHeight(std::max(r.height(), label->heightForWidth(r.width())));
        }
        w->setGeometry(r);
        // IDC_STATIC controls are built but not returned. When two template controls share an id,
        // the later one replaces the earlier in the map.
        if (c.id != IDC_STATIC)
            controls[c.id] = w;
    }
    // The dialog's fixed size comes from the template's width and height in the same dialog units
    // as its controls.
    dialog.setFixedSize(units.Map(0, 0, tmpl.w, tmpl.h).size());
    dialog.setWindowTitle(QString::fromUtf8(tmpl.caption));
    return controls;
}
