// SPDX-License-Identifier: MIT
// CDownloader::Download against the virtual dongle on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ProtocolFixture.h"
#include "device/hid/ForwardingPlatform.h"
#include "protocol/Firmware.h"
#include "protocol/Progress.h"

namespace {

// The fixture's default dongle version bytes 09 02 01 00, shown from the last byte to the first as
// 0001.0209.
const std::string kVersionText = "0001.0209";
const std::string kChecking = "Checking";
const std::string kDownloading = "Downloading";

// Reduces a timeline to its command kinds so that whole runs compare as one vector.
std::vector<DongleCommand> Commands(const std::vector<ReceivedReport>& timeline)
{
    std::vector<DongleCommand> c;
    for (auto& r : timeline)
        c.push_back(r.command);
    return c;
}

// A command as the dongle must receive it: id 0, the mark, the name, zeros to byte 64.
std::vector<uint8_t> CommandBytes(const std::string& name)
{
    // Byte 1 0xCD marks a command and the name's characters start at byte 2, so a name can take at
    // most 63 bytes; the remaining bytes stay zero.
    std::vector<uint8_t> r(65, 0);
    r[1] = 0xCD;
    std::copy(name.begin(), name.end(), r.begin() + 2);
    return r;
}

// ---- A full upgrade ------------------------------------------------------------

TEST_F(ProtocolTest, FullUpgradeFollowsTheProtocolToTheByteAndTheMillisecond)
{
    PlugAndOpen();
    // Sample the progress after every wait: the waits that follow data reports
    // see the value and text that report left.
    std::vector<std::pair<int, std::string>> progress;
    // Called on every virtual delay, so progress gets exactly one sample per wait, the same count
    // as WaitsMs().
    m_clock.SetOnDelay(
        [&](uint64_t) { progress.emplace_back(m_display.percent.load(), m_display.PercentTextShown()); });
    // The dongle reports its new version once it has checked the image.
    m_statusLabel.OnText([&](const std::string& text) {
        // Changing the version only once "Checking" appears makes the second Get Version answer
        // differently, which tells the two version texts apart (0001.0209, then 0001.020a).
        if (text == kChecking)
            m_dongle->Model().SetVersion({0x0A, 0x02, 0x01, 0x00});
    });

    ASSERT_TRUE(Run());

    const auto timeline = Timeline();
    ASSERT_EQ(timeline.size(), FULL_RUN_REPORTS);
    std::vector<DongleCommand> expected = {DongleCommand::GetVersion, DongleCommand::BeginDownload,
                                           DongleCommand::StreamStart};
    expected.insert(expected.end(), DATA_REPORTS, DongleCommand::Data);
    expected.insert(expected.end(), {DongleCommand::Complete, DongleCommand::ReadBack, DongleCommand::GetVersion,
                                     DongleCommand::FileIsOK});
    EXPECT_EQ(Commands(timeline), expected);
    for (size_t i = 0; i < timeline.size(); ++i) {
        ASSERT_TRUE(timeline[i].accepted) << "report " << i;
        ASSERT_EQ(timeline[i].bytes.size(), 65u) << "report " << i;
        ASSERT_EQ(timeline[i].bytes[0], 0x00) << "report id of report " << i;
    }

    // Pacing: 2000 ms before the first report, then 3 ms after each data
    // report but 60 ms after reports 65, 130, ..., 780.
    EXPECT_EQ(timeline.front().timeMs, m_startMs + 2000);
    for (size_t i = 0; i < DATA_REPORTS; ++i) {
        // True for i = 65, 130, …, 780, twelve reports in all. The last data report, 802, is not
        // one of them (802 − 780 = 22), so Complete follows it after 3 ms.
        const bool stepEnds = i % 65 == 0 && i >= 65 && i <= 780;
        const uint64_t gap = timeline[AT_FIRST_DATA + i + 1].timeMs - timeline[AT_FIRST_DATA + i].timeMs;
        ASSERT_EQ(gap, stepEnds ? 60u : 3u) << "pause after data report " << i;
    }
    // One 2000 ms wait before Get Version, then one wait per data report with the same 60/3 rule
    // as the gaps checked above.
    std::vector<uint32_t> waits = {2000};
    for (size_t i = 0; i < DATA_REPORTS; ++i)
        waits.push_back(i % 65 == 0 && i >= 65 && i <= 780 ? 60 : 3);
    waits.insert(waits.end(), {3, 3, 3});  // before ReadBack, after the 100% text, before FileIsOK
    EXPECT_EQ(WaitsMs(), waits);
    EXPECT_EQ(timeline[AT_READBACK].timeMs - timeline[AT_COMPLETE].timeMs, 3u);
    EXPECT_EQ(timeline[AT_SECOND_GET_VERSION].timeMs - timeline[AT_READBACK].timeMs, 3u);
    EXPECT_EQ(timeline[AT_FILEISOK].timeMs - timeline[AT_SECOND_GET_VERSION].timeMs, 3u);

    // The data: every image byte in order, five fill bytes at the end.
    const auto flash = m_dongle->Model().Flash();
    // 803 reports carry 803 × 63 = 50589 bytes, which is the image plus five fill bytes.
    ASSERT_EQ(flash.size(), FIRMWARE_SIZE + 5);
    EXPECT_TRUE(std::equal(FIRMWARE_IMAGE, FIRMWARE_IMAGE + FIRMWARE_SIZE, flash.begin()));
    const auto& last = timeline[AT_COMPLETE - 1].bytes;
    EXPECT_EQ(last[1], 0xDA);
    // Report 802 begins at image offset 802 × 63 = 50526. Bytes 2 to 59 carry the last 58 image
    // bytes, up to offset 50584, and bytes 60 to 64 are the fill.
    EXPECT_TRUE(std::equal(last.begin() + 2, last.begin() + 60, FIRMWARE_IMAGE + 50526));
    for (size_t b = 60; b <= 64; ++b)
        EXPECT_EQ(last[b], 0xFF) << "fill byte " << b;
    std::vector<uint8_t> streamStart(65, 0);
    // Stream Start is not a named command: after the 0xCD mark it carries only 0x01 and 0xFF.
    streamStart[1] = 0xCD, streamStart[2] = 0x01, streamStart[3] = 0xFF;
    EXPECT_EQ(timeline[AT_STREAM_START].bytes, streamStart);
    EXPECT_EQ(timeline[AT_BEGIN].bytes, CommandBytes("Begin Download"));
    EXPECT_EQ(timeline[AT_COMPLETE].bytes, CommandBytes("Complete"));
    EXPECT_EQ(timeline[AT_READBACK].bytes, CommandBytes("ReadBack"));
    EXPECT_EQ(timeline[AT_SECOND_GET_VERSION].bytes, CommandBytes("Get Version"));
    EXPECT_EQ(timeline[AT_FILEISOK].bytes, CommandBytes("FileIsOK"));

    // The dongle's own sums of what it received agree with the tool's table.
    const ChecksumTable table = ComputeBlockChecksums(5);
    // The sums the model computes from what it actually stored must match the downloader's table
    // entry by entry, in both count and order.
    const auto sums = m_dongle->Model().FlashChecksums();
    ASSERT_EQ(sums.size(), table.count);
    for (size_t i = 0; i < sums.size(); ++i)
        EXPECT_EQ(sums[i], table.entries[i]) << "entry " << i;
    EXPECT_EQ(m_dongle->Model().WrongDatCount(), 0u);
    EXPECT_EQ(m_dongle->Model().FileIsOkCount(), 1u);

    // Progress after each data report, then the end state.
    ASSERT_EQ(progress.size(), waits.size());
    for (size_t i = 0; i < DATA_REPORTS; ++i) {
        // The value after data report i counts the 63 × i bytes sent before it, divided with
        // integer arithmetic. For example, i = 500 gives 3150000 / 50584 = 62, and i = 802 gives
        // 99.
        const auto percent = static_cast<int>(uint64_t{63} * i * 100 / FIRMWARE_SIZE);
        ASSERT_EQ(progress[1 + i].first, percent) << "after data report " << i;
        ASSERT_EQ(progress[1 + i].second, std::to_string(percent) + "%") << "after data report " << i;
    }
    // Index 1 + 803 + 1 is the second of the three trailing waits, the one after the 100% text.
    EXPECT_EQ(progress[1 + DATA_REPORTS + 1], std::make_pair(99, std::string("100%")))
        << "after the read-back the text shows 100 while the value stays 99";
    EXPECT_EQ(m_display.percent, 100);
    EXPECT_EQ(m_display.PercentTextShown(), "100%");

    // "Checking" after SUCC, the version before and after, FileIsOK last.
    const auto status = m_statusLabel.Entries();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].text, kChecking);
    // 807 reports had been received when "Checking" appeared, which means it came after Complete's
    // reply and before ReadBack was sent.
    EXPECT_EQ(status[0].reportsReceived, AT_READBACK) << "shown after Complete, before ReadBack";
    const auto versions = m_versionLabel.Entries();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].text, kVersionText);
    EXPECT_EQ(versions[0].reportsReceived, AT_BEGIN) << "shown before Begin Download";
    EXPECT_EQ(versions[1].text, "0001.020a");
    EXPECT_EQ(versions[1].reportsReceived, AT_FILEISOK) << "shown before FileIsOK";
    EXPECT_EQ(m_version, (std::array<uint8_t, 4>{0x0A, 0x02, 0x01, 0x00})) << "the second query's bytes";
    EXPECT_EQ(m_display.status, STATUS_NONE) << "the 05C1 run leaves the status code to the worker";
    EXPECT_EQ(m_display.Stages(), (std::vector{RunStage::Downloading, RunStage::Checking}));
    const auto results = m_display.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].step, DownloadStep::None);
    EXPECT_TRUE(results[0].cause.Empty());
}

