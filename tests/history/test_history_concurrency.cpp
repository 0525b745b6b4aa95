// SPDX-License-Identifier: MIT
// Several processes appending to one database at the same moment, as when the
// window and command-line upgrades finish together: every run is stored once,
// also while they race to create the database or to bring an old one up to date.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "HistoryFixture.h"
#include "VersionOneFile.h"

namespace {

constexpr int kWriters = 8;
constexpr int kRunsEach = 40;

enum class Before {
    Nothing,     // the writers also race to create the database
    Current,     // a database of this release
    VersionOne,  // the writers also race to upgrade it
};

struct ConcurrencyCase {
    const char* name;
    Before before;
};

void PrintTo(const ConcurrencyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConcurrentWriters : public HistoryTest, public ::testing::WithParamInterface<ConcurrencyCase> {};

// Child side: wait for the start signal, append, and report through the exit status.
[[noreturn]] void Writer(const std::string& path, int startFd, int writer)
{
    char go;
    if (read(startFd, &go, 1) < 0)
        _exit(3);
    int status = 0;
    {
        CHistory h(path);
        for (int i = 0; i < kRunsEach; ++i) {
            RunRecord r = SampleRun("2026-12-16T03:14:15.123Z", "w" + std::to_string(writer) + "-" + std::to_string(i));
            r.frontEnd = writer % 2 ? "cli" : "window";
            std::string error;
            if (!h.Append(r, error)) {
                std::fprintf(stderr, "writer %d, run %d: %s\n", writer, i, error.c_str());
                status = 1;
                break;
            }
        }
    }
    _exit(status);
}

TEST_P(ConcurrentWriters, LoseNoRunAndStoreNoneTwice)
{
    const std::string path = (dir / "state" / "q7-upgrade" / "history.sqlite3").string();
    if (GetParam().before == Before::Current) {
        CHistory h(path);
        std::string error;
        ASSERT_TRUE(h.Query(std::nullopt, error).has_value()) << error;
    } else if (GetParam().before == Before::VersionOne) {
        std::filesystem::create_directories(dir / "state" / "q7-upgrade");
        ASSERT_NO_FATAL_FAILURE(WriteVersionOneFile(path, {}));
    }

    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid < 0)
            break;
        if (pid == 0) {
            close(start[1]);
            Writer(path, start[0], w);
        }
        children.push_back(pid);
    }
    // Closing the pipe wakes every writer at once (and frees those started
    // before a failed fork).
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    ASSERT_EQ(children.size(), size_t(kWriters)) << "fork failed";

    CHistory h(path);
    std::string error;
    const auto runs = h.Query(std::nullopt, error);
    ASSERT_TRUE(runs.has_value()) << error;
    std::map<std::string, int> seen;
    for (const RunRecord& r : *runs)
        ++seen[r.serial];
    EXPECT_EQ(runs->size(), size_t(kWriters * kRunsEach));
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kRunsEach; ++i) {
            const std::string serial = "w" + std::to_string(w) + "-" + std::to_string(i);
            EXPECT_EQ(seen[serial], 1) << serial;
        }
}

INSTANTIATE_TEST_SUITE_P(History, ConcurrentWriters,
                         ::testing::Values(ConcurrencyCase{"NewDatabase", Before::Nothing},
                                           ConcurrencyCase{"ExistingDatabase", Before::Current},
                                           ConcurrencyCase{"VersionOneDatabase", Before::VersionOne}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
