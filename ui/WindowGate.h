// SPDX-License-Identifier: MIT
// Runs calls from worker threads on the window thread and lets the caller wait
// for them, in the manner of a sent window message. Closing the gate releases
// every waiting caller at once and turns later calls into no-ops, so the
// window thread can join a worker without deadlocking on a pending call.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <QObject>
#include <QPointer>

class CWindowGate : public std::enable_shared_from_this<CWindowGate> {
public:
    // `window` is the object whose thread runs the calls.
    static std::shared_ptr<CWindowGate> Create(QObject* window);

    // Runs `fn` on the window thread and returns once it has run: true, or
    // false when the gate is (or becomes) closed and `fn` has not run.
    // On the window thread itself `fn` runs at once.
    bool Call(const std::function<void()>& fn);

    // As Call, but the caller waits until `fn` calls the completion it is
    // given, which it may do later from the window thread (a non-blocking
    // message box calls it when closed). False when the gate closes first.
    bool CallAndWait(const std::function<void(std::function<void()> done)>& fn);

    // Window thread only. Releases every waiting caller; later calls run nothing.
    void Close();
    bool IsClosed() const;

private:
    explicit CWindowGate(QObject* window) : m_window(window) {}
    bool OnWindowThread() const;

    struct Pending {
        bool done = false;
    };

    QPointer<QObject> m_window;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_closed = false;
};
