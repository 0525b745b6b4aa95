// SPDX-License-Identifier: MIT
// Every wait of the device link and the protocol goes through one clock object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class IClock {
public:
    virtual ~IClock() = default;
    // Returns after at least `ms` milliseconds.
    virtual void DelayMs(uint32_t ms) = 0;
    // Shutdown only: the current wait and every later one return at once.
    virtual void Interrupt() {}
};

// A monotonic time source with a coarse sleep; the precise wait is built on it.
class ITimeSource {
public:
    virtual ~ITimeSource() = default;
    virtual uint64_t NowNs() = 0;
    // Sleeps until about `deadlineNs`; may wake early or late.
    virtual void SleepUntilNs(uint64_t deadlineNs) = 0;
    // Wakes the current sleep and ends every later one at once.
    virtual void Interrupt() {}
};

// std::chrono::steady_clock with an absolute, interruptible sleep. How it
// sleeps is the operating system's business: one file per platform.
class CMonotonicTimeSource : public ITimeSource {
public:
    CMonotonicTimeSource();
    ~CMonotonicTimeSource() override;
    CMonotonicTimeSource(const CMonotonicTimeSource&) = delete;
    CMonotonicTimeSource& operator=(const CMonotonicTimeSource&) = delete;

    uint64_t NowNs() override;
    void SleepUntilNs(uint64_t deadlineNs) override;
    void Interrupt() override;

private:
    struct Sleeper;
    std::unique_ptr<Sleeper> m_sleeper;
};

// The real clock: sleeps to just short of the deadline, then finishes with a
// short spin, so a wait never ends early, resolves single milliseconds, and
// does not burn a core. Differences are taken modulo 2^64, so a wrap of the
// source cannot shorten a wait.
class CPreciseClock : public IClock {
public:
    CPreciseClock();
    explicit CPreciseClock(ITimeSource& source);
    void DelayMs(uint32_t ms) override;
    void Interrupt() override;

    // How long before the deadline the sleep ends and the spin takes over
    // (follows the sleep's wake-up latency on this machine).
    uint64_t WakeMarginNs() const;

private:
    CMonotonicTimeSource m_ownSource;
    ITimeSource& m_source;
    std::atomic<uint64_t> m_latencyNs;  // running average of how late a sleep wakes
    std::atomic<bool> m_interrupted{false};
};

// Virtual time for tests and the demo: every wait advances the clock at once
// and is recorded. The demo and a station run for hours, so only the newest
// WAIT_LOG_LIMIT waits are kept (more than any single run makes).
class CVirtualClock : public IClock {
public:
    static constexpr size_t WAIT_LOG_LIMIT = size_t{1} << 16;

    struct Wait {
        uint64_t startMs;
        uint32_t ms;
    };

    void DelayMs(uint32_t ms) override;

    uint64_t NowMs() const;
    std::vector<Wait> Waits() const;
    void ClearWaits();
    // Called after every wait with the new time (on the waiting thread).
    void SetOnDelay(std::function<void(uint64_t nowMs)> hook);

private:
    mutable std::mutex m_mutex;
    uint64_t m_nowMs = 0;
    std::deque<Wait> m_waits;
    std::function<void(uint64_t)> m_onDelay;
};
