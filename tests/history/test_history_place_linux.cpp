// SPDX-License-Identifier: MIT
// Where the history lives on Linux, and a place where it cannot be made.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "HistoryFixture.h"
#include "history/Timestamps.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

// --until with a date alone means to the end of that day, so that
// `--since D --until D` is the whole day D; a time given is taken as it is.
TEST(HistoryLocalTime, UntilADateMeansTheEndOfThatDay)
{
    CEnvGuard tz("TZ");
    struct Case {
        const char* zone;
        const char* typed;
        const char* utc;  // nullptr: refused
    } cases[] = {
        {"UTC0", "2026-12-16", "2026-12-17T00:00:00.000Z"},
        {"XST-1", "2026-12-16", "2026-12-16T23:00:00.000Z"},
        {"XST-1", "2026-12-31", "2026-12-31T23:00:00.000Z"},
        {"XST-1", "2026-12-16 14:00", "2026-12-16T13:00:00.000Z"},
        {"XST-1", "2026-12-16T14:00:00Z", "2026-12-16T14:00:00.000Z"},
        // The day the clocks go back is 25 hours long.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-10-25", "2026-10-25T23:00:00.000Z"},
        {"XST-1", "2026-02-30", nullptr},
        {"XST-1", "soon", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.typed);
        tz.Set(c.zone);
        tzset();
        const auto t = history::ParseUserTimeEnd(c.typed);
        ASSERT_EQ(t.has_value(), c.utc != nullptr);
        if (t) {
            EXPECT_EQ(WallClockIso(*t), c.utc);
        }
    }

    // The store: a day's runs, from its first millisecond to its last.
    tz.Set("XST-1");
    tzset();
    const std::filesystem::path dir = NewTempDir("q7-history-day");
    CHistory h(Utf8(dir / "history.sqlite3"));
    std::string error;
    for (const char* start : {"2026-12-15T22:59:59.999Z", "2026-12-15T23:00:00.000Z", "2026-12-16T22:59:59.999Z",
                              "2026-12-16T23:00:00.000Z"})
        ASSERT_TRUE(h.Append(SampleRun(start), error)) << error;
    HistoryFilter day;
    day.since = "2026-12-16";
    day.until = "2026-12-16";
    const auto runs = h.Query(day, error);
    tz.Set(nullptr);
    tzset();
    ASSERT_TRUE(runs.has_value()) << error;
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].startUtc, "2026-12-15T23:00:00.000Z");
    EXPECT_EQ((*runs)[1].startUtc, "2026-12-16T22:59:59.999Z");
    std::filesystem::remove_all(dir);
}

// Times people type are in the computer's zone unless they name one, and the
// table shows stored UTC in local time with the offset of that moment.
TEST(HistoryLocalTime, TypedTimesAndShownTimesFollowTheZone)
{
    CEnvGuard tz("TZ");
    struct Case {
        const char* zone;
        const char* typed;
        const char* utc;  // what it means; nullptr: refused
    } cases[] = {
        {"XST-1", "2026-12-16", "2026-12-15T23:00:00.000Z"},
        {"XST-1", "2026-12-16 14:00", "2026-12-16T13:00:00.000Z"},
        {"XST-1", "2026-12-16T14:00", "2026-12-16T13:00:00.000Z"},
        {"XST-1", "2026-12-16T14:00:00", "2026-12-16T13:00:00.000Z"},
        {"XST-1", "2026-12-16 14:00:05.5", "2026-12-16T13:00:05.500Z"},
        {"XST-1", "2026-12-16T14:00:00Z", "2026-12-16T14:00:00.000Z"},
        {"XST-1", "2026-12-16 14:00+01:00", "2026-12-16T13:00:00.000Z"},
        {"XST-1", "2026-12-16T14:00:00-05:30", "2026-12-16T19:30:00.000Z"},
        {"XST+5:30", "2026-12-16 14:00", "2026-12-16T19:30:00.000Z"},
        // Summer time, by the zone's own rules.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01 14:00", "2026-07-01T12:00:00.000Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-01 14:00", "2026-12-01T13:00:00.000Z"},
        {"XST-1", "2026-12-16T14", nullptr},
        {"XST-1", "2026-12-16 14:00:", nullptr},
        {"XST-1", "2026-12-16 14:00 Z", nullptr},
        {"XST-1", "14:00", nullptr},
        {"XST-1", "2026-12-16+01:00", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.typed);
        tz.Set(c.zone);
        tzset();
        const auto t = history::ParseUserTime(c.typed);
        ASSERT_EQ(t.has_value(), c.utc != nullptr);
        if (t) {
            EXPECT_EQ(WallClockIso(*t), c.utc);
        }
    }

    struct Shown {
        const char* zone;
        const char* utc;
        const char* local;
    } shown[] = {
        {"UTC0", "2026-12-16T14:15:16.123Z", "2026-12-16T14:15:16.123+00:00"},
        {"XST-1", "2026-12-16T23:15:16.123Z", "2026-12-17T00:15:16.123+01:00"},
        {"XST+5:30", "2026-12-16T04:15:16.007Z", "2026-12-15T22:45:16.007-05:30"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01T12:00:00.000Z", "2026-07-01T14:00:00.000+02:00"},
        {"XST-1", "not a time", "not a time"},
    };
    for (const Shown& c : shown) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
        tz.Set(c.zone);
        tzset();
        EXPECT_EQ(history::LocalIso(c.utc), c.local);
    }
    tz.Set(nullptr);
    tzset();
}

