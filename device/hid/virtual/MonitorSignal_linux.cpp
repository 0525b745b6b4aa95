// SPDX-License-Identifier: MIT
// An eventfd: readable from the first Raise() until Clear().
#include "device/hid/virtual/MonitorSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

// The eventfd counter starts at 0 and does not block, so Clear on an unraised signal returns at
// once instead of waiting.
CMonitorSignal::CMonitorSignal() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CMonitorSignal::~CMonitorSignal()
{
    if (m_fd >= 0)
        close(m_fd);
}

int CMonitorSignal::Fd() const
{
    return m_fd;
}

void CMonitorSignal::Raise()
{
    // Each Raise adds 1 to the counter.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof one);
}

void CMonitorSignal::Clear()
{
    uint64_t drained;
    // A single read returns the whole count and resets it to zero.
    [[maybe_unused]] ssize_t n = read(m_fd, &drained, sizeof drained);
}
