// SPDX-License-Identifier: MIT
// Shared pieces of the window tests: a clock that can hold a worker at a
// chosen wait, the captured debug channel, and a fixture with a virtual bus.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>

#include "device/Clock.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "ui/RQ5170_UPGRADEDlg.h"
#include "ui/demo/DemoDongle.h"
#include "window/UpgradeState.h"

// Virtual time that can stop the waiting thread at the n-th wait of a given
// length, until the test releases it or the window's shutdown interrupts it.
class CHeldClock : public IClock {
public:
    void HoldAt(uint32_t ms, int occurrence);
    void DelayMs(uint32_t ms) override;
    void Interrupt() override;
    bool WaitUntilHeld(int timeoutMs);
    void Release();
    uint64_t NowMs() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_nowMs = 0;
    std::optional<uint32_t> m_holdMs;
    int m_holdOccurrence = 0;
    int m_seen = 0;
    bool m_held = false;
    bool m_released = false;
    bool m_interrupted = false;
};

// The q7.ui lines logged since the last Clear().
class CUiLog {
public:
    static void Install();
    static void Clear();
    static std::vector<std::string> Lines();
    // Lines that start with `prefix` (e.g. "status: "), prefix removed.
    static std::vector<std::string> With(const std::string& prefix);
};

// Polls the event loop until `pred` holds or `timeoutMs` passes.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 20000);

// Calls `handle` once with the first modal widget of type T that comes up
// (polled from the event loop, so it works inside a nested exec()). The
// returned watch goes null once it has fired; deleting it stops the watch.
template <typename T>
QPointer<QTimer> OnModal(std::function<void(T*)> handle)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, handle] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            handle(w);
        }
    });
    timer->start(10);
    return timer;
}

// Pixels of `image` that have exactly `color`.
int CountPixels(const QImage& image, const QColor& color);

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the window on the virtual bus with `clock` (the virtual clock by default).
    // `image`: what its upgrades write (the built-in image by default).
    void Open(IClock* clock = nullptr, const FirmwareImage& image = BuiltInFirmware());
    std::shared_ptr<CDemoDongle> Plug(DongleVariant variant = DongleVariant::Dongle05C1, DongleFaultPlan faults = {},
                                      std::array<uint8_t, 4> version = {0x09, 0x02, 0x01, 0x00});

    QString Text(int id) const;
    bool Visible(int id) const;
    QLabel* Label(int id) const { return static_cast<QLabel*>(dlg->GetDlgItem(id)); }
    QCheckBox* ReadVersionBox() const { return static_cast<QCheckBox*>(dlg->GetDlgItem(IDC_READ_VERSION)); }
    // Waits for the status label to show `text`.
    bool WaitStatus(const char* text);
    int Events(CRQ5170_UPGRADEDlg::WorkerEvent kind) const;
    std::vector<CRQ5170_UPGRADEDlg::WorkerEvent> EventLog() const;
    // Path of the dongle's interface as the bus names it.
    static std::string DonglePath(const char* suffix = "&mi_00#virtual99");

    // The clocks outlive the window: its shutdown interrupts the one it runs on.
    CVirtualHidBus bus;
    CVirtualClock clock;
    CHeldClock held;
    CPreciseClock realClock;
    std::unique_ptr<CRQ5170_UPGRADEDlg> dlg;

private:
    mutable std::mutex m_eventsMutex;
    std::vector<CRQ5170_UPGRADEDlg::WorkerEvent> m_events;
};