// ---- Every failure path ----------------------------------------------------------

struct FailureCase {
    // Shown as the row's name and used as the test name suffix, so it holds only letters, digits
    // and underscores.
    const char* name;
    DongleVariant variant = DongleVariant::Dongle05C1;
    DongleFaultPlan faults;
    // The step the downloader must report, checked both through FailedStep() and in the result.
    DownloadStep failedStep;
    size_t reportsReceived;  // nothing is sent after the failing step
    DongleCommand lastCommand;
    // False when the last write was refused or never reached the dongle.
    bool lastAccepted;
    // The display's value and text after the run. Rows that fail before streaming keep the earlier
    // 42 and "42%".
    int percent;
    std::string percentText;
    std::vector<std::string> statusTexts;
    std::vector<std::string> versionTexts;
    // How many WrongDat reports the dongle must have received.
    uint32_t wrongDat = 0;
};

// Each row shows as its name in the test's name and in its output.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Write indices count from 0 in the same order as timeline positions, so AT_FIRST_DATA refuses the
// first data report. A refused write still appears in the timeline, marked not accepted.
DongleFaultPlan RefuseWrites(std::set<uint32_t> writes)
{
    DongleFaultPlan f;
    f.failWrites = std::move(writes);
    return f;
}

// Puts junk replies ahead of the real reply to the command, starting at its fromOccurrence-th
// sending (0 for the first). Four junk replies use up every read the downloader makes, as the
// "NoOkInFourReads" row shows.
DongleFaultPlan JunkBefore(DongleCommand command, uint32_t junk, uint32_t fromOccurrence = 0)
{
    DongleFaultPlan f;
    f.replies[command] = {fromOccurrence, junk, false, false};
    return f;
}

