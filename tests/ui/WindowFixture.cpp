// SPDX-License-Identifier: MIT
#include "WindowFixture.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <QElapsedTimer>
#include <QLoggingCategory>

// ---- CHeldClock -------------------------------------------------------------------

void CHeldClock::HoldAt(uint32_t ms, int occurrence)
{
    std::lock_guard lock(m_mutex);
    // Occurrence counts from 1 among delays of exactly ms, so 0 or a negative value never matches.
    m_holdMs = ms;
    m_holdOccurrence = occurrence;
}

void CHeldClock::DelayMs(uint32_t ms)
{
    std::unique_lock lock(m_mutex);
    // Time moves on before any hold, so NowMs already includes the held delay.
    m_nowMs += ms;
    // Because of short-circuiting, m_seen rises only for delays of the held length. With
    // HoldAt(100, 2), the second 100 ms delay blocks, and later ones pass once m_seen is beyond 2.
    // After Interrupt, no delay blocks or counts.
    if (m_interrupted || !m_holdMs || ms != *m_holdMs || ++m_seen != m_holdOccurrence)
        return;
    m_held = true;
    m_cond.notify_all();
    // The delaying thread waits here until Release or Interrupt. Both flags stay set, so no later
    // delay is held again.
    m_cond.wait(lock, [&] { return m_released || m_interrupted; });
}

void CHeldClock::Interrupt()
{
    std::lock_guard lock(m_mutex);
    // This wakes a thread held in DelayMs, and every later delay returns at once.
    m_interrupted = true;
    m_cond.notify_all();
}

bool CHeldClock::WaitUntilHeld(int timeoutMs)
{
    // Polling goes through WaitFor, so the Qt event loop keeps running while the worker heads for
    // the hold.
    return WaitFor(
        [&] {
            std::lock_guard lock(m_mutex);
            return m_held;
        },
        timeoutMs);
}

void CHeldClock::Release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_cond.notify_all();
}

uint64_t CHeldClock::NowMs() const
{
    std::lock_guard lock(m_mutex);
    return m_nowMs;
}

// ---- CUiLog -------------------------------------------------------------------------

namespace {
std::mutex g_logMutex;
std::vector<std::string> g_logLines;

void CaptureUiLine(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    // Only the exact category "q7.ui" is recorded, and since no earlier handler is called, every
    // other message is dropped.
    if (!context.category || std::strcmp(context.category, "q7.ui") != 0)
        return;
    std::lock_guard lock(g_logMutex);
    g_logLines.push_back(message.toStdString());
}
}  // namespace

void CUiLog::Install()
{
    // This enables debug level for q7.ui, so its debug lines reach CaptureUiLine.
    QLoggingCategory::setFilterRules(QStringLiteral("q7.ui.debug=true"));
    qInstallMessageHandler(CaptureUiLine);
}

void CUiLog::Clear()
{
    std::lock_guard lock(g_logMutex);
    g_logLines.clear();
}

std::vector<std::string> CUiLog::Lines()
{
    std::lock_guard lock(g_logMutex);
    // Returns a copy, so callers read the lines without holding the lock.
    return g_logLines;
}

std::vector<std::string> CUiLog::With(const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : Lines())
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

// ---- Helpers ------------------------------------------------------------------------

bool WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Events are processed before each check, so queued signals and repaints can make pred
        // true. The deadline is tested only after pred, so a call can overrun timeoutMs by one
        // round.
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (pred())
            return true;
        if (timer.elapsed() > timeoutMs)
            return false;
        // A short sleep keeps the loop from spinning between rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int CountPixels(const QImage& image, const QColor& color)
{
    // In RGB32 each scanline is an array of QRgb, one per pixel.
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    const QRgb want = color.rgb();
    int n = 0;
    for (int y = 0; y < img.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            n += (line[x] & 0xFFFFFF) == (want & 0xFFFFFF);
    }
    return n;
}

// ---- WindowTest ----------------------------------------------------------------------

void WindowTest::SetUp()
{
    ResetUpgradeState();
    CUiLog::Clear();
}

void WindowTest::TearDown()
{
    // The window is destroyed while the dongles are still plugged. Only then is the bus emptied
    // and the upgrade state reset for the next test.
    dlg.reset();
    bus.UnplugAll();
    ResetUpgradeState();
}

void WindowTest::Open(IClock* withClock, const FirmwareImage& image)
{
    // With no clock given, the window runs on the fixture's virtual clock.
    dlg = std::make_unique<CRQ5170_UPGRADEDlg>(bus, withClock ? *withClock : static_cast<IClock&>(clock), image);
    // Events are appended under m_eventsMutex, the same lock Events and EventLog take to read
    // them.
    dlg->SetWorkerObserver([this](CRQ5170_UPGRADEDlg::WorkerEvent e) {
        std::lock_guard lock(m_eventsMutex);
        m_events.push_back(e);
    });
    dlg->show();
    // The test fails if IDC_PATH still reports visible after WaitFor's default 20 s.
    ASSERT_TRUE(WaitFor([&] { return !Visible(IDC_PATH); })) << "the window never painted";
}

std::shared_ptr<CDemoDongle> WindowTest::Plug(DongleVariant variant, DongleFaultPlan faults,
                                              std::array<uint8_t, 4> version)
{
    // The dongle always takes its time from the virtual clock, even when the window runs on
    // another one.
    return PlugDemoDongle(
        bus, variant, std::move(faults), [this] { return clock.NowMs(); }, version);
}

QString WindowTest::Text(int id) const
{
    QWidget* w = dlg->GetDlgItem(id);
    // Only labels and check boxes yield text, and any other widget gives an empty string.
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* box = qobject_cast<QCheckBox*>(w))
        return box->text();
    return QString();
}

bool WindowTest::Visible(int id) const
{
    return dlg->GetDlgItem(id)->isVisible();
}

bool WindowTest::WaitStatus(const char* text)
{
    return WaitFor([&] { return Text(IDC_STATUS) == QLatin1String(text); });
}

int WindowTest::Events(CRQ5170_UPGRADEDlg::WorkerEvent kind) const
{
    std::lock_guard lock(m_eventsMutex);
    return static_cast<int>(std::count(m_events.begin(), m_events.end(), kind));
}

std::vector<CRQ5170_UPGRADEDlg::WorkerEvent> WindowTest::EventLog() const
{
    std::lock_guard lock(m_eventsMutex);
    return m_events;
}

std::string WindowTest::DonglePath(const char* suffix)
{
    // With the default suffix, the result is "\\?\hid#vid_1d79&pid_05c1&mi_00#virtual99".
    return std::string("\\\\?\\hid#vid_1d79&pid_05c1") + suffix;
}
