// SPDX-License-Identifier: MIT
// The demo's control window: plug and unplug a virtual dongle, pick its
// variant and a fault from its fault plan.
#pragma once

#include <memory>

#include <QLabel>
#include <QWidget>

#include "sim/DongleModel.h"

class QComboBox;
class QPushButton;
class CVirtualHidBus;
class CDemoDongle;

struct DemoFault {
    const char* name;
    DongleFaultPlan plan;
};
// The faults offered, "None" first.
const std::vector<DemoFault>& DemoFaults();

// Where the demo's two windows go: the top-left corners of their frames.
struct DemoWindowPlaces {
    QPoint main;
    QPoint control;
};
// Both frames whole inside `available` and apart: the control window beside
// the main window where it stands; else the main window moves over so the two
// fit side by side; else the control window goes below or above it, the main
// window moving up or down if it must; else, on a screen too small for both,
// the control window covers part of the main window but stays whole.
DemoWindowPlaces PlaceDemoWindows(const QRect& available, const QRect& mainFrame, const QSize& controlFrame);
// Moves the shown `main` and the not yet shown `control` to those places on
// the screen `main` is on.
void PlaceDemoWindows(QWidget& main, QWidget& control);

class CControlWindow : public QWidget {
    Q_OBJECT

public:
    explicit CControlWindow(CVirtualHidBus& bus, QWidget* parent = nullptr);

    void Plug(DongleVariant variant, const DongleFaultPlan& faults);
    void Unplug();

private:
    void UpdateState();

    CVirtualHidBus& m_bus;
    std::shared_ptr<CDemoDongle> m_dongle;
    QComboBox* m_variant;
    QComboBox* m_fault;
    QPushButton* m_plug;
    QPushButton* m_unplug;
    QLabel* m_state;
};
