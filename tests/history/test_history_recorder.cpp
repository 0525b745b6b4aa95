// SPDX-License-Identifier: MIT
// What happens when the history cannot be written: the front ends' recorder
// warns once and goes on, and a run it could not store in time waits in the
// spool until a later write. Where it lives by default: test_history_place_*.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "HistoryFixture.h"
#include "history/HistoryPlace.h"

namespace {

using ::testing::HasSubstr;

// Another program's write lock on the database, held until Release() or, so
// that a test that goes wrong still ends, for at most a minute.
class CHeldLock {
public:
    explicit CHeldLock(const std::string& path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        char* error = nullptr;
        m_held =
            sqlite3_exec(m_db, "BEGIN EXCLUSIVE; DELETE FROM runs WHERE 0;", nullptr, nullptr, &error) == SQLITE_OK;
        EXPECT_TRUE(m_held) << (error ? error : "");
        sqlite3_free(error);
        m_watchdog = std::thread([this] {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return !m_held; });
            ReleaseLocked();
        });
    }
    ~CHeldLock()
    {
        Release();
        m_watchdog.join();
        sqlite3_close(m_db);
    }
    // True when it was still held, so that whatever happened before did not wait for it.
    bool Release()
    {
        std::lock_guard lock(m_mutex);
        const bool was = m_held;
        ReleaseLocked();
        m_changed.notify_all();
        return was;
    }

private:
    void ReleaseLocked()
    {
        if (m_held)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        m_held = false;
    }
    sqlite3* m_db = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    std::thread m_watchdog;
};

std::vector<RunRecord> Stored(const std::string& path)
{
    CHistory h(path);
    std::string error;
    auto runs = h.Query(std::nullopt, error);
    EXPECT_TRUE(runs.has_value()) << error;
    return runs.value_or(std::vector<RunRecord>{});
}

std::string FileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A database that exists, with one run in it.
class LockedHistory : public HistoryTest {
protected:
    void SetUp() override
    {
        HistoryTest::SetUp();
        CHistory h(dbPath);
        std::string error;
        ASSERT_TRUE(h.Append(SampleRun("2026-12-16T01:00:00.000Z", "before"), error)) << error;
        spool = dir / "history.sqlite3-spool.jsonl";
    }
    std::filesystem::path spool;
};

TEST_F(LockedHistory, ARecordIsSpooledWhileTheLockIsHeldAndMergedByTheNextWrite)
{
    std::ostringstream warnings;
    CHistoryRecorder recorder(dbPath, warnings);
    {
        CHeldLock lock(dbPath);
        EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T02:00:00.000Z", "spooled")), RecordStatus::Spooled);
        EXPECT_TRUE(lock.Release()) << "the record waited for the lock to go";
    }
    const std::string text = warnings.str();
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    EXPECT_THAT(text, HasSubstr(dbPath));
    EXPECT_THAT(text, HasSubstr("locked"));
    EXPECT_THAT(text, HasSubstr(Utf8(spool)));
    EXPECT_THAT(FileText(spool), HasSubstr("\"spooled\""));

    EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T03:00:00.000Z", "next")), RecordStatus::Stored);
    std::vector<std::string> serials;
    for (const RunRecord& r : Stored(dbPath))
        serials.push_back(r.serial);
    EXPECT_EQ(serials, (std::vector<std::string>{"before", "spooled", "next"}));
    EXPECT_EQ(FileText(spool), "") << "emptied once the merge is in";
}

