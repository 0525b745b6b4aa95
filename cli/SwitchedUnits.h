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
        std::erase_if(m_waiting, [&](const Switch& s) { return s.place == place; });
        if (result.outcome == Outcome::Switched)
            m_waiting.push_back({place, runId});
    }

    // The places still waiting for their dongle, in the order they switched.
    std::vector<std::string> Waiting() const
    {
        std::vector<std::string> places;
        for (const Switch& s : m_waiting)
            places.push_back(s.place);
        return places;
    }
    // The run that switched the gamepad at `place` to download mode; empty when none waits there.
    std::string SwitchedBy(const std::string& place) const
    {
        const auto at =
            std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Switch& s) { return s.place == place; });
        return at == m_waiting.end() ? std::string() : at->runId;
    }

private:
    struct Switch {
        std::string place;
        std::string runId;
    };
    std::vector<Switch> m_waiting;
};
