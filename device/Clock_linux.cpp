// SPDX-License-Identifier: MIT
// The monotonic sleep on Linux: a condition variable's steady_clock deadline.
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "device/Clock.h"

struct CMonotonicTimeSource::Sleeper {
    std::mutex mutex;
    std::condition_variable cond;
    bool interrupted = false;
};

namespace {
// Timer slack defaults to 50 us per thread; ask for the least, once per thread.
void UseTightTimerSlack()
{
    thread_local bool done = false;
    if (!done) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        done = true;
    }
}
}  // namespace

CMonotonicTimeSource::CMonotonicTimeSource() : m_sleeper(std::make_unique<Sleeper>()) {}
CMonotonicTimeSource::~CMonotonicTimeSource() = default;

void CMonotonicTimeSource::SleepUntilNs(uint64_t deadlineNs)
{
    UseTightTimerSlack();
    // An absolute wait on the monotonic clock, like clock_nanosleep(TIMER_ABSTIME),
    // but one that Interrupt() can end. libstdc++ waits on a steady_clock
    // deadline with pthread_cond_clockwait(CLOCK_MONOTONIC): no wall-clock jump moves it.
    const std::chrono::steady_clock::time_point deadline{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(deadlineNs))};
    std::unique_lock lock(m_sleeper->mutex);
    m_sleeper->cond.wait_until(lock, deadline, [this] { return m_sleeper->interrupted; });
}

void CMonotonicTimeSource::Interrupt()
{
    {
        std::lock_guard lock(m_sleeper->mutex);
        m_sleeper->interrupted = true;
    }
    m_sleeper->cond.notify_all();
}
