// SPDX-License-Identifier: MIT
#include "ModelFixture.h"

#include "common/TempDir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace {
constexpr auto kHangGuard = std::chrono::seconds(20);
}  // namespace

// ---- CHoldingClock ------------------------------------------------------------------

void CHoldingClock::HoldAt(uint32_t ms, int occurrence)
{
    std::lock_guard lock(m_mutex);
    m_holdMs = ms;
    m_holdOccurrence = occurrence;
}

void CHoldingClock::DelayMs(uint32_t ms)
{
    std::unique_lock lock(m_mutex);
    if (m_interrupted || !m_holdMs || ms != *m_holdMs || ++m_seen != m_holdOccurrence)
        return;
    m_held = true;
    m_cond.notify_all();
    m_cond.wait(lock, [&] { return m_released || m_interrupted; });
}

void CHoldingClock::Interrupt()
{
    std::lock_guard lock(m_mutex);
    m_interrupted = true;
    m_cond.notify_all();
}

bool CHoldingClock::WaitUntilHeld()
{
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, kHangGuard, [&] { return m_held; });
}

void CHoldingClock::Release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_cond.notify_all();
}

// ---- ModelTest ------------------------------------------------------------------------

void ModelTest::SetUp()
{
    ResetUpgradeState();
    m_stateDir = Utf8(NewTempDir("q7-window"));
}

void ModelTest::TearDown()
{
    model.reset();
    bus.UnplugAll();
    ResetUpgradeState();
    std::error_code ignored;
    std::filesystem::remove_all(m_stateDir, ignored);
}

void ModelTest::Open(IClock* withClock)
{
    model = std::make_unique<CWindowModel>(bus, withClock ? *withClock : static_cast<IClock&>(clock), view,
                                           m_stateDir + "/history.sqlite3");
    model->SetWorkerObserver([this](WorkerEvent e) {
        {
            std::lock_guard lock(m_eventsMutex);
            m_events.push_back(e);
        }
        m_eventsCond.notify_all();
    });
    ASSERT_TRUE(model->OnInitDialog());
}

bool ModelTest::WaitEvents(WorkerEvent kind, int count)
{
    std::unique_lock lock(m_eventsMutex);
    return m_eventsCond.wait_for(lock, kHangGuard,
                                 [&] { return std::count(m_events.begin(), m_events.end(), kind) >= count; });
}

int ModelTest::Events(WorkerEvent kind) const
{
    std::lock_guard lock(m_eventsMutex);
    return static_cast<int>(std::count(m_events.begin(), m_events.end(), kind));
}

std::vector<ModelTest::WorkerEvent> ModelTest::EventLog() const
{
    std::lock_guard lock(m_eventsMutex);
    return m_events;
}

std::vector<RunRecord> ModelTest::Runs() const
{
    CHistory history(m_stateDir + "/history.sqlite3");
    std::string error;
    auto runs = history.Query(std::nullopt, error);
    EXPECT_TRUE(runs) << error;
    return runs.value_or(std::vector<RunRecord>{});
}
