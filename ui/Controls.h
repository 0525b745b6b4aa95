// SPDX-License-Identifier: MIT
// Window pieces built from a dialog template: controls that carry their id,
// a static text whose colour the dialog decides when it paints, the label
// handle given to the device link, and the mapping from dialog units.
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
#include "ui/Label.h"

class QDialog;
class CWindowGate;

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

// The label handle of Label.h for a QLabel: the text is set on the window
// thread, and SetText returns once the label holds it (or at once when the
// window is closing). Every text is logged under `logName`.
class CQtLabel : public ILabel {
public:
    CQtLabel(QLabel* label, std::shared_ptr<CWindowGate> gate, const char* logName);
    void SetText(const std::string& text) override;
    QLabel* Widget() const { return m_label; }

private:
    void Apply(const std::string& text);

    QLabel* m_label;
    std::shared_ptr<CWindowGate> m_gate;
    const char* m_logName;
};
