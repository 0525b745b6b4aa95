// SPDX-License-Identifier: MIT
#include "ui/WindowGate.h"

#include <QMetaObject>
#include <QThread>

std::shared_ptr<CWindowGate> CWindowGate::Create(QObject* window)
{
    return std::shared_ptr<CWindowGate>(new CWindowGate(window));
}

bool CWindowGate::OnWindowThread() const
{
    return m_window && QThread::currentThread() == m_window->thread();
}

bool CWindowGate::Call(const std::function<void()>& fn)
{
    return CallAndWait([&fn](std::function<void()> done) {
        fn();
        done();
    });
}

bool CWindowGate::CallAndWait(const std::function<void(std::function<void()> done)>& fn)
{
    auto pending = std::make_shared<Pending>();
    auto self = shared_from_this();
    auto done = [self, pending] {
        {
            std::lock_guard lock(self->m_mutex);
            pending->done = true;
        }
        self->m_cond.notify_all();
    };

    if (OnWindowThread()) {
        if (IsClosed())
            return false;
        fn(done);
        std::lock_guard lock(m_mutex);
        return pending->done;
    }

    {
        std::lock_guard lock(m_mutex);
        if (m_closed || !m_window)
            return false;
    }
    // The posted call owns copies of everything it touches. Close() runs on the
    // window thread too, so a call that finds the gate open runs to its end
    // before Close() can release the caller: `fn` never outlives its caller's frame.
    const bool posted = QMetaObject::invokeMethod(
        m_window.data(),
        [self, pending, fn, done] {
            if (self->IsClosed())
                return;
            fn(done);
        },
        Qt::QueuedConnection);
    if (!posted)
        return false;

    std::unique_lock lock(m_mutex);
    m_cond.wait(lock, [&] { return pending->done || m_closed; });
    return pending->done;
}

void CWindowGate::Close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_cond.notify_all();
}

bool CWindowGate::IsClosed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}