// A failed read, then junk, then an answer to Begin Download that is not OK.
DongleFaultPlan WrongOk()
{
    // Three junk replies and then the wrong OK fill the downloader's four reads.
    DongleFaultPlan f = JunkBefore(DongleCommand::BeginDownload, 3);
    f.replies[DongleCommand::BeginDownload].wrong = true;
    f.failReads = {1};  // the first junk is a failed read
    return f;
}

DongleFaultPlan UnplugAtData(uint32_t report)
{
    DongleFaultPlan f;
    // The dongle leaves the bus on the data report with this index, counted from 0 among data
    // reports.
    f.unplugAtDataReport = report;
    return f;
}

DongleFaultPlan WrongReadBacks(uint32_t count)
{
    DongleFaultPlan f;
    // The number of read-back replies, in a row, that carry wrong sums.
    f.wrongReadBacks = count;
    return f;
}

// Every read-back reply fails to arrive.
DongleFaultPlan FailedReadBackReads()
{
    DongleFaultPlan f;
    f.wrongReadBacks = 4;
    // Reads 3 to 7, five reads in all, fail; together with four wrong replies, the row expects
    // Verify to fail with one WrongDat.
    f.failReads = {3, 4, 5, 6, 7};
    return f;
}

// An earlier upgrade's progress, which failures before the stream must leave alone.
constexpr int kEarlierPercent = 42;
// Set before each failing run so that rows can show whether the failure reached the progress
// display.
const std::string kEarlierText = "42%";

using C = DongleCommand;
using S = DownloadStep;
// Expected label histories. kV2 is the version shown twice, before Begin Download and again before
// FileIsOK.
const std::vector<std::string> kNone;
const std::vector<std::string> kV1 = {kVersionText};
const std::vector<std::string> kV2 = {kVersionText, kVersionText};
const std::vector<std::string> kCheckingOnly = {kChecking};

