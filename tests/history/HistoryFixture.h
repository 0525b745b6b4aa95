// SPDX-License-Identifier: MIT
// A private directory per test, environment variables put back afterwards,
// and a run record with every field set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "history/History.h"

class CEnvGuard {
public:
    explicit CEnvGuard(const char* name) : m_name(name)
    {
        if (const char* v = std::getenv(name))
            m_saved = v;
    }
    ~CEnvGuard()
    {
        if (m_saved)
            setenv(m_name, m_saved->c_str(), 1);
        else
            unsetenv(m_name);
    }
    void Set(const char* value)
    {
        if (value)
            setenv(m_name, value, 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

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

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "q7-history-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        dbPath = (dir / "history.sqlite3").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    std::string dbPath;
};
