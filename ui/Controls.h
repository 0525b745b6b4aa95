// SPDX-License-Identifier: MIT
// Window pieces built from a dialog template: controls that carry their id,
// a static text whose colour the dialog decides when it paints, and the
// mapping from dialog units.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QRect>

#include "res/DialogTemplates.h"

class QDialog;

// The control id of a child built from a template (-1 when none).
int GetDlgCtrlID(const QWidget* control);

// Dialog units to pixels for a font: a horizontal unit is a quarter of the
// font's average character width, a vertical unit an eighth of its height.
class CDialogUnits {
public:
    explicit CDialogUnits(const QFont& font);
    CDialogUnits(int baseX, int baseY) : m_baseX(baseX), m_baseY(baseY) {}
    QRect Map(int x, int y, int w, int h) const;
    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }

private:
    int m_baseX;
    int m_baseY;
};

// The application icon (IDR_MAINFRAME) in all its sizes.
QIcon AppIcon();

// The font every dialog of the tool is laid out in.
QFont DialogFont();

// The largest pixel size at which `font`'s cell (ascent + descent) is at most
// `cellPx` high: a pixel size sets the em, which is smaller than the cell.
int PixelSizeForCellHeight(QFont font, int cellPx);

// A static text that asks its owner for the text colour each time it paints.
class CStaticText : public QLabel {
public:
    using ColorQuery = std::function<std::optional<QColor>(int controlId)>;
    CStaticText(const QString& text, QWidget* parent, ColorQuery query);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorQuery m_query;
};

// Creates the window's controls from its template, as children of `dialog`,
// sizes the dialog, and returns the controls by id.
std::map<int, QWidget*> BuildDialog(QDialog& dialog, const DialogTemplate& tmpl, const CStaticText::ColorQuery& colors);
