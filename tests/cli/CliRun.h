// SPDX-License-Identifier: MIT
// The command line as scripts run it: the real binary on simulated dongles,
// on virtual time unless a test says otherwise, with a history of its own
// (XDG_STATE_HOME on Linux, LOCALAPPDATA on Windows: each reads its own).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/EventJson.h"
#include "cli/Reporter.h"
#include "common/Subprocess.h"
#include "history/History.h"

struct CliRun {
    SubprocessResult process;
    std::vector<RunEvent> events;
    std::optional<RunResult> result;
    size_t unparsed = 0;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override { m_state = MakeTempDir("q7-cli-state"); }

    // On virtual time unless `options` says otherwise for Q7_SIMULATED_TIME.
    CliRun Run(const std::vector<std::string>& args, SubprocessOptions options = {})
    {
        options.env.emplace("XDG_STATE_HOME", m_state);
        options.env.emplace("LOCALAPPDATA", m_state);
        options.env.emplace("Q7_SIMULATED_TIME", "virtual");
        options.env.emplace("Q7_TRACE", std::nullopt);
        options.env.emplace("Q7_OPERATOR", std::nullopt);
        CliRun run;
        run.process = RunProgram(Q7_UPGRADE_CLI_BINARY, args, options);
        std::istringstream lines(run.process.out);
        for (std::string line; std::getline(lines, line);) {
            if (auto e = ParseJsonLine(line)) {
                if (const auto* r = e->As<ResultEvent>())
                    run.result = r->result;
                run.events.push_back(std::move(*e));
            } else {
                ++run.unparsed;
            }
        }
        return run;
    }

    std::vector<RunRecord> History()
    {
        std::string error;
        auto runs = CHistory(m_state + "/q7-upgrade/history.sqlite3").Query(std::nullopt, error);
        EXPECT_TRUE(runs.has_value()) << error;
        return runs.value_or(std::vector<RunRecord>{});
    }

    std::string m_state;
};