TEST_F(LockedHistory, CancelCutsAWriteThatWaitsForTheLock)
{
    // A store that would wait a minute; Cancel() must end the wait, not the lock.
    CHistory h(dbPath, std::chrono::seconds(60));
    CHeldLock lock(dbPath);
    auto write = std::async(std::launch::async, [&] {
        std::string error;
        const bool stored = h.Append(SampleRun("2026-12-16T02:00:00.000Z", "cut"), error);
        return std::make_pair(stored, error);
    });
    // Cancel once the write is waiting on the lock (SQLite's busy handler has run).
    while (h.LockWaits() == 0 && write.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::yield();
    ASSERT_GT(h.LockWaits(), 0u) << "the write never waited for the lock";
    h.Cancel();
    const auto [stored, error] = write.get();
    EXPECT_FALSE(stored);
    EXPECT_THAT(error, HasSubstr("stopped"));
    EXPECT_TRUE(lock.Release()) << "the write waited for the lock to go";
}

// Whether the front end cancels (a stop) or not (a plain end), the recorder's
// end never waits for the lock: what it could not store is in the spool.
TEST_F(LockedHistory, TheRecordersEndDoesNotWaitForTheLockAndSpoolsWhatIsLeft)
{
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
        const std::string name = cancel ? "cancelled" : "ended";
        std::ostringstream warnings;
        CHeldLock lock(dbPath);
        {
            CHistoryRecorder recorder(dbPath, warnings);
            for (int i = 0; i < 3; ++i)
                recorder.RecordLater(SampleRun("2026-12-16T02:00:00.000Z", name + std::to_string(i)));
            if (cancel) {
                recorder.Cancel();
                EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T02:00:00.000Z", name + "3")), RecordStatus::Spooled);
            }
        }
        EXPECT_TRUE(lock.Release()) << "the recorder waited for the lock to go";
        const std::string text = FileText(spool);
        for (int i = 0; i < (cancel ? 4 : 3); ++i)
            EXPECT_THAT(text, HasSubstr("\"" + name + std::to_string(i) + "\""));
    }
    EXPECT_EQ(Stored(dbPath).size(), 1u + 4 + 3) << "the next opening merges them";
}

TEST_F(LockedHistory, RecordLaterReturnsWhileTheLockIsHeldAndDrainWritesOnceItGoes)
{
    std::ostringstream warnings;
    CHistoryRecorder recorder(dbPath, warnings);
    CHeldLock lock(dbPath);
    recorder.RecordLater(SampleRun("2026-12-16T02:00:00.000Z", "queued"));
    EXPECT_TRUE(lock.Release()) << "RecordLater waited for the lock to go";
    EXPECT_TRUE(recorder.Drain(std::chrono::seconds(60)));
    // Stored, or spooled if the writer met the lock: the next query holds it either way.
    const auto runs = Stored(dbPath);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].serial, "queued");
}

