// SPDX-License-Identifier: MIT
// What happens when the history cannot be written: the front ends' recorder
// warns once and goes on. Where it lives by default: test_history_place_*.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "HistoryFixture.h"
#include "history/HistoryPlace.h"

namespace {

using ::testing::HasSubstr;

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
    EXPECT_EQ(recorder.Record(SampleRun("2026-12-16T03:14:15.123Z")), RecordStatus::Lost);
    EXPECT_THAT(warnings.str(), HasSubstr(NO_HISTORY_PLACE));
}

}  // namespace