// One row a case reads better than one line a field.
// clang-format off
const FailureCase kFailureCases[] = {
    {.name = "FirstVersionQueryUnanswered", .faults = JunkBefore(C::GetVersion, 4), .failedStep = S::GetVersion,
     .reportsReceived = 1, .lastCommand = C::GetVersion, .lastAccepted = true, .percent = kEarlierPercent,
     .percentText = kEarlierText, .statusTexts = kNone, .versionTexts = kNone},
    {.name = "FirstVersionQueryNeverWritten", .faults = RefuseWrites({0, 1, 2}), .failedStep = S::GetVersion,
     .reportsReceived = 3, .lastCommand = C::GetVersion, .lastAccepted = false, .percent = kEarlierPercent,
     .percentText = kEarlierText, .statusTexts = kNone, .versionTexts = kNone},
    {.name = "Gamepad_BothBeginDownloadWritesRefused", .variant = DongleVariant::Gamepad2217,
     .faults = RefuseWrites({1, 2}), .failedStep = S::BeginDownload, .reportsReceived = 3,
     .lastCommand = C::BeginDownload, .lastAccepted = false, .percent = kEarlierPercent, .percentText = kEarlierText,
     .statusTexts = {kDownloading}, .versionTexts = kV1},
    {.name = "BeginDownloadWriteRefused", .faults = RefuseWrites({1}), .failedStep = S::BeginDownload,
     .reportsReceived = 2, .lastCommand = C::BeginDownload, .lastAccepted = false, .percent = kEarlierPercent,
     .percentText = kEarlierText, .statusTexts = kNone, .versionTexts = kV1},
    {.name = "NoOkInFourReads", .faults = JunkBefore(C::BeginDownload, 4), .failedStep = S::BeginReply,
     .reportsReceived = 2, .lastCommand = C::BeginDownload, .lastAccepted = true, .percent = kEarlierPercent,
     .percentText = kEarlierText, .statusTexts = kNone, .versionTexts = kV1},
    {.name = "AFailedReadJunkAndAWrongOk", .faults = WrongOk(), .failedStep = S::BeginReply, .reportsReceived = 2,
     .lastCommand = C::BeginDownload, .lastAccepted = true, .percent = kEarlierPercent, .percentText = kEarlierText,
     .statusTexts = kNone, .versionTexts = kV1},
    {.name = "StreamStartWriteRefused", .faults = RefuseWrites({2}), .failedStep = S::StreamStart,
     .reportsReceived = 3, .lastCommand = C::StreamStart, .lastAccepted = false, .percent = kEarlierPercent,
     .percentText = kEarlierText, .statusTexts = kNone, .versionTexts = kV1},
    {.name = "DataReport0Refused", .faults = RefuseWrites({AT_FIRST_DATA}), .failedStep = S::Data,
     .reportsReceived = AT_FIRST_DATA + 1, .lastCommand = C::Data, .lastAccepted = false, .percent = 0,
     .percentText = kEarlierText, .statusTexts = kNone, .versionTexts = kV1},
    {.name = "DataReport500Refused", .faults = RefuseWrites({AT_FIRST_DATA + 500}), .failedStep = S::Data,
     .reportsReceived = AT_FIRST_DATA + 501, .lastCommand = C::Data, .lastAccepted = false, .percent = 62,
     .percentText = "62%", .statusTexts = kNone, .versionTexts = kV1},
    {.name = "DongleUnpluggedAtDataReport300", .faults = UnplugAtData(300), .failedStep = S::Data,
     .reportsReceived = AT_FIRST_DATA + 301, .lastCommand = C::Data, .lastAccepted = false, .percent = 37,
     .percentText = "37%", .statusTexts = kNone, .versionTexts = kV1},
    {.name = "CompleteWriteRefused", .faults = RefuseWrites({AT_COMPLETE}), .failedStep = S::Complete,
     .reportsReceived = AT_COMPLETE + 1, .lastCommand = C::Complete, .lastAccepted = false, .percent = 99,
     .percentText = "99%", .statusTexts = kNone, .versionTexts = kV1},
    {.name = "NoSuccInFourReads", .faults = JunkBefore(C::Complete, 4), .failedStep = S::CompleteReply,
     .reportsReceived = AT_COMPLETE + 1, .lastCommand = C::Complete, .lastAccepted = true, .percent = 99,
     .percentText = "99%", .statusTexts = kNone, .versionTexts = kV1},
    {.name = "ReadBackWriteRefused", .faults = RefuseWrites({AT_READBACK}), .failedStep = S::ReadBack,
     .reportsReceived = AT_READBACK + 1, .lastCommand = C::ReadBack, .lastAccepted = false, .percent = 99,
     .percentText = "99%", .statusTexts = kCheckingOnly, .versionTexts = kV1},
    {.name = "FiveWrongReadBacks", .faults = WrongReadBacks(5), .failedStep = S::Verify,
     .reportsReceived = AT_READBACK + 2, .lastCommand = C::WrongDat, .lastAccepted = true, .percent = 99,
     .percentText = "99%", .statusTexts = kCheckingOnly, .versionTexts = kV1, .wrongDat = 1},
    {.name = "FiveFailedReadBackReads", .faults = FailedReadBackReads(), .failedStep = S::Verify,
     .reportsReceived = AT_READBACK + 2, .lastCommand = C::WrongDat, .lastAccepted = true, .percent = 99,
     .percentText = "99%", .statusTexts = kCheckingOnly, .versionTexts = kV1, .wrongDat = 1},
    {.name = "SecondVersionQueryUnanswered", .faults = JunkBefore(C::GetVersion, 4, 1),
     .failedStep = S::FinalVersion, .reportsReceived = AT_SECOND_GET_VERSION + 1, .lastCommand = C::GetVersion,
     .lastAccepted = true, .percent = 99, .percentText = "100%", .statusTexts = kCheckingOnly, .versionTexts = kV1},
    {.name = "FileIsOkWriteRefused", .faults = RefuseWrites({AT_FILEISOK}), .failedStep = S::FileIsOK,
     .reportsReceived = AT_FILEISOK + 1, .lastCommand = C::FileIsOK, .lastAccepted = false, .percent = 99,
     .percentText = "100%", .statusTexts = kCheckingOnly, .versionTexts = kV2},
};
// clang-format on

