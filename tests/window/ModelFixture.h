// SPDX-License-Identifier: MIT
// The window model on the virtual bus and clock, drawn by a fake view, with a
// history of its own; and a clock that can hold a worker at a chosen wait.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeView.h"
#include "device/Clock.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "history/History.h"
#include "sim/VirtualDongle.h"
#include "window/WindowModel.h"

// Virtual time that stops the waiting thread at the n-th wait of a given
// length, until the test releases it or the model's shutdown interrupts it.
class CHoldingClock : public IClock {
public:
    void HoldAt(uint32_t ms, int occurrence);
    void DelayMs(uint32_t ms) override;
    void Interrupt() override;
    // False only when a hang guard runs out first.
    bool WaitUntilHeld();
    void Release();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::optional<uint32_t> m_holdMs;
    int m_holdOccurrence = 0;
    int m_seen = 0;
    bool m_held = false;
    bool m_released = false;
    bool m_interrupted = false;
};

// A dongle whose interface refuses to open: without the udev rule, or held by another program.
class CLockedDongle : public CVirtualDongle {
public:
    CLockedDongle(DongleVariant variant, int openError) : CVirtualDongle(variant), m_openError(openError) {}
    std::vector<VirtualInterfaceInfo> Interfaces() const override
    {
        auto interfaces = CVirtualDongle::Interfaces();
        for (auto& i : interfaces)
            i.openError = m_openError;
        return interfaces;
    }

private:
    int m_openError;
};

// Holds the history database's write lock from a connection of its own, as
// another program would, until released or 60 s have passed.
class CHistoryLock {
public:
    // Returns once the lock is held (the test fails when it cannot be had).
    explicit CHistoryLock(const std::string& path);
    ~CHistoryLock();
    void Release();
    bool Released() const;

private:
    std::thread m_holder;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_locked = false;
    bool m_releaseAsked = false;
    bool m_released = false;
};

class ModelTest : public ::testing::Test {
protected:
    using WorkerEvent = CWindowModel::WorkerEvent;

    void SetUp() override;
    void TearDown() override;

    // Makes the model on the bus with `clock` (the virtual one by default) and initialises it.
    // `image`: what its upgrades write (the built-in image by default).
    void Open(IClock* clock = nullptr, const FirmwareImage& image = BuiltInFirmware());
    // An arrival or removal of the dongle's interface, as the platform names it.
    void Arrive() { model->OnDeviceChange(DBT_DEVICEARRIVAL, DonglePath().c_str()); }
    void Remove() { model->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, DonglePath().c_str()); }
    static std::string DonglePath() { return "\\\\?\\hid#vid_1d79&pid_05c1&mi_00#virtual99"; }

    // Waits until `count` events of `kind` have come (false after a hang guard).
    bool WaitEvents(WorkerEvent kind, int count);
    bool WaitRunsEnded(int count) { return WaitEvents(WorkerEvent::RunEnd, count); }
    int Events(WorkerEvent kind) const;
    std::vector<WorkerEvent> EventLog() const;
    // Every run recorded by this test's model, oldest first.
    std::vector<RunRecord> Runs() const;
    std::string HistoryPath() const { return m_stateDir + "/history.sqlite3"; }

    CVirtualHidBus bus;
    CVirtualClock clock;
    CHoldingClock held;
    CFakeView view;
    std::unique_ptr<CWindowModel> model;

private:
    std::string m_stateDir;
    mutable std::mutex m_eventsMutex;
    std::condition_variable m_eventsCond;
    std::vector<WorkerEvent> m_events;
};
