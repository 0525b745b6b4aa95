// SPDX-License-Identifier: MIT
// What tells an event loop that a virtual bus monitor has notifications: a
// descriptor that is readable while any are pending, where the platform has
// one to offer. One file per platform.
#pragma once

class CMonitorSignal {
public:
    CMonitorSignal();
    ~CMonitorSignal();
    CMonitorSignal(const CMonitorSignal&) = delete;
    CMonitorSignal& operator=(const CMonitorSignal&) = delete;

    // The descriptor to watch; -1 where there is none (the caller then polls
    // TakeNotifications(), as it does for the platform's own monitor).
    int Fd() const;
    // Makes the descriptor readable.
    void Raise();
    // Makes it unreadable again, before the pending notifications are taken.
    void Clear();

private:
    int m_fd = -1;
};
