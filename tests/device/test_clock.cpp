// SPDX-License-Identifier: MIT
// The millisecond wait: never early, also when the time source wraps or its
// sleep wakes early; the virtual clock records every wait.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "device/Clock.h"

namespace {

// A time source in the test's hands: every reading advances time by `step`,
// and a sleep ends `earlyNs` before the deadline (or `lateNs` after it).
class CFakeTimeSource : public ITimeSource {
public:
    CFakeTimeSource(uint64_t startNs, uint64_t step, uint64_t earlyNs, uint64_t lateNs)
        : m_now(startNs), m_step(step), m_early(earlyNs), m_late(lateNs)
    {
    }
    uint64_t NowNs() override
    {
        ++readings;
        const uint64_t t = m_now;
        m_now += m_step;  // wraps modulo 2^64, as a counter does
        return t;
    }
    void SleepUntilNs(uint64_t deadlineNs) override
    {
        ++sleeps;
        // Never back in time: a sleep that would wake before now returns at once.
        const uint64_t target = deadlineNs - m_early + m_late;
        if (static_cast<int64_t>(target - m_now) > 0)
            m_now = target;
    }
    uint64_t Peek() const { return m_now; }

    int readings = 0;
    int sleeps = 0;

private:
    uint64_t m_now, m_step, m_early, m_late;
};

constexpr uint64_t MS = 1'000'000;
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

TEST(PreciseClock, NeverEndsEarlyWhateverTheSourceDoes)
{
    struct Case {
        const char* name;
        uint64_t start, step, early, late;
    } cases[] = {
        {"plain", 1'000 * MS, 1'000, 0, 0},
        {"sleep wakes early", 1'000 * MS, 1'000, 900'000, 0},
        {"sleep returns at once", 5 * MS, 500, 5'000 * MS, 0},
        {"sleep wakes late", 0, 1'000, 0, 3 * MS},
        {"wrap during the wait", MAX - MS - MS / 2, 1'000, 0, 0},
        {"wrap, sleep wakes early", MAX - 2 * MS, 2'000, 800'000, 0},
        {"wrap right at the start", MAX, 700, 300'000, 0},
        {"wrap between the early wake and the deadline", MAX - 4 * MS, 1'000, 2 * MS, 0},
        {"wrap, sleep returns at once", MAX - 2 * MS, 500, 5'000 * MS, 0},
    };
    for (const Case& c : cases) {
        CFakeTimeSource source(c.start, c.step, c.early, c.late);
        CPreciseClock clock(source);
        // Varied lengths, so the clock's wake margin moves up and down.
        for (uint32_t ms : {5u, 1u, 3u, 60u, 3u, 2000u, 0u, 1u, 5u, 3u}) {
            const int readingsBefore = source.readings;
            const uint64_t before = source.Peek();
            clock.DelayMs(ms);
            const uint64_t elapsed = source.Peek() - before;  // modulo 2^64
            EXPECT_GE(elapsed, uint64_t{ms} * MS) << c.name << ", DelayMs(" << ms << ")";
            EXPECT_GE(source.readings - readingsBefore, 2) << c.name << ": a start and at least one more reading";
            EXPECT_LT(elapsed, uint64_t{ms} * MS + 10 * MS) << c.name << ": the wait ends once the time has passed";
        }
    }
}

TEST(PreciseClock, SleepsRatherThanSpinsForMostOfALongWait)
{
    CFakeTimeSource source(0, 1'000, 0, 0);
    CPreciseClock clock(source);
    clock.DelayMs(2000);
    EXPECT_EQ(source.sleeps, 1);
    EXPECT_LT(source.readings, 2000) << "a 2 s wait spins at most over the wake margin";
}

TEST(PreciseClock, RealWaitsAreNeverShort)
{
    // Only a lower bound: a loaded machine makes waits longer, never shorter.
    CPreciseClock clock;
    for (uint32_t ms : {0u, 1u, 3u, 1u, 5u, 2u, 3u}) {
        const auto start = std::chrono::steady_clock::now();
        clock.DelayMs(ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
}

TEST(PreciseClock, InterruptEndsTheCurrentWaitAndEveryLaterOne)
{
    CPreciseClock clock;
    std::thread waiter([&] { clock.DelayMs(std::numeric_limits<uint32_t>::max()); });
    clock.Interrupt();
    waiter.join();  // hangs (and the test times out) if the wait is not woken
    clock.DelayMs(std::numeric_limits<uint32_t>::max());
}

TEST(VirtualClock, AdvancesAtOnceAndRecordsEveryWait)
{
    CVirtualClock clock;
    std::vector<uint64_t> seen;
    clock.SetOnDelay([&](uint64_t now) { seen.push_back(now); });
    for (uint32_t ms : {2000u, 3u, 60u, 0u})
        clock.DelayMs(ms);
    EXPECT_EQ(clock.NowMs(), 2063u);
    const auto waits = clock.Waits();
    ASSERT_EQ(waits.size(), 4u);
    EXPECT_EQ(waits[1].startMs, 2000u);
    EXPECT_EQ(waits[2].ms, 60u);
    EXPECT_EQ(seen, (std::vector<uint64_t>{2000, 2003, 2063, 2063}));
    clock.ClearWaits();
    EXPECT_TRUE(clock.Waits().empty());
    EXPECT_EQ(clock.NowMs(), 2063u);
}

TEST(VirtualClock, KeepsOnlyTheNewestWaits)
{
    CVirtualClock clock;
    for (size_t i = 0; i < CVirtualClock::WAIT_LOG_LIMIT + 5; ++i)
        clock.DelayMs(1);
    const auto waits = clock.Waits();
    ASSERT_EQ(waits.size(), CVirtualClock::WAIT_LOG_LIMIT);
    EXPECT_EQ(waits.front().startMs, 5u);
    EXPECT_EQ(waits.back().startMs, CVirtualClock::WAIT_LOG_LIMIT + 4);
}

}  // namespace