class FailurePath : public ProtocolTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailurePath, EndsTheRunAtOnceAndNamesItsStep)
{
    const FailureCase& c = GetParam();
    PlugAndOpen(c.variant, c.faults);
    // With the earlier progress in place, a row can tell which failures touched the display.
    // DataReport0Refused, for example, ends with value 0 while the text still reads 42%.
    m_display.percent = kEarlierPercent;
    m_display.SetPercentText(kEarlierText);

    EXPECT_FALSE(Run());

    EXPECT_EQ(m_downloader.FailedStep(), c.failedStep)
        << StepName(m_downloader.FailedStep()) << " instead of " << StepName(c.failedStep);
    const auto timeline = Timeline();
    // The timeline's length pins down where the run stopped: a failing write is the last thing the
    // dongle sees.
    ASSERT_EQ(timeline.size(), c.reportsReceived) << "nothing may follow the failure";
    EXPECT_EQ(timeline.back().command, c.lastCommand) << CommandName(timeline.back().command);
    EXPECT_EQ(timeline.back().accepted, c.lastAccepted);
    EXPECT_EQ(m_display.percent, c.percent);
    EXPECT_EQ(m_display.PercentTextShown(), c.percentText);
    EXPECT_EQ(m_statusLabel.Texts(), c.statusTexts);
    EXPECT_EQ(m_versionLabel.Texts(), c.versionTexts);
    EXPECT_EQ(m_dongle->Model().WrongDatCount(), c.wrongDat);
    // No row lets the run reach an accepted FileIsOK.
    EXPECT_EQ(m_dongle->Model().FileIsOkCount(), 0u);

    // The result names the step and keeps why: the refused write, or what the dongle said.
    const auto results = m_display.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].step, c.failedStep);
    EXPECT_FALSE(results[0].cause.Empty()) << "a failure always says why";
    // When the last write was refused and no WrongDat was sent, the cause must name the write call
    // that failed.
    if (!c.lastAccepted && c.wrongDat == 0) {
        EXPECT_EQ(results[0].cause.call, "write") << DescribeError(results[0].cause);
    }
}

