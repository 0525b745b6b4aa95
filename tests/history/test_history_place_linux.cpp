// SPDX-License-Identifier: MIT
// Where the history lives on Linux, and a place where it cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "HistoryFixture.h"

namespace {

using ::testing::HasSubstr;

TEST_F(HistoryPlace, DefaultPathFollowsXdgStateHomeElseHome)
{
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        const char* want;
    } cases[] = {
        {"/var/tmp/state", "/home/u", "/var/tmp/state/q7-upgrade/history.sqlite3"},
        {"/var/tmp/state//", "/home/u", "/var/tmp/state/q7-upgrade/history.sqlite3"},
        {nullptr, "/home/u", "/home/u/.local/state/q7-upgrade/history.sqlite3"},
        {"", "/home/u/", "/home/u/.local/state/q7-upgrade/history.sqlite3"},
        {"relative/state", "/home/u", "/home/u/.local/state/q7-upgrade/history.sqlite3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        xdg.Set(c.xdg);
        home.Set(c.home);
        EXPECT_EQ(DefaultHistoryPath(), c.want);
    }
}

TEST_F(HistoryPlace, MissingDirectoriesAreCreatedPrivate)
{
    xdg.Set(nullptr);
    home.Set(dir.c_str());
    CHistory h(DefaultHistoryPath());
    std::string error;
    ASSERT_TRUE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error)) << error;

    EXPECT_TRUE(std::filesystem::is_regular_file(dir / ".local/state/q7-upgrade/history.sqlite3"));
    for (const char* sub : {".local", ".local/state", ".local/state/q7-upgrade"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir / sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
    }
}

TEST_F(UnwritableHistory, AppendAndQueryFailWithAReason)
{
    CHistory h(path);
    std::string error;
    EXPECT_FALSE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error));
    EXPECT_THAT(error, HasSubstr((blocker / "state").string()));
    EXPECT_THAT(error, HasSubstr(std::strerror(ENOTDIR)));
    error.clear();
    EXPECT_FALSE(h.Query(std::nullopt, error).has_value());
    EXPECT_FALSE(error.empty());
}

}  // namespace