TEST_F(LockedHistory, AQueryWhileTheLockIsHeldShowsTheSpooledRunsToo)
{
    // Short waits: the lock stays for the whole test.
    CHistory h(dbPath, std::chrono::milliseconds(300));
    std::string error;
    RunRecord spooled = SampleRun("2026-12-16T00:30:00.000Z", "spooled");
    spooled.result = "FAIL";
    ASSERT_TRUE(h.Spool(spooled, error)) << error;
    CHeldLock lock(dbPath);
    struct Case {
        const char* result;  // nullptr: every run
        std::vector<std::string> serials;
    } cases[] = {
        {nullptr, {"spooled", "before"}},
        {"fail", {"spooled"}},
        {"PASS", {"before"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result ? c.result : "every run");
        HistoryFilter filter;
        if (c.result)
            filter.result = c.result;
        const auto runs = h.Query(filter, error);
        ASSERT_TRUE(runs.has_value()) << error;
        std::vector<std::string> serials;
        for (const RunRecord& r : *runs)
            serials.push_back(r.serial);
        EXPECT_EQ(serials, c.serials);
    }
    EXPECT_TRUE(lock.Release()) << "the query waited for the lock to go";
    EXPECT_THAT(FileText(spool), HasSubstr("\"spooled\"")) << "still to be merged";
}

// A merge cut short after its commit, before the spool was emptied, leaves the
// lines behind: merged again, they are stored once.
TEST_F(LockedHistory, MergingTheSameSpoolTwiceStoresEachRunOnce)
{
    CHistory h(dbPath);
    std::string error;
    ASSERT_TRUE(h.Spool(SampleRun("2026-12-16T02:00:00.000Z", "s1"), error)) << error;
    ASSERT_TRUE(h.Spool(SampleRun("2026-12-16T02:30:00.000Z", "s2"), error)) << error;
    const std::string spooled = FileText(spool);
    ASSERT_TRUE(h.Append(SampleRun("2026-12-16T03:00:00.000Z", "a1"), error)) << error;
    EXPECT_EQ(FileText(spool), "");

    // As if the first merge had ended before emptying, and a line no program can read.
    std::ofstream(spool, std::ios::binary) << spooled << "{\"cut short\n";
    ASSERT_TRUE(h.Append(SampleRun("2026-12-16T04:00:00.000Z", "a2"), error)) << error;
    std::vector<std::string> serials;
    for (const RunRecord& r : Stored(dbPath))
        serials.push_back(r.serial);
    EXPECT_EQ(serials, (std::vector<std::string>{"before", "s1", "s2", "a1", "a2"}));
    EXPECT_EQ(FileText(spool), "") << "the unreadable line is not read again at every write";
    EXPECT_EQ(FileText(dir / "history.sqlite3-spool-quarantine.jsonl"), "{\"cut short\n") << "kept for a person to see";
}

// An append that failed halfway (a full disk) leaves a line without its end.
// The next record starts on a line of its own: it is kept and read back, and
// the torn line goes to the quarantine with a warning, once.
TEST_F(LockedHistory, ARecordAfterATornLineIsReadBackAndTheTornLineIsQuarantined)
{
    std::ofstream(spool, std::ios::binary) << R"({"run_id":"torn","start_utc":"2026-12-16T0)";
    std::ostringstream warnings;
    {
        CHistoryRecorder recorder(dbPath, warnings);
        CHeldLock lock(dbPath);
        EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T02:00:00.000Z", "after torn")), RecordStatus::Spooled);
        CHistory h(dbPath, std::chrono::milliseconds(100));
        std::string error;
        const auto shown = h.Query(std::nullopt, error);
        ASSERT_TRUE(shown.has_value()) << error;
        ASSERT_EQ(shown->size(), 2u) << "the spooled record is readable while the lock is held";
        EXPECT_EQ(shown->back().serial, "after torn");
        lock.Release();
        EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T03:00:00.000Z", "next")), RecordStatus::Stored);
        EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T04:00:00.000Z", "last")), RecordStatus::Stored);
    }
    std::vector<std::string> serials;
    for (const RunRecord& r : Stored(dbPath))
        serials.push_back(r.serial);
    EXPECT_EQ(serials, (std::vector<std::string>{"before", "after torn", "next", "last"}));
    EXPECT_EQ(FileText(spool), "");
    EXPECT_THAT(FileText(dir / "history.sqlite3-spool-quarantine.jsonl"), HasSubstr("\"torn\""));
    EXPECT_THAT(warnings.str(), HasSubstr("quarantine"));
    const std::string text = warnings.str();
    EXPECT_EQ(text.find("moved to"), text.rfind("moved to")) << "said once: " << text;
}

