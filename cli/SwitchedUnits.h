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

    // Each run's end at `place`: a switch starts the wait, any other run there ends it.
    void Ended(const RunResult& result, const std::string& node)
    {
        const std::string place = PlaceOf(result, node);
        std::erase(m_waiting, place);
        if (result.outcome == Outcome::Switched)
            m_waiting.push_back(place);
    }

    // The places still waiting for their dongle, in the order they switched.
    const std::vector<std::string>& Waiting() const { return m_waiting; }

private:
    std::vector<std::string> m_waiting;
};
