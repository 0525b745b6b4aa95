// SPDX-License-Identifier: MIT
// SIGINT, SIGTERM and SIGHUP, blocked in every thread and taken by one thread of their
// own with sigwait, which outlives any watch: it reaches the handler only
// under a lock, and only while a watch lives.
#include "os/Interrupt.h"

#include <signal.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::mutex g_mutex;
std::function<void(Interruption)> g_handler;

}  // namespace

struct CInterruptWatch::State {};

CInterruptWatch::CInterruptWatch(std::function<void(Interruption)> handler)
{
    {
        std::lock_guard lock(g_mutex);
        g_handler = std::move(handler);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A closed terminal or a hung-up session: nobody is watching, so stop cleanly and record.
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    static std::once_flag started;
    try {
        std::call_once(started, [set] {
            std::thread([set] {
                int sig = 0;
                while (sigwait(&set, &sig) == 0) {
                    std::lock_guard lock(g_mutex);
                    if (g_handler)
                        g_handler(sig == SIGINT ? Interruption::Interrupt : Interruption::Terminate);
                }
            }).detach();
        });
    } catch (const std::system_error& e) {
        m_error = std::string("no thread for the signals: ") + e.what();
    }
}

CInterruptWatch::~CInterruptWatch()
{
    std::lock_guard lock(g_mutex);
    g_handler = nullptr;
}
