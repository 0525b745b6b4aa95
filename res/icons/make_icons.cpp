// SPDX-License-Identifier: MIT
// Renders the application icon at every size the desktop asks for.
// The geometry is the one of q7-upgrade.svg (a 256-unit square); keep them together.
// Usage: q7-icon-gen <output-dir>   writes <dir>/hicolor/<n>x<n>/apps/q7-upgrade.png
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

static void DrawIcon(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    // Badge
    QLinearGradient bg(0, 16, 0, 240);
    bg.setColorAt(0, QColor(0x2E, 0x7B, 0xD6));
    bg.setColorAt(1, QColor(0x1B, 0x4F, 0x9C));
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(16, 16, 224, 224), 44, 44);

    // Upgrade arrow
    p.setBrush(QColor(0x3D, 0xDC, 0x84));
    QPainterPath arrow;
    arrow.moveTo(128, 30);
    arrow.lineTo(178, 82);
    arrow.lineTo(146, 82);
    arrow.lineTo(146, 112);
    arrow.lineTo(110, 112);
    arrow.lineTo(110, 82);
    arrow.lineTo(78, 82);
    arrow.closeSubpath();
    p.drawPath(arrow);

    // Connector, under the body
    p.setBrush(QColor(0xC9, 0xD3, 0xDF));
    p.drawRect(QRectF(104, 186, 48, 38));
    p.setBrush(QColor(0x1B, 0x4F, 0x9C));
    p.drawRect(QRectF(114, 196, 10, 8));
    p.drawRect(QRectF(132, 196, 10, 8));

    // Dongle body
    p.setBrush(QColor(0xF4, 0xF7, 0xFB));
    p.drawRoundedRect(QRectF(80, 118, 96, 72), 16, 16);

    // Gamepad face: a cross on the left, two buttons on the right
    p.setBrush(QColor(0x33, 0x3F, 0x4F));
    p.drawRect(QRectF(94, 148, 28, 10));
    p.drawRect(QRectF(103, 139, 10, 28));
    p.setBrush(QColor(0xE8, 0x4A, 0x5F));
    p.drawEllipse(QPointF(148, 146), 7, 7);
    p.setBrush(QColor(0xF5, 0xB7, 0x2E));
    p.drawEllipse(QPointF(162, 160), 7, 7);
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");  // draws into images only
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output-dir>\n", argv[0]);
        return 2;
    }
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.scale(size / 256.0, size / 256.0);
        DrawIcon(p);
        p.end();
        const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        QDir().mkpath(dir);
        if (!image.save(dir + QStringLiteral("/q7-upgrade.png"))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