// The immutable flag, put back whatever the test does.
class CImmutable {
public:
    explicit CImmutable(const std::filesystem::path& dir) : m_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {}
    ~CImmutable()
    {
        Set(false);
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Set(bool on)
    {
        int flags = 0;
        if (m_fd < 0 || ioctl(m_fd, FS_IOC_GETFLAGS, &flags) != 0)
            return false;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        return ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
    }

private:
    int m_fd;
};

// A directory where nothing can be made: the warning gives the system's own
// reason, not that of a later call (it once said "No such file or directory").
// A database that was used before has its spool there already, which still takes the run.
TEST_F(HistoryTest, AnUnwritableDirectoryIsReportedWithItsRealReason)
{
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "the database exists" : "a new database");
        const auto place = dir / (existing ? "old" : "new");
        std::filesystem::create_directories(place);
        const std::string path = Utf8(place / "history.sqlite3");
        if (existing) {
            CHistory h(path);
            std::string error;
            ASSERT_TRUE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error)) << error;
        }
        CImmutable immutable(place);
        int reason = EPERM;
        if (!immutable.Set(true)) {
            // Without the right to set the flag (or a file system that has it): no
            // write permission, which binds everybody but root.
            if (geteuid() == 0)
                GTEST_SKIP() << "cannot make a directory immutable here";
            ASSERT_EQ(chmod(place.c_str(), 0500), 0);
            reason = EACCES;
        }
        std::ostringstream warnings;
        {
            CHistoryRecorder recorder(path, warnings);
            EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T03:14:16.000Z", "kept")),
                      existing ? RecordStatus::Spooled : RecordStatus::Lost);
        }
        immutable.Set(false);
        chmod(place.c_str(), 0700);
        const std::string text = warnings.str();
        EXPECT_THAT(text, HasSubstr(path));
        EXPECT_THAT(text, HasSubstr(std::string("(") + std::strerror(reason) + ")"));
        EXPECT_THAT(text, Not(HasSubstr(std::strerror(ENOENT))));
        EXPECT_THAT(text, HasSubstr(existing ? "kept in" : "lost"));
        if (existing) {
            CHistory h(path);
            std::string error;
            const auto runs = h.Query(std::nullopt, error);
            ASSERT_TRUE(runs.has_value()) << error;
            ASSERT_EQ(runs->size(), 2u) << "merged once the directory is writable again";
            EXPECT_EQ(runs->back().serial, "kept");
        }
    }
}

// Links planted at the history's files or folder are never followed, as root
// least of all: nothing outside the history's own files changes, the store
// refuses with the path and the reason, and the record still goes somewhere safe.
TEST_F(HistoryTest, NoLinkAtTheHistorysFilesOrFolderIsFollowed)
{
    struct Case {
        const char* name;
        const char* linked;  // the suffix of the database's path that is a link; "/" the folder
        bool dangling;       // to a name that does not exist yet
        bool spoolRefused;   // the spool cannot take the record either
    };
    const Case cases[] = {
        {"database", "", false, false},
        {"dangling database", "", true, false},
        {"-wal", "-wal", false, false},
        {"-shm", "-shm", false, false},
        {"-journal", "-journal", false, false},
        {"spool", "-spool.jsonl", false, true},
        {"dangling spool", "-spool.jsonl", true, true},
        {"folder", "/", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto place = dir / c.name;
        const auto outside = dir / (std::string(c.name) + "-outside");
        std::filesystem::create_directories(outside);
        const auto victim = outside / "victim";
        if (!c.dangling)
            std::ofstream(victim) << "root:x:0:0\n";
        std::string path;
        if (std::string(c.linked) == "/") {
            std::filesystem::create_directory_symlink(outside, place);
            path = Utf8(place / "history.sqlite3");
        } else {
            std::filesystem::create_directories(place);
            path = Utf8(place / "history.sqlite3");
            std::filesystem::create_symlink(victim, path + c.linked);
        }
        CHistory h(path);
        std::string error;
        EXPECT_FALSE(h.Append(SampleRun("2026-12-16T03:14:15.123Z"), error));
        EXPECT_THAT(error, HasSubstr("link")) << error;
        EXPECT_THAT(error, HasSubstr(Utf8(place))) << error;
        std::string spoolError;
        EXPECT_EQ(h.Spool(SampleRun("2026-12-16T03:14:15.123Z"), spoolError), !c.spoolRefused) << spoolError;
        if (c.spoolRefused) {
            EXPECT_THAT(spoolError, HasSubstr("link"));
        }

        // Nothing outside changed: the victim as it was, nothing new beside it.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(outside))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, c.dangling ? std::vector<std::string>{} : std::vector<std::string>{"victim"});
        if (!c.dangling) {
            std::ifstream in(victim);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root:x:0:0\n");
        }
    }
}

}  // namespace
