// SPDX-License-Identifier: MIT
// Windows has no descriptor an event loop could watch: the monitor is polled,
// like the SetupAPI one, so there is nothing to raise or clear.
#include "device/hid/virtual/MonitorSignal.h"

CMonitorSignal::CMonitorSignal() = default;
CMonitorSignal::~CMonitorSignal() = default;

int CMonitorSignal::Fd() const
{
    return m_fd;
}

void CMonitorSignal::Raise() {}
void CMonitorSignal::Clear() {}
