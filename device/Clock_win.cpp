// SPDX-License-Identifier: MIT
// The monotonic sleep on Windows: a high-resolution waitable timer where the
// system has one; otherwise an ordinary one with the timer period at 1 ms for
// as long as the process runs. Either way the precise clock's spin finishes
// the wait, so it never ends early.
#include <windows.h>

#include <mmsystem.h>

#include <algorithm>
#include <atomic>

#include "device/Clock.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// timeBeginPeriod(1) once, undone when the process ends.
void UseOneMillisecondPeriod()
{
    static const struct Period {
        Period() { timeBeginPeriod(1); }
        ~Period() { timeEndPeriod(1); }
    } period;
}

// One timer per thread: waits on different threads never share it.
HANDLE ThreadTimer()
{
    thread_local struct Timer {
        HANDLE handle = nullptr;
        Timer()
        {
            handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
            if (!handle) {
                UseOneMillisecondPeriod();
                handle = CreateWaitableTimerW(nullptr, TRUE, nullptr);
            }
        }
        ~Timer()
        {
            if (handle)
                CloseHandle(handle);
        }
    } timer;
    return timer.handle;
}

}  // namespace

struct CMonotonicTimeSource::Sleeper {
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays set
    ~Sleeper()
    {
        if (wake)
            CloseHandle(wake);
    }
};

CMonotonicTimeSource::CMonotonicTimeSource() : m_sleeper(std::make_unique<Sleeper>()) {}
CMonotonicTimeSource::~CMonotonicTimeSource() = default;

void CMonotonicTimeSource::SleepUntilNs(uint64_t deadlineNs)
{
    const uint64_t now = NowNs();
    if (deadlineNs <= now)
        return;
    const HANDLE timer = ThreadTimer();
    // Due times are in 100 ns units; negative means relative.
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(std::max<uint64_t>((deadlineNs - now) / 100, 1));
    if (!timer || !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        // No timer at all: a plain wait with the period at 1 ms; the spin finishes it.
        UseOneMillisecondPeriod();
        WaitForSingleObject(m_sleeper->wake, static_cast<DWORD>((deadlineNs - now) / 1'000'000));
        return;
    }
    const HANDLE handles[2] = {timer, m_sleeper->wake};
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

void CMonotonicTimeSource::Interrupt()
{
    SetEvent(m_sleeper->wake);
}