// A run's id is its one key: a record stored by a worker and again by its
// station, or stored and also spooled, is one run, whether the lock is held or not.
TEST_F(LockedHistory, ARunKeptTwiceUnderItsIdIsOneRun)
{
    CHistory h(dbPath, std::chrono::milliseconds(300));
    std::string error;
    RunRecord run = SampleRun("2026-12-16T02:00:00.000Z", "twice");
    run.runId = NewRunId();
    ASSERT_TRUE(h.Append(run, error)) << error;
    ASSERT_TRUE(h.Append(run, error)) << error;
    ASSERT_TRUE(h.Spool(run, error)) << error;
    ASSERT_TRUE(h.Spool(run, error)) << error;
    auto serials = [&] {
        std::vector<std::string> out;
        const auto runs = h.Query(std::nullopt, error);
        EXPECT_TRUE(runs.has_value()) << error;
        for (const RunRecord& r : runs.value_or(std::vector<RunRecord>{}))
            out.push_back(r.serial);
        return out;
    };
    {
        CHeldLock lock(dbPath);
        EXPECT_EQ(serials(), (std::vector<std::string>{"before", "twice"})) << "the spool's copies are shown once";
    }
    EXPECT_EQ(serials(), (std::vector<std::string>{"before", "twice"})) << "and merged once";
    EXPECT_EQ(FileText(spool), "");
    EXPECT_NE(NewRunId(), run.runId);
}

// A station writes a run's record before the run (kept should the worker and
// the station both be killed): the run's own record takes its place in any
// order the two reach the database and the spool, never the other way round.
TEST_F(LockedHistory, ARecordWrittenBeforeItsRunEndedGivesWayToTheRunsOwn)
{
    enum Step { AppendEarly, SpoolEarly, AppendOwn, SpoolOwn, Lock };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after Lock: the rest while another program holds the lock
        const char* shown;        // the run's result, while locked (if) and once merged
    } cases[] = {
        {"early, then own", {AppendEarly, AppendOwn}, "FAIL"},
        {"own, then early merged later", {AppendOwn, SpoolEarly}, "FAIL"},
        {"both spooled while locked", {Lock, SpoolEarly, SpoolOwn}, "FAIL"},
        {"early stored, own spooled while locked", {AppendEarly, Lock, SpoolOwn}, "FAIL"},
        {"own spooled, then early", {Lock, SpoolOwn, SpoolEarly}, "FAIL"},
        {"nobody lived to write the own", {SpoolEarly}, UNFINISHED_RESULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHistory h(dbPath, std::chrono::milliseconds(300));
        std::string error;
        RunRecord own = SampleRun("2026-12-16T02:00:00.000Z", c.name);
        own.runId = NewRunId();
        own.result = "FAIL";
        RunRecord early = own;
        early.result = UNFINISHED_RESULT;
        std::optional<CHeldLock> lock;
        for (Step step : c.steps) {
            const RunRecord& run = step == AppendEarly || step == SpoolEarly ? early : own;
            if (step == Lock)
                lock.emplace(dbPath);
            else if (step == AppendEarly || step == AppendOwn)
                ASSERT_TRUE(h.Append(run, error)) << error;
            else
                ASSERT_TRUE(h.Spool(run, error)) << error;
        }
        auto shown = [&] {
            std::vector<std::string> results;
            HistoryFilter mine;
            mine.serial = c.name;
            for (const RunRecord& r : h.Query(mine, error).value_or(std::vector<RunRecord>{}))
                results.push_back(r.result);
            return results;
        };
        if (lock) {
            EXPECT_EQ(shown(), std::vector<std::string>{c.shown}) << "while locked";
            lock.reset();
        }
        EXPECT_EQ(shown(), std::vector<std::string>{c.shown}) << "merged";
        EXPECT_EQ(FileText(spool), "");
    }
}

TEST_F(HistoryTest, ASpooledRunKeepsEveryField)
{
    RunRecord full = SampleRun("2026-12-16T02:00:00.000Z");
    full.port = "usb-0000:00:14.0-1.3";
    full.toolVersion = "1.12.0";
    full.host = "line-3";
    full.operatorName = "Ana";
    full.stopped = true;
    full.exitCode = std::nullopt;
    full.cause = "write: No such device (errno 19)";
    full.kind = RunKind::BeginDownload;
    full.imageFile = "fw.cab";
    full.releaseVersion = "0001.0210";
    full.signature = "verified";
    full.keyFingerprint = std::string(64, 'c');
    full.componentId = "com.example.q7";
    full.station = "line-3a";
    full.lot = "WO-17";
    full.slot = "B2";
    full.runId = "0123456789abcdef0123456789abcdef";
    full.followsRunId = "fedcba9876543210fedcba9876543210";
    CHistory h(dbPath);
    std::string error;
    ASSERT_TRUE(h.Spool(full, error)) << error;
    EXPECT_EQ(Stored(dbPath), std::vector<RunRecord>{full});
}

