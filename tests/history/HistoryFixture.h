// SPDX-License-Identifier: MIT
// A private directory per test, environment variables put back afterwards
// (common/TestEnv.h), and a run record with every field set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "common/TestEnv.h"
#include "history/History.h"

inline RunRecord SampleRun(std::string start, std::string serial = "SN-0001")
{
    RunRecord r;
    r.startUtc = std::move(start);
    r.endUtc = "2026-12-16T03:14:20.456Z";
    r.node = "/dev/hidraw3";
    r.serial = std::move(serial);
    r.variant = "1D79:05C1";
    r.versionBefore = "0001.0208";
    r.versionAfter = "0001.0209";
    r.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r.result = "PASS";
    r.failedStep = "";
    r.durationMs = 5333;
    r.frontEnd = "window";
    r.kind = RunKind::Upgrade;
    r.cause = "";
    r.exitCode = 0;
    return r;
}

// The runs without their ids, for comparing with what was stored, after
// checking that every run has its own id, as the factory's server needs.
inline std::vector<RunRecord> WithoutRunIds(std::vector<RunRecord> runs)
{
    std::set<std::string> ids;
    for (RunRecord& r : runs) {
        EXPECT_FALSE(r.runId.empty()) << r.startUtc;
        EXPECT_TRUE(ids.insert(r.runId).second) << "twice: " << r.runId;
        r.runId.clear();
    }
    return runs;
}

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = NewTempDir("q7-history");
        dbPath = Utf8(dir / "history.sqlite3");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    std::string dbPath;
};

// The default place follows these variables; each test gets them back as they were.
class HistoryPlace : public HistoryTest {
protected:
    CEnvGuard xdg{"XDG_STATE_HOME"};
    CEnvGuard home{"HOME"};
    CEnvGuard localAppData{"LOCALAPPDATA"};
};

// A state directory below a regular file: no directory can be made there, on
// any system and for any user.
class UnwritableHistory : public HistoryPlace {
protected:
    void SetUp() override
    {
        HistoryPlace::SetUp();
        blocker = dir / "not-a-directory";
        std::ofstream(blocker) << "x";
        path = Utf8(blocker / "state" / "q7-upgrade" / "history.sqlite3");
    }
    std::filesystem::path blocker;
    std::string path;
};
