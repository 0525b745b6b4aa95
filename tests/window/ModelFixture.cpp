// SPDX-License-Identifier: MIT
#include "ModelFixture.h"

#include "common/TempDir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <sqlite3.h>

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
    // Only waits of the held length advance m_seen, and only while a hold is set. With HoldAt(100,
    // 2), the first 100 ms wait makes m_seen 1 and returns; the second makes it 2 and holds. A
    // third makes it 3 and passes.
    if (m_interrupted || !m_holdMs || ms != *m_holdMs || ++m_seen != m_holdOccurrence)
        return;
    m_held = true;
    m_cond.notify_all();
    // Stays held until Release() or Interrupt(). Because m_released stays true afterwards, no
    // later hold would block.
    m_cond.wait(lock, [&] { return m_released || m_interrupted; });
}

void CHoldingClock::Interrupt()
{
    std::lock_guard lock(m_mutex);
    // Interrupt also wakes a held wait and stops all later holds, so the model's shutdown is never
    // blocked by a test that does not release.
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

// ---- CHistoryLock ------------------------------------------------------------------

CHistoryLock::CHistoryLock(const std::string& path)
{
    // One thread opens, locks, commits and closes the connection. The lambda captures `this`, so
    // the destructor joins the thread before the members go away.
    m_holder = std::thread([this, path] {
        sqlite3* db = nullptr;
        const bool locked = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                            sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        std::unique_lock lock(m_mutex);
        m_locked = locked;
        // On failure m_released is set, so the constructor's wait below still ends.
        m_released = !locked;
        m_cond.notify_all();
        if (locked) {
            // The 60 s bound ends the hold even if Release() is never called. COMMIT follows
            // either way.
            m_cond.wait_for(lock, std::chrono::seconds(60), [&] { return m_releaseAsked; });
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
        m_released = true;
    });
    std::unique_lock lock(m_mutex);
    m_cond.wait(lock, [&] { return m_locked || m_released; });
    // EXPECT rather than ASSERT, since a constructor cannot return early from the test.
    EXPECT_TRUE(m_locked) << "no lock on " << path;
}

CHistoryLock::~CHistoryLock()
{
    Release();
    m_holder.join();
}

void CHistoryLock::Release()
{
    std::lock_guard lock(m_mutex);
    m_releaseAsked = true;
    m_cond.notify_all();
}

bool CHistoryLock::Released() const
{
    std::lock_guard lock(m_mutex);
    return m_released;
}

// ---- ModelTest ------------------------------------------------------------------------

void ModelTest::SetUp()
{
    ResetUpgradeState();
    m_stateDir = Utf8(NewTempDir("q7-window"));
}

void ModelTest::TearDown()
{
    // The model was given the bus, the clock and the view, so it is destroyed first, before the
    // bus is emptied.
    model.reset();
    bus.UnplugAll();
    ResetUpgradeState();
    std::error_code ignored;
    std::filesystem::remove_all(m_stateDir, ignored);
}

void ModelTest::Open(IClock* withClock, const FirmwareImage& image)
{
    // A null clock means the fixture's virtual clock. The cast gives both branches of ?: the type
    // IClock&.
    model = std::make_unique<CWindowModel>(bus, withClock ? *withClock : static_cast<IClock&>(clock), view,
                                           HistoryPath(), image);
    // The observer may run on another thread, so events are stored under the lock and waiters are
    // notified after it is dropped.
    model->SetWorkerObserver([this](WorkerEvent e) {
        {
            std::lock_guard lock(m_eventsMutex);
            m_events.push_back(e);
        }
        m_eventsCond.notify_all();
    });
    // ASSERT in a void helper leaves only Open(); the caller's test goes on.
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
    if (model) {
        // Draining first lets the model's pending records reach the database before a separate
        // connection reads it. This step is skipped when no model exists.
        EXPECT_TRUE(model->DrainHistory(kHangGuard));
    }
    CHistory history(HistoryPath());
    std::string error;
    auto runs = history.Query(std::nullopt, error);
    EXPECT_TRUE(runs) << error;
    // On a failed query the expectation fails and an empty list is returned.
    return runs.value_or(std::vector<RunRecord>{});
}
