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
