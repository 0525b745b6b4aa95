// SPDX-License-Identifier: MIT
// A reporter for in-process runs that keeps only their results.
#pragma once

#include <vector>

#include "cli/Reporter.h"

class CKeepResult : public IRunReporter {
public:
    void OnEvent(const RunEvent& e) override
    {
        if (const auto* r = e.As<ResultEvent>())
            results.push_back(r->result);
    }
    std::vector<RunResult> results;
};
