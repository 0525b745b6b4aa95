// SPDX-License-Identifier: MIT
// The dongle model on its own: what it takes, refuses and answers.
#include <gtest/gtest.h>

#include "device/Reports.h"
#include "sim/DongleModel.h"

namespace {

// Copies the first len bytes of a report. The default of 65 is the 05C1 length, an id byte plus
// 64, so callers pass a variant's length or a deliberately short one.
std::vector<uint8_t> Bytes(const Report& r, size_t len = 65)
{
    return {r.begin(), r.begin() + static_cast<ptrdiff_t>(len)};
}

// Each variant gets Get Version in its own report length. The four version bytes come back
// unchanged after "Ver" in reply bytes 1 to 7, and the time passed to OnOutput (7) is what the
// timeline stamps.
TEST(DongleModel, AnswersGetVersionWithItsVersionInTheVariantsLength)
{
    for (DongleVariant v : {DongleVariant::Dongle05C1, DongleVariant::Gamepad2217}) {
        CDongleModel model(v, {0x34, 0x12, 0xcd, 0xab});
        const auto cmd = Bytes(CMD_GET_VERSION, ReportLengthOf(v));
        const DongleResponse r = model.OnOutput(cmd.data(), cmd.size(), 7);
        ASSERT_TRUE(r.accepted);
        ASSERT_EQ(r.inputs.size(), 1u);
        ASSERT_TRUE(r.inputs[0].has_value());
        const auto& reply = *r.inputs[0];
        EXPECT_EQ(reply.size(), ReportLengthOf(v));
        EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 1, reply.begin() + 8),
                  (std::vector<uint8_t>{'V', 'e', 'r', 0x34, 0x12, 0xcd, 0xab}));
        EXPECT_EQ(model.Timeline().at(0).timeMs, 7u);
    }
}

TEST(DongleModel, RefusesReportsOfTheWrongLengthAndIgnoresUnknownOnes)
{
    CDongleModel model;
    const auto shortCmd = Bytes(CMD_GET_VERSION, 32);
    // A 32-byte report to the default model is refused, yet it is still logged: the numbered
    // report below lands at timeline index 1, not 0.
    EXPECT_FALSE(model.OnOutput(shortCmd.data(), shortCmd.size(), 0).accepted);

    auto numbered = Bytes(CMD_GET_VERSION);
    numbered[0] = 0x03;  // the dongle has no numbered reports
    const DongleResponse r = model.OnOutput(numbered.data(), numbered.size(), 0);
    EXPECT_TRUE(r.accepted);
    // Accepted yet unanswered: a report id of 3 is taken off the bus but matches no command, so it
    // is logged as Unknown.
    EXPECT_TRUE(r.inputs.empty());
    EXPECT_EQ(model.Timeline().at(1).command, DongleCommand::Unknown);
}

TEST(DongleModel, GamepadTakesBeginDownloadOnlyOnReportThreeAndNeverAnswers)
{
    CDongleModel model(DongleVariant::Gamepad2217);
    auto begin = Bytes(CMD_BEGIN_DOWNLOAD, 32);
    // Sent with the command's own byte 0, this first write is logged as Unknown; only the copy
    // with byte 0 set to 3 counts as Begin Download.
    model.OnOutput(begin.data(), begin.size(), 0);
    begin[0] = 0x03;
    const DongleResponse r = model.OnOutput(begin.data(), begin.size(), 0);
    EXPECT_TRUE(r.inputs.empty());
    const auto timeline = model.Timeline();
    EXPECT_EQ(timeline.at(0).command, DongleCommand::Unknown);
    EXPECT_EQ(timeline.at(1).command, DongleCommand::BeginDownload);
}

TEST(DongleModel, SumsWhatItReceivedIncludingFill)
{
    // Two data reports: 126 bytes, read as words with erased flash past the end.
    CDongleModel model;
    const auto start = Bytes(CMD_STREAM_START);
    model.OnOutput(start.data(), start.size(), 0);
    // Byte 1 0xDA marks a data report, and bytes 2 to 64 carry 63 payload bytes, so two reports
    // give the 126 bytes.
    std::vector<uint8_t> data(65, 0);
    data[1] = 0xDA;
    uint32_t expected = 0;
    std::vector<uint8_t> all;
    for (int k = 0; k < 2; ++k) {
        for (size_t i = 2; i < 65; ++i)
            data[i] = static_cast<uint8_t>(k * 63 + i);
        all.insert(all.end(), data.begin() + 2, data.end());
        model.OnOutput(data.data(), data.size(), 0);
    }
    // 126 is not a multiple of 4, so two 0xFF bytes (erased flash) make 128 bytes, or 32
    // little-endian words. The sum wraps modulo 2^32.
    all.push_back(0xFF), all.push_back(0xFF);
    for (size_t at = 0; at < all.size(); at += 4)
        expected +=
            uint32_t{all[at]} | uint32_t{all[at + 1]} << 8 | uint32_t{all[at + 2]} << 16 | uint32_t{all[at + 3]} << 24;
    EXPECT_EQ(model.DataReportCount(), 2u);
    EXPECT_EQ(model.FlashChecksums(), (std::vector<uint32_t>{expected}));

    const auto complete = Bytes(CMD_COMPLETE);
    const DongleResponse succ = model.OnOutput(complete.data(), complete.size(), 0);
    ASSERT_EQ(succ.inputs.size(), 1u);
    EXPECT_EQ((*succ.inputs[0])[1], 'S');
    const auto readBack = Bytes(CMD_READBACK);
    const DongleResponse sums = model.OnOutput(readBack.data(), readBack.size(), 0);
    ASSERT_EQ(sums.inputs.size(), 1u);
    const auto& reply = *sums.inputs[0];
    // Bytes 1 to 4 of the read-back hold the single sum, low byte first; the 60 bytes after them,
    // up to byte 64, must be zero.
    EXPECT_EQ(reply[1], static_cast<uint8_t>(expected));
    EXPECT_EQ(reply[4], static_cast<uint8_t>(expected >> 24));
    EXPECT_EQ(std::count(reply.begin() + 5, reply.end(), 0), 60) << "zero behind the entries in use";
}

}  // namespace
