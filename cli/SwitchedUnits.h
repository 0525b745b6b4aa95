// SPDX-License-Identifier: MIT
// The gamepads a station sent to download mode, until the dongle each
// becomes has had its run on the same port. One still waiting when the
// session ends is left without its firmware: it needs attention.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "cli/Reporter.h"

class CSwitchedUnits {
public:
    // Where a unit is: its USB port, or its node where the port is not known.
    static std::string PlaceOf(const RunResult& result, const std::string& node)
    {
        return result.port.empty() ? node : result.port;
    }

    // Each run's end at `place`: a switch (the run `runId`) starts the wait, any other run there ends it.
    void Ended(const RunResult& result, const std::string& node, const std::string& runId = {})
    {
        const std::string place = PlaceOf(result, node);
        const auto at = std::find(m_waiting.begin(), m_waiting.end(), place);
        if (at != m_waiting.end()) {
            m_runIds.erase(m_runIds.begin() + (at - m_waiting.begin()));
            m_waiting.erase(at);
        }
        if (result.outcome == Outcome::Switched) {
            m_waiting.push_back(place);
            m_runIds.push_back(runId);
        }
    }

    // The places still waiting for their dongle, in the order they switched.
    const std::vector<std::string>& Waiting() const { return m_waiting; }
    // The run that switched the gamepad at `place` to download mode; empty when none waits there.
    std::string SwitchedBy(const std::string& place) const
    {
        const auto at = std::find(m_waiting.begin(), m_waiting.end(), place);
        return at == m_waiting.end() ? std::string() : m_runIds[size_t(at - m_waiting.begin())];
    }

private:
    std::vector<std::string> m_waiting;
    std::vector<std::string> m_runIds;  // beside m_waiting
};