// Uses each row's name as the test's name suffix, which is why names must be valid identifiers.
INSTANTIATE_TEST_SUITE_P(Download, FailurePath, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Read-back -------------------------------------------------------------------

TEST_F(ProtocolTest, ReadBackToleratesFourMismatchesInARow)
{
    // wrong counts the read-back replies with bad content; inTail moves that badness from the sums
    // into the bytes that should be zero.
    const struct {
        const char* name;
        uint32_t wrong;
        bool inTail;
        bool result;
    } cases[] = {
        {"four wrong checksums, then the right ones", 4, false, true},
        {"five wrong checksums", 5, false, false},
        {"right checksums but a non-zero byte in the zero tail", 1, true, true},
        {"five replies with a non-zero tail", 5, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the previous dongle and resets the display and delay hook, so each case starts
        // from an unplugged bus.
        Fresh();
        DongleFaultPlan f;
        f.wrongReadBacks = c.wrong;
        f.wrongReadBackInTail = c.inTail;
        PlugAndOpen(DongleVariant::Dongle05C1, f);
        EXPECT_EQ(Run(), c.result);
        auto commands = Commands(Timeline());
        // Exactly one ReadBack is sent whatever the outcome, so any retries are further reads of
        // the reply.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), DongleCommand::ReadBack), 1)
            << "a mismatch is read again, not asked again";
        EXPECT_EQ(m_dongle->Model().WrongDatCount(), c.result ? 0u : 1u);
        EXPECT_EQ(m_dongle->Model().FileIsOkCount(), c.result ? 1u : 0u);
    }
}

TEST_F(ProtocolTest, TakesOnlyImagesOfTheSizeThatShips)
{
    // Other sizes would need a checksum table that the dongle's own sums
    // could disagree with (a partial word, or fill crossing a 4 KiB mark).
    const std::string builtIn = m_downloader.Image().sha256;
    // The sizes cover empty, one byte, one byte either side of the shipped size, and one far
    // larger size.
    for (size_t size : {size_t{0}, size_t{1}, FIRMWARE_SIZE - 1, FIRMWARE_SIZE + 1, size_t{70000}}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(m_downloader.UseImage(std::vector<uint8_t>(size, 0x5A)));
        // Each refused image is checked against the SHA-256 of the built-in image, which must not
        // change.
        EXPECT_EQ(m_downloader.Image().sha256, builtIn) << "a refused image must leave the one in use";
    }

    std::vector<uint8_t> other(FIRMWARE_SIZE);
    for (size_t i = 0; i < other.size(); ++i)
        other[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    ASSERT_TRUE(m_downloader.UseImage(other));
    // The image is chosen before the dongle is plugged and opened, and the run then streams it.
    PlugAndOpen(DongleVariant::Dongle05C1);
    EXPECT_TRUE(Run());
    const auto flash = m_dongle->Model().Flash();
    // Flash holds the image followed by FillCountFor(size) fill bytes.
    ASSERT_EQ(flash.size(), other.size() + FillCountFor(other.size()));
    EXPECT_TRUE(std::equal(other.begin(), other.end(), flash.begin())) << "the image given is the one streamed";
    EXPECT_EQ(m_dongle->Model().FileIsOkCount(), 1u);
}

// ---- The 2217 gamepad and read-version mode ----------------------------------------

TEST_F(ProtocolTest, GamepadGetsOnlyBeginDownloadWithReportIdThree)
{
    const struct {
        const char* name;
        // Write indices to refuse. {1} refuses the first Begin Download write, so a second one
        // follows 5 ms later.
        std::set<uint32_t> refused;
        size_t reports;
    } cases[] = {
        {"first write taken", {}, 2},
        {"first write refused, one more 5 ms later", {1}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        PlugAndOpen(DongleVariant::Gamepad2217, RefuseWrites(c.refused));
        // The open must have matched the 2217 variant entry, which sets the 32-byte length and
        // report id 3 used below.
        ASSERT_EQ(m_opened.variant, &VARIANT_2217);

        EXPECT_TRUE(Run());

        const auto timeline = Timeline();
        ASSERT_EQ(timeline.size(), c.reports);
        EXPECT_EQ(timeline[0].command, DongleCommand::GetVersion);
        EXPECT_EQ(timeline[0].bytes[0], 0x00);
        // Every report after Get Version is Begin Download with report id 3; nothing else is sent
        // to the gamepad.
        for (size_t i = 1; i < timeline.size(); ++i) {
            EXPECT_EQ(timeline[i].command, DongleCommand::BeginDownload);
            EXPECT_EQ(timeline[i].bytes[0], 0x03);
        }
        for (const auto& r : timeline)
            EXPECT_EQ(r.bytes.size(), 32u);
        EXPECT_TRUE(timeline.back().accepted);
        if (c.reports == 3) {
            EXPECT_EQ(timeline[2].timeMs - timeline[1].timeMs, 5u);
            EXPECT_EQ(WaitsMs(), (std::vector<uint32_t>{2000, 5}));
        } else {
            EXPECT_EQ(WaitsMs(), (std::vector<uint32_t>{2000}));
        }
        // The gamepad never answers Begin Download, so the run must finish without ever waiting on
        // a read.
        EXPECT_EQ(m_bus.BlockedReads(), 0u);
        // Unlike the 05C1 run, the gamepad run sets STATUS_BUSY and shows "Downloading".
        EXPECT_EQ(m_display.status, STATUS_BUSY);
        EXPECT_EQ(m_statusLabel.Texts(), (std::vector<std::string>{kDownloading}));
        EXPECT_EQ(m_versionLabel.Texts(), (std::vector<std::string>{kVersionText}));
    }
}

// Windows' HID class refuses a write whose report id the device does not
// declare (ERROR_INVALID_PARAMETER). A gamepad that numbers its output report
// 3 therefore never takes Get Version's id 0 there; the backend says so with
// its own kind, and only that refusal lets the gamepad's run go on to Begin
// Download. Any other failure of the version query still ends the run.
TEST(GamepadVersionQuery, RefusedForItsReportIdGoesOnToBeginDownload)
{
    // Refuses every write whose byte 0 is not `declared`, as `kind`.
    class CNumberedReports : public CForwardingPlatform {
    public:
        // Every refusal carries the same system code; only the kind reported with it varies from
        // case to case.
        CNumberedReports(IHidPlatform& inner, FailureKind kind) : CForwardingPlatform(inner), m_kind(kind) {}
        HidResult Write(HidHandle h, const uint8_t* r, size_t n) override
        {
            // The refusal is decided only by byte 0, so Get Version (id 0) is refused while Begin
            // Download (id 3) reaches the bus.
            if (r[0] != 0x03)
                return {SystemCodeOf(FailureKind::ReportIdRefused), m_kind};
            return CForwardingPlatform::Write(h, r, n);
        }

    private:
        FailureKind m_kind;
    };
    using S = DownloadStep;
    const struct {
        const char* name;
        DongleVariant variant;
        FailureKind kind;  // what the refused Get Version write is said to be
        bool readVersionOnly;
        bool ok;
        S failedStep;
        std::vector<DongleCommand> received;
    } cases[] = {
        {"gamepad, refused for its id",
         DongleVariant::Gamepad2217,
         FailureKind::ReportIdRefused,
         false,
         true,
         S::None,
         {DongleCommand::BeginDownload}},
        {"gamepad, the same code of no known kind",
         DongleVariant::Gamepad2217,
         FailureKind::None,
         false,
         false,
         S::GetVersion,
         {}},
        {"gamepad, an I/O error", DongleVariant::Gamepad2217, FailureKind::Io, false, false, S::GetVersion, {}},
        {"gamepad, only its version asked",
         DongleVariant::Gamepad2217,
         FailureKind::ReportIdRefused,
         true,
         false,
         S::GetVersion,
         {}},
        {"the dongle, refused for its id",
         DongleVariant::Dongle05C1,
         FailureKind::ReportIdRefused,
         false,
         false,
         S::GetVersion,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVirtualHidBus bus;
        // The downloader talks through the refusing wrapper, while the dongle is plugged on the
        // inner bus it forwards to.
        CNumberedReports platform(bus, c.kind);
        CVirtualClock clock;
        CRecordingObserver observer;
        CDownloader downloader(platform, clock, observer);
        auto dongle = PlugDongle(bus, c.variant);
        ASSERT_TRUE(downloader.OpenDevice());
        uint8_t version[4] = {};

        EXPECT_EQ(downloader.Download(c.readVersionOnly, version), c.ok);

        const DownloadResult& result = downloader.Result();
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.step, c.failedStep) << StepName(result.step);
        // versionNotAsked is set only when the refused query let the run go on and succeed.
        EXPECT_EQ(result.versionNotAsked, c.ok);
        const auto timeline = dongle->Model().Timeline();
        EXPECT_EQ(Commands(timeline), c.received);
        for (const auto& r : timeline) {
            EXPECT_EQ(r.bytes.size(), 32u);
            // Only writes with id 3 get past the wrapper, so every received report is a 32-byte
            // Begin Download.
            EXPECT_EQ(r.bytes[0], 0x03) << "Begin Download keeps its report id";
        }
        if (c.ok) {
            // The cause is kept even on success, and its description starts with the step, the
            // call and the kind.
            EXPECT_EQ(DescribeError(result.cause).rfind("Get Version write: report id refused (", 0), 0u)
                << DescribeError(result.cause);
            EXPECT_TRUE(observer.Versions().empty()) << "no version was read, none is shown";
        }
    }
}

TEST_F(ProtocolTest, ReadVersionModeOnlyQueriesTheVersion)
{
    const struct {
        DongleVariant variant;
        size_t reportLen;
        int32_t status;
        std::vector<std::string> statusTexts;
    } cases[] = {
        {DongleVariant::Dongle05C1, 65, STATUS_NONE, {}},
        {DongleVariant::Gamepad2217, 32, STATUS_BUSY, {kDownloading}},
    };
    for (const auto& c : cases) {
        // The report length is used as the trace label because it tells the two variants apart.
        SCOPED_TRACE(c.reportLen);
        Fresh();
        PlugAndOpen(c.variant);
        m_display.percent = kEarlierPercent;

        EXPECT_TRUE(Run(true));

        EXPECT_EQ(m_version, (std::array<uint8_t, 4>{0x09, 0x02, 0x01, 0x00}));
        const auto timeline = Timeline();
        ASSERT_EQ(timeline.size(), 1u);
        EXPECT_EQ(timeline[0].command, DongleCommand::GetVersion);
        EXPECT_EQ(timeline[0].bytes.size(), c.reportLen);
        // Even when only the version is read, Get Version waits the same 2000 ms first.
        EXPECT_EQ(timeline[0].timeMs, m_startMs + 2000);
        EXPECT_EQ(m_display.status, c.status);
        EXPECT_EQ(m_statusLabel.Texts(), c.statusTexts);
        EXPECT_TRUE(m_versionLabel.Texts().empty()) << "the worker shows the version in this mode";
        // Read-version mode sends no data, so the earlier progress value stays as it was.
        EXPECT_EQ(m_display.percent, kEarlierPercent);
    }
}

// ---- Two runs in one process ------------------------------------------------------

// Each downloader owns its buffers and reports to its own observer, so two
// runs side by side, each on its own bus, never see each other's bytes.
TEST(TwoDownloads, RunSideBySideInOneProcessAndBothPass)
{
    // Each lane has its own bus, clock, observer and downloader, so the two runs share no state.
    struct Lane {
        CVirtualHidBus bus;
        CVirtualClock clock;
        CRecordingObserver observer;
        CDownloader downloader{bus, clock, observer};
        std::shared_ptr<CVirtualDongle> dongle;
        bool ok = false;
    };
    // Forty rounds give the two threads many chances to interleave differently.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Lane lanes[2];
        for (Lane& lane : lanes) {
            lane.dongle = PlugDongle(lane.bus);
            ASSERT_TRUE(lane.downloader.OpenDevice());
        }
        std::thread other([&] {
            uint8_t version[4];
            lanes[1].ok = lanes[1].downloader.Download(false, version);
        });
        uint8_t version[4];
        lanes[0].ok = lanes[0].downloader.Download(false, version);
        // Joined before the results are read, so lanes[1].ok is written only by its thread and
        // read afterwards.
        other.join();
        for (Lane& lane : lanes) {
            EXPECT_TRUE(lane.ok) << StepName(lane.downloader.FailedStep()) << ": "
                                 << DescribeError(lane.downloader.Result().cause);
            EXPECT_EQ(lane.dongle->Model().FileIsOkCount(), 1u);
            EXPECT_EQ(lane.dongle->Model().WrongDatCount(), 0u);
            // The last percent each observer got is 100, so each run reached its end on its own
            // observer.
            EXPECT_EQ(lane.observer.Percents().back(), 100);
        }
    }
}

// ---- A dongle that falls silent -----------------------------------------------------

TEST_F(ProtocolTest, SilentDongleHoldsTheRunUntilItIsUnplugged)
{
    // Each of these commands is followed by a read for the dongle's reply, which is where a silent
    // dongle can hold the run.
    for (DongleCommand silentOn :
         {DongleCommand::GetVersion, DongleCommand::BeginDownload, DongleCommand::Complete, DongleCommand::ReadBack}) {
        SCOPED_TRACE(CommandName(silentOn));
        Fresh();
        DongleFaultPlan f;
        f.replies[silentOn].silent = true;
        PlugAndOpen(DongleVariant::Dongle05C1, f);

        bool result = true;
        // The run goes on another thread because its read blocks. That read ends only when the
        // device is unplugged.
        std::thread run([&] { result = Run(); });
        // No reply ever comes: the read waits until the device goes away.
        // The wait for it has a limit, so a run that never blocks fails the test instead of hanging it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_bus.BlockedReads() == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Sampled before unplugging: the timeline size taken here is what the run must still show
        // after the join.
        const bool blocked = m_bus.BlockedReads() > 0;
        const size_t received = Timeline().size();
        // Removing the dongle from the bus ends the blocked read, and the run then fails.
        m_bus.Unplug(m_dongle->BusId());
        run.join();

        ASSERT_TRUE(blocked) << "the run never waited for a reply";
        EXPECT_FALSE(result);
        const auto timeline = Timeline();
        ASSERT_EQ(timeline.size(), received) << "nothing is written after the device is gone";
        // The run stopped on the silent command; the unplug caused no further write.
        EXPECT_EQ(timeline.back().command, silentOn);
    }
}

}  // namespace

// ---- A dongle that stops taking reports ------------------------------------------------

// A write the platform gave up on (its deadline ran out, device/hid/win) ends
// the run at the step it belongs to, and says so in words, not in a number.
TEST(StalledWrite, EndsTheRunNamingTheStepAndTheTimeout)
{
    // Times out the `stallAt`th write (1-based) and every one after it.
    class CStallingPlatform : public CForwardingPlatform {
    public:
        // m_writes counts every write, from 1, so with stallAt 1 even the first write times out.
        CStallingPlatform(IHidPlatform& inner, int stallAt) : CForwardingPlatform(inner), m_stallAt(stallAt) {}
        HidResult Write(HidHandle h, const uint8_t* r, size_t n) override
        {
            // Once the count reaches stallAt, this write and every later one returns the timeout
            // code without reaching the bus.
            if (++m_writes >= m_stallAt)
                return {SystemCodeOf(FailureKind::TimedOut)};
            return CForwardingPlatform::Write(h, r, n);
        }

    private:
        int m_stallAt;
        int m_writes = 0;
    };
    const struct {
        int stallAt;
        DownloadStep step;
    } cases[] = {{1, DownloadStep::GetVersion}, {2, DownloadStep::BeginDownload}, {40, DownloadStep::Data}};
    for (const auto& c : cases) {
        SCOPED_TRACE(StepName(c.step));
        CVirtualHidBus bus;
        CStallingPlatform platform(bus, c.stallAt);
        CVirtualClock clock;
        CRecordingObserver observer;
        CDownloader downloader(platform, clock, observer);
        auto dongle = PlugDongle(bus);
        ASSERT_TRUE(downloader.OpenDevice());
        uint8_t version[4];
        EXPECT_FALSE(downloader.Download(false, version));
        EXPECT_EQ(downloader.FailedStep(), c.step) << StepName(downloader.FailedStep());
        const HidError& cause = downloader.Result().cause;
        EXPECT_EQ(cause.kind, FailureKind::TimedOut);
        // The description starts with the failing call and the kind in words; the system code
        // follows in parentheses.
        EXPECT_EQ(DescribeError(cause).rfind("write timed out (", 0), 0u) << DescribeError(cause);
    }
}
