#include "ui/demo/ControlWindow.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/demo/DemoDongle.h"

namespace {
// Write attempts before the first data report: Get Version, Begin Download, stream start.
constexpr uint32_t WRITES_BEFORE_DATA = 3;

DongleFaultPlan Plan(void (*fill)(DongleFaultPlan&))
{
    DongleFaultPlan plan;
    fill(plan);
    return plan;
}
}  // namespace

const std::vector<DemoFault>& DemoFaults()
{
    static const std::vector<DemoFault> faults = {
        {"None", {}},
        {"Junk before the version reply", Plan([](DongleFaultPlan& p) {
             p.replies[DongleCommand::GetVersion].junkBefore = 2;
         })},
        {"Refuse data report 300", Plan([](DongleFaultPlan& p) { p.failWrites = {WRITES_BEFORE_DATA + 300}; })},
        {"Wrong reply to Begin Download", Plan([](DongleFaultPlan& p) {
             p.replies[DongleCommand::BeginDownload].junkBefore = 3;
             p.replies[DongleCommand::BeginDownload].wrong = true;
         })},
        {"Four wrong read-backs, then right", Plan([](DongleFaultPlan& p) { p.wrongReadBacks = 4; })},
        {"Five wrong read-backs", Plan([](DongleFaultPlan& p) { p.wrongReadBacks = 5; })},
        {"Unplugged at data report 400", Plan([](DongleFaultPlan& p) { p.unplugAtDataReport = 400; })},
    };
    return faults;
}

CControlWindow::CControlWindow(CVirtualHidBus& bus, QWidget* parent) : QWidget(parent), m_bus(bus)
{
    setWindowTitle(QStringLiteral("Virtual dongle"));
    m_variant = new QComboBox(this);
    m_variant->addItem(QStringLiteral("1D79:05C1 dongle (full upgrade)"));
    m_variant->addItem(QStringLiteral("0738:2217 gamepad (Begin Download only)"));
    m_fault = new QComboBox(this);
    for (const DemoFault& f : DemoFaults())
        m_fault->addItem(QString::fromUtf8(f.name));
    m_plug = new QPushButton(QStringLiteral("Plug in"), this);
    m_unplug = new QPushButton(QStringLiteral("Unplug"), this);
    m_state = new QLabel(this);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Variant"), m_variant);
    form->addRow(QStringLiteral("Fault"), m_fault);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_plug);
    buttons->addWidget(m_unplug);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(m_state);

    connect(m_plug, &QPushButton::clicked, this, [this] {
        Plug(m_variant->currentIndex() == 1 ? DongleVariant::Gamepad2217 : DongleVariant::Dongle05C1,
             DemoFaults()[static_cast<size_t>(m_fault->currentIndex())].plan);
    });
    connect(m_unplug, &QPushButton::clicked, this, [this] { Unplug(); });
    UpdateState();
}

void CControlWindow::Plug(DongleVariant variant, const DongleFaultPlan& faults)
{
    Unplug();
    m_dongle = PlugDemoDongle(m_bus, variant, faults);
    UpdateState();
}

void CControlWindow::Unplug()
{
    m_bus.UnplugAll();
    m_dongle.reset();
    UpdateState();
}

void CControlWindow::UpdateState()
{
    m_state->setText(m_dongle ? QStringLiteral("Plugged in") : QStringLiteral("Nothing plugged in"));
    m_unplug->setEnabled(m_dongle != nullptr);
}
