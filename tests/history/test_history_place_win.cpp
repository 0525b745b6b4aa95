// SPDX-License-Identifier: MIT
// Where the history lives on Windows, and a place where it cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HistoryFixture.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tail of every default path; the cases below with no exact expectation check only this tail and a
// drive prefix.
constexpr char SUFFIX[] = "\\q7-upgrade\\history.sqlite3";

TEST_F(HistoryPlace, DefaultPathFollowsLocalAppDataElseTheKnownFolder)
{
    struct Case {
        const char* localAppData;  // nullptr: unset
        const char* want;          // nullptr: the account's own folder
    } cases[] = {
        {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\q7-upgrade\\history.sqlite3"},
        {"C:\\Users\\u\\AppData\\Local\\\\", "C:\\Users\\u\\AppData\\Local\\q7-upgrade\\history.sqlite3"},
        {"D:/state/", "D:/state\\q7-upgrade\\history.sqlite3"},
        {"\\\\server\\share\\u", "\\\\server\\share\\u\\q7-upgrade\\history.sqlite3"},
        {"C:\\", "C:\\q7-upgrade\\history.sqlite3"},
        {"C:\\Users\\\xc3\xa9l\xc3\xa8ve", "C:\\Users\\\xc3\xa9l\xc3\xa8ve\\q7-upgrade\\history.sqlite3"},
        {nullptr, nullptr},
        {"relative\\state", nullptr},
        {"C:relative", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.localAppData ? c.localAppData : "(unset)");
        localAppData.Set(c.localAppData);
        const std::string path = DefaultHistoryPath();
        if (c.want) {
            EXPECT_EQ(path, c.want);
        } else {
            // Wine's and Windows' own folder: absolute, with a drive.
            EXPECT_THAT(path, EndsWith(SUFFIX));
            // Stops the case before substr: on a shorter path the comparison below would check
            // fewer than two characters, or throw on an empty one.
            ASSERT_GE(path.size(), 3u);
            EXPECT_EQ(path.substr(1, 2), ":\\") << path;
        }
    }
}

TEST_F(HistoryPlace, MissingDirectoriesAreCreatedUnderANonAsciiName)
{
    const std::filesystem::path base = dir / std::filesystem::path(u8"\u00e9l\u00e8ve \u4e2d") / "AppData";
    localAppData.Set(Utf8(base).c_str());
    const std::string path = DefaultHistoryPath();
    // The returned path is base's UTF-8 text with SUFFIX joined directly, so the non-ASCII name
    // passes through unchanged.
    ASSERT_EQ(path, Utf8(base) + SUFFIX);

    CHistory h(path);
    std::string error;
    ASSERT_TRUE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error)) << error;
    // Checked through filesystem::path, so the UTF-8 string and the native name reach the same
    // file.
    EXPECT_TRUE(std::filesystem::is_regular_file(base / "q7-upgrade" / "history.sqlite3"));
    const auto runs = h.Query(std::nullopt, error);
    ASSERT_TRUE(runs.has_value()) << error;
    EXPECT_EQ(runs->size(), 1u);
}

TEST_F(UnwritableHistory, AppendAndQueryFailWithAReason)
{
    CHistory h(path);
    std::string error;
    EXPECT_FALSE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error));
    EXPECT_THAT(error, StartsWith("cannot create directory " + Utf8(blocker / "state") + ": "));
    EXPECT_THAT(error, Not(HasSubstr("Windows error"))) << "the system's own words";
    // Cleared so the check below sees only what Query reports.
    error.clear();
    EXPECT_FALSE(h.Query(std::nullopt, error).has_value());
    EXPECT_FALSE(error.empty());
}

}  // namespace
