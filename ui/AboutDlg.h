// SPDX-License-Identifier: MIT
// The About box, built from template 100, with a line on the firmware image.
#pragma once

#include <QDialog>

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    // `imageInfo`: which firmware image this run streams, shown under the template's controls.
    explicit CAboutDlg(QWidget* parent = nullptr, const QString& imageInfo = QString());
};
