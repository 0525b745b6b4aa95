// SPDX-License-Identifier: MIT
// The console's events through SetConsoleCtrlHandler (each on a thread the
// system makes), and the stop event a station sets (see WinStopEvent.h) on a
// thread of the watch's own. The handler runs under a lock, and only while a
// watch lives.
#include "os/Interrupt.h"

#include "device/WinText.h"
#include "os/WinStopEvent.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mutex;
std::condition_variable g_gone;  // the watch is gone
std::function<void(Interruption)> g_handler;

void Deliver(Interruption what)
{
    std::lock_guard lock(g_mutex);
    if (g_handler)
        g_handler(what);
}

BOOL WINAPI OnConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT: Deliver(Interruption::Interrupt); return TRUE;
    case CTRL_BREAK_EVENT: Deliver(Interruption::Terminate); return TRUE;
    default: {
        // The console is closing (or the session ending): the process ends once
        // this returns, and the system allows about five seconds. Give the
        // run that time to stop cleanly and be recorded.
        Deliver(Interruption::Terminate);
        std::unique_lock lock(g_mutex);
        g_gone.wait_for(lock, std::chrono::milliseconds(4500), [] { return !g_handler; });
        return TRUE;
    }
    }
}

}  // namespace

struct CInterruptWatch::State {
    HANDLE stop = nullptr;
    HANDLE quit = nullptr;
    std::thread thread;
};

CInterruptWatch::CInterruptWatch(std::function<void(Interruption)> handler) : m_state(std::make_unique<State>())
{
    {
        std::lock_guard lock(g_mutex);
        g_handler = std::move(handler);
    }
    if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE))
        m_error = "SetConsoleCtrlHandler: " + WinErrorText(GetLastError());
    // Auto-reset: each SetEvent is one stop. The station made it already when it started us.
    m_state->stop = CreateEventW(nullptr, FALSE, FALSE, StopEventName(GetCurrentProcessId()).c_str());
    m_state->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_state->stop || !m_state->quit) {
        m_error = "CreateEventW: " + WinErrorText(GetLastError());
        return;
    }
    m_state->thread = std::thread([state = m_state.get()] {
        const HANDLE handles[2] = {state->quit, state->stop};
        while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
            Deliver(Interruption::Terminate);
    });
}

CInterruptWatch::~CInterruptWatch()
{
    if (m_state->thread.joinable()) {
        SetEvent(m_state->quit);
        m_state->thread.join();
    }
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    {
        std::lock_guard lock(g_mutex);
        g_handler = nullptr;
    }
    g_gone.notify_all();
    for (HANDLE h : {m_state->stop, m_state->quit})
        if (h)
            CloseHandle(h);
}
