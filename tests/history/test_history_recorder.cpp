// SPDX-License-Identifier: MIT
// Where the history lives, and what happens when it cannot be written: the
// store reports an error, the front ends' recorder warns once and goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "HistoryFixture.h"

namespace {

using ::testing::HasSubstr;

class HistoryPlace : public HistoryTest {
protected:
    CEnvGuard xdg{"XDG_STATE_HOME"};
    CEnvGuard home{"HOME"};
};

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

// A state directory below a regular file: mkdir fails with ENOTDIR, even for root.
class UnwritableHistory : public HistoryPlace {
protected:
    void SetUp() override
    {
        HistoryPlace::SetUp();
        blocker = dir / "not-a-directory";
        std::ofstream(blocker) << "x";
        xdg.Set((blocker / "state").c_str());
        path = DefaultHistoryPath();
    }
    std::filesystem::path blocker;
    std::string path;
};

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

TEST_F(UnwritableHistory, RecorderWarnsOnceOnOneLineThenCarriesOn)
{
    std::string storeError;
    {
        CHistory h(path);
        ASSERT_FALSE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), storeError));
    }

    std::ostringstream warnings;
    CHistoryRecorder recorder(path, warnings);
    for (int i = 0; i < 3; ++i) {
        bool stored = true;
        EXPECT_NO_THROW(stored = recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")));
        EXPECT_FALSE(stored);
    }
    const std::string text = warnings.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one line: " << text;
    EXPECT_THAT(text, HasSubstr(path));
    EXPECT_THAT(text, HasSubstr(storeError));

    // Once the place is usable again the runs are stored, still without a word.
    std::filesystem::remove(blocker);
    EXPECT_TRUE(recorder.Record(SampleRun("2026-12-16T03:14:16.000Z", "after")));
    EXPECT_EQ(warnings.str(), text);
    CHistory h(path);
    std::string error;
    const auto runs = h.Query(std::nullopt, error);
    ASSERT_TRUE(runs.has_value()) << error;
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].serial, "after");
}

// A warning stream that throws, as a closed or broken one set to throw would.
class CThrowingBuf : public std::streambuf {
protected:
    int overflow(int) override { throw std::runtime_error("stream gone"); }
};

TEST_F(UnwritableHistory, RecorderNeverThrowsEvenWhenTheWarningCannotBeWritten)
{
    CThrowingBuf buf;
    std::ostream broken(&buf);
    broken.exceptions(std::ios::badbit);
    CHistoryRecorder recorder(path, broken);
    bool stored = true;
    EXPECT_NO_THROW(stored = recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")));
    EXPECT_FALSE(stored);
    EXPECT_NO_THROW(stored = recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")));
    EXPECT_FALSE(stored);
}

TEST_F(HistoryPlace, RecorderStoresSilentlyWhenAllIsWell)
{
    std::ostringstream warnings;
    CHistoryRecorder recorder(dbPath, warnings);
    EXPECT_TRUE(recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")));
    EXPECT_TRUE(warnings.str().empty());
    CHistory h(dbPath);
    std::string error;
    const auto runs = h.Query(std::nullopt, error);
    ASSERT_TRUE(runs.has_value()) << error;
    EXPECT_EQ(runs->size(), 1u);
}

TEST_F(HistoryPlace, NoHomeAtAllIsAnErrorNotACrash)
{
    std::ostringstream warnings;
    CHistoryRecorder recorder("", warnings);
    EXPECT_FALSE(recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")));
    EXPECT_THAT(warnings.str(), HasSubstr("HOME"));
}

}  // namespace
