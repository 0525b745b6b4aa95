// SPDX-License-Identifier: MIT
#include "ui/demo/ControlWindow.h"

#include <algorithm>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/demo/DemoDongle.h"

namespace {
// Write attempts before the first data report: Get Version, Begin Download, stream start.
constexpr uint32_t WRITES_BEFORE_DATA = 3;

// Between the two windows' frames.
constexpr int WINDOW_GAP = 16;

// The start of a span of `length` in [low, low + room), as near `wanted` as it
// fits; `low` when it is longer than the room, so its title bar stays reachable.
int Clamp(int wanted, int length, int low, int room)
{
    // With wanted 900, length 300, low 0 and room 1000, min(900, 700) gives 700 and max(0, 700)
    // gives 700. With length 1200 the min gives -200 and the max returns 0.
    return std::max(low, std::min(wanted, low + room - length));
}

DongleFaultPlan Plan(void (*fill)(DongleFaultPlan&))
{
    // Starts from a default plan that fill then changes. The lambdas below capture nothing, so
    // each converts to this function pointer.
    DongleFaultPlan plan;
    fill(plan);
    return plan;
}
}  // namespace

const std::vector<DemoFault>& DemoFaults()
{
    // Built once on first use, in the order the Fault box lists the entries; that box's index
    // picks the plan when plugging in. "Refuse data report 300" adds the three earlier writes, so
    // the failing write is 303.
    static const std::vector<DemoFault> faults = {
        {"None", {}},
        {"Junk before the version reply",
         Plan([](DongleFaultPlan& p) { p.replies[DongleCommand::GetVersion].junkBefore = 2; })},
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

DemoWindowPlaces PlaceDemoWindows(const QRect& available, const QRect& mainFrame, const QSize& controlFrame)
{
    const QRect& a = available;
    const int mw = mainFrame.width();
    const int mh = mainFrame.height();
    const int cw = controlFrame.width();
    const int ch = controlFrame.height();
    // The main window is first pulled onto the available area where it fits. beside and stacked
    // keep that position and only place the control window.
    QPoint main(Clamp(mainFrame.x(), mw, a.x(), a.width()), Clamp(mainFrame.y(), mh, a.y(), a.height()));
    const auto beside = [&](int x) { return DemoWindowPlaces{main, {x, Clamp(main.y(), ch, a.y(), a.height())}}; };
    const auto stacked = [&](int y) { return DemoWindowPlaces{main, {Clamp(main.x(), cw, a.x(), a.width()), y}}; };

    // Placements are tried in order: right of main, left of main, side by side centred, below,
    // above, stacked centred. With area 0,0 1920x1080, main at 100,100 600x400 and control
    // 300x200, 100+600+16+300 = 1016 fits, so the control goes to 716,100.
    if (main.x() + mw + WINDOW_GAP + cw <= a.x() + a.width())
        return beside(main.x() + mw + WINDOW_GAP);
    if (main.x() - WINDOW_GAP - cw >= a.x())
        return beside(main.x() - WINDOW_GAP - cw);
    if (mw + WINDOW_GAP + cw <= a.width()) {
        // Moves the main window so the pair is centred. Width 1000, mw 700 and cw 250 leave 34
        // spare, so main.x becomes 17 and the control starts at 733.
        main.setX(a.x() + (a.width() - (mw + WINDOW_GAP + cw)) / 2);
        return beside(main.x() + mw + WINDOW_GAP);
    }
    if (main.y() + mh + WINDOW_GAP + ch <= a.y() + a.height())
        return stacked(main.y() + mh + WINDOW_GAP);
    if (main.y() - WINDOW_GAP - ch >= a.y())
        return stacked(main.y() - WINDOW_GAP - ch);
    if (mh + WINDOW_GAP + ch <= a.height()) {
        main.setY(a.y() + (a.height() - (mh + WINDOW_GAP + ch)) / 2);
        return stacked(main.y() + mh + WINDOW_GAP);
    }
    // No room for both: the lower right corner, over part of the main window.
    const int x = Clamp(a.x() + a.width() - cw, cw, a.x(), a.width());
    const int y = Clamp(a.y() + a.height() - ch, ch, a.y(), a.height());
    return {main, {x, y}};
}

void PlaceDemoWindows(QWidget& main, QWidget& control)
{
    const QRect frame = main.frameGeometry();
    const QRect client = main.geometry();
    // The control window has no frame before it is shown; the window manager
    // will give it the one the main window has.
    const QMargins margins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                           frame.bottom() - client.bottom());
    // Sizing the control first gives it its layout's preferred size, which the frame estimate
    // below then uses.
    control.adjustSize();
    const QScreen* screen = main.screen();
    // With no screen, the main window's own frame stands in as the available area.
    const QRect available = screen ? screen->availableGeometry() : frame;
    const DemoWindowPlaces places = PlaceDemoWindows(available, frame, control.size().grownBy(margins));
    // The main window is moved only when placing changed its position.
    if (places.main != frame.topLeft())
        main.move(places.main);
    control.move(places.control);
}

CControlWindow::CControlWindow(CVirtualHidBus& bus, QWidget* parent) : QWidget(parent), m_bus(bus)
{
    setWindowTitle(QStringLiteral("Virtual dongle"));
    m_variant = new QComboBox(this);
    // The order of these two items matters: index 1 is read as the gamepad when plugging in.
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
        // The fault index matches DemoFaults() because the box was filled from it in the same
        // order.
        Plug(m_variant->currentIndex() == 1 ? DongleVariant::Gamepad2217 : DongleVariant::Dongle05C1,
             DemoFaults()[static_cast<size_t>(m_fault->currentIndex())].plan);
    });
    connect(m_unplug, &QPushButton::clicked, this, [this] { Unplug(); });
    UpdateState();
}

void CControlWindow::Plug(DongleVariant variant, const DongleFaultPlan& faults)
{
    // Anything already on the bus is unplugged first, so each plug starts from an empty bus.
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
    // Unplug is enabled only while a dongle is plugged in. Plug stays enabled and replaces the
    // dongle.
    m_unplug->setEnabled(m_dongle != nullptr);
}