TEST_F(HistoryTest, TheRecorderStampsWhatTheRecordLeavesEmpty)
{
    std::ostringstream warnings;
    {
        CHistoryRecorder recorder(dbPath, warnings);
        recorder.SetStamp("1.12.0", "Ana");
        RunRecord own = SampleRun("2026-12-16T02:00:00.000Z", "own");
        own.toolVersion = "0.9";
        own.operatorName = "Bo";
        own.host = "bench";
        own.station = "bench-1";
        own.lot = "WO-9";
        ASSERT_EQ(recorder.Record(SampleRun("2026-12-16T01:00:00.000Z", "stamped")), RecordStatus::Stored);
        ASSERT_EQ(recorder.Record(own), RecordStatus::Stored);
        recorder.SetPlace("line-3a", "WO-17");
        ASSERT_EQ(recorder.Record(SampleRun("2026-12-16T03:00:00.000Z", "placed")), RecordStatus::Stored);
    }
    const auto runs = Stored(dbPath);
    ASSERT_EQ(runs.size(), 3u);
    // No station named: the computer's name; no lot: none.
    EXPECT_EQ(runs[0].station, HostName());
    EXPECT_EQ(runs[0].lot, "");
    EXPECT_EQ(runs[1].station, "bench-1");
    EXPECT_EQ(runs[1].lot, "WO-9");
    EXPECT_EQ(runs[2].station, "line-3a");
    EXPECT_EQ(runs[2].lot, "WO-17");
    EXPECT_EQ(runs[0].toolVersion, "1.12.0");
    EXPECT_EQ(runs[0].operatorName, "Ana");
    EXPECT_EQ(runs[0].host, HostName());
    EXPECT_FALSE(runs[0].host.empty());
    EXPECT_EQ(runs[1].toolVersion, "0.9");
    EXPECT_EQ(runs[1].operatorName, "Bo");
    EXPECT_EQ(runs[1].host, "bench");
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
    // No directory for the database means none for its spool either.
    for (int i = 0; i < 3; ++i) {
        RecordStatus status = RecordStatus::Stored;
        EXPECT_NO_THROW(status = recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")));
        EXPECT_EQ(status, RecordStatus::Lost);
    }
    const std::string text = warnings.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one line: " << text;
    EXPECT_THAT(text, HasSubstr(path));
    EXPECT_THAT(text, HasSubstr(storeError));
    EXPECT_THAT(text, HasSubstr("lost"));

    // Once the place is usable again the runs are stored, still without a word.
    std::filesystem::remove(blocker);
    EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T03:14:16.000Z", "after")), RecordStatus::Stored);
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
    for (int i = 0; i < 2; ++i) {
        RecordStatus status = RecordStatus::Stored;
        EXPECT_NO_THROW(status = recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")));
        EXPECT_EQ(status, RecordStatus::Lost);
    }
}

TEST_F(HistoryPlace, RecorderStoresSilentlyWhenAllIsWell)
{
    std::ostringstream warnings;
    CHistoryRecorder recorder(dbPath, warnings);
    EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")), RecordStatus::Stored);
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
    // Under the name of the program that ran, not the window's.
    recorder.SetProgramName("q7-upgrade-cli");
    EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")), RecordStatus::Lost);
    EXPECT_THAT(warnings.str(), HasSubstr(NO_HISTORY_PLACE));
    EXPECT_THAT(warnings.str(), ::testing::StartsWith("q7-upgrade-cli: run history not saved"));
}

}  // namespace
