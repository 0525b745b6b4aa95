// SPDX-License-Identifier: MIT
#include "device/Clock.h"

#include <algorithm>
#include <chrono>

namespace {
constexpr uint64_t kNsPerMs = 1'000'000;
// How late a sleep wakes on this machine is learnt as the waits go; the spin
// before the deadline covers that latency plus a little headroom.
constexpr uint64_t kInitialLatencyNs = 60'000;
constexpr uint64_t kHeadroomNs = 20'000;
constexpr uint64_t kMinMarginNs = 20'000;
// Past this the spin costs more CPU than the lateness it saves is worth: a
// station runs many upgrades on one machine, and pauses are lower bounds.
constexpr uint64_t kMaxMarginNs = 200'000;
// A wake this late is the scheduler running something else, not timer
// latency: a wider margin would not have helped, so it is not learnt.
constexpr uint64_t kOutlierNs = 1'000'000;
// Below this much time left a sleep costs more than it saves.
constexpr uint64_t kMinSleepNs = 10'000;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

uint64_t CMonotonicTimeSource::NowNs()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

CPreciseClock::CPreciseClock() : m_source(m_ownSource), m_latencyNs(kInitialLatencyNs) {}

CPreciseClock::CPreciseClock(ITimeSource& source) : m_source(source), m_latencyNs(kInitialLatencyNs) {}

void CPreciseClock::Interrupt()
{
    m_interrupted = true;
    m_source.Interrupt();
}

uint64_t CPreciseClock::WakeMarginNs() const
{
    const uint64_t latency = m_latencyNs.load(std::memory_order_relaxed);
    return std::clamp(latency + kHeadroomNs, kMinMarginNs, kMaxMarginNs);
}

void CPreciseClock::DelayMs(uint32_t ms)
{
    if (m_interrupted)
        return;
    const uint64_t start = m_source.NowNs();
    const uint64_t span = uint64_t{ms} * kNsPerMs;
    // Differences from `start` are taken modulo 2^64, so a wrap of the source
    // cannot end the wait early. The loop reads the source at least once more.
    // The margin is fixed for the whole wait, so only an early wake sleeps again.
    const uint64_t margin = WakeMarginNs();
    for (;;) {
        const uint64_t elapsed = m_source.NowNs() - start;
        if (elapsed >= span || m_interrupted)
            return;
        if (span - elapsed > margin + kMinSleepNs) {
            // Sleep to just short of the deadline; an early wake comes back here.
            const uint64_t target = start + span - margin;
            m_source.SleepUntilNs(target);
            const int64_t late = static_cast<int64_t>(m_source.NowNs() - target);
            if (late >= 0 && static_cast<uint64_t>(late) < kOutlierNs) {
                // Running average over about eight wakes.
                const uint64_t avg = m_latencyNs.load(std::memory_order_relaxed);
                m_latencyNs.store(avg - avg / 8 + static_cast<uint64_t>(late) / 8, std::memory_order_relaxed);
            }
            continue;
        }
        CpuRelax();
    }
}

void CVirtualClock::DelayMs(uint32_t ms)
{
    std::function<void(uint64_t)> hook;
    uint64_t now;
    {
        std::lock_guard lock(m_mutex);
        if (m_waits.size() == WAIT_LOG_LIMIT)
            m_waits.pop_front();
        m_waits.push_back({m_nowMs, ms});
        m_nowMs += ms;
        now = m_nowMs;
        hook = m_onDelay;
    }
    if (hook)
        hook(now);
}

uint64_t CVirtualClock::NowMs() const
{
    std::lock_guard lock(m_mutex);
    return m_nowMs;
}

std::vector<CVirtualClock::Wait> CVirtualClock::Waits() const
{
    std::lock_guard lock(m_mutex);
    return {m_waits.begin(), m_waits.end()};
}

void CVirtualClock::ClearWaits()
{
    std::lock_guard lock(m_mutex);
    m_waits.clear();
}

void CVirtualClock::SetOnDelay(std::function<void(uint64_t)> hook)
{
    std::lock_guard lock(m_mutex);
    m_onDelay = std::move(hook);
}
