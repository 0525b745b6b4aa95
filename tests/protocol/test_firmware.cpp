// SPDX-License-Identifier: MIT
// The built-in image, its checksum table, the progress value and the version text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Firmware.h"
#include "protocol/Progress.h"
#include "protocol/Version.h"

namespace {

struct ChecksumCase {
    const char* name;
    std::vector<uint8_t> image;
    size_t fillCount;
    std::vector<uint32_t> entries;
};

// Each expected entry is a wrapping 32-bit sum of little-endian words, where fill and padding
// bytes are 0xFF, so each such word adds 0xFFFFFFFF. First case: 1 + 2 = 3, and 8 + 55 = 63 bytes
// pad to 16 words, so the 14 fill words give 3 − 14 = 0xFFFFFFF5. Second case: 1024 words of
// 0x01010101 wrap to 0x04040400 at 4 KiB, then one more word and 15 fill words give 0x050504F2.
// Fourth case: 16 words of 0xFFFFFFFF give 0xFFFFFFF0.
TEST(BlockChecksums, WorkedExamples)
{
    const std::vector<ChecksumCase> cases = {
        {"two words, 55 fill bytes", {0x01, 0, 0, 0, 0x02, 0, 0, 0}, 55, {0xFFFFFFF5}},
        {"4100 bytes of 0x01", std::vector<uint8_t>(4100, 0x01), 58, {0x04040400, 0x050504F2}},
        {"4092 zero bytes, fill opens a new 4 KiB entry",
         std::vector<uint8_t>(4092, 0x00),
         3,
         {0x00000000, 0xFFFFFFFF}},
        {"63 bytes of 0xFF, padded last word", std::vector<uint8_t>(63, 0xFF), 0, {0xFFFFFFF0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the third case the first entry holds only the 1023 zero words, and the single fill
        // word makes a second entry of its own.
        const ChecksumTable table = ComputeBlockChecksums(c.fillCount, c.image);
        // The count must match before entries are indexed, so a mismatch stops this case instead
        // of reading past the expected list.
        ASSERT_EQ(table.count, c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i)
            EXPECT_EQ(table.entries[i], c.entries[i]) << "entry " << i;
        // The table has room for SUM_TABLE_ENTRIES entries, and every slot past count must stay
        // zero.
        for (size_t i = c.entries.size(); i < SUM_TABLE_ENTRIES; ++i)
            ASSERT_EQ(table.entries[i], 0u) << "entry " << i << " behind those in use";
    }
}

TEST(BlockChecksums, BuiltInImageAgreesWithAPlainWordSum)
{
    // As in every case above, image plus fill is a multiple of 63 bytes: 50584 + 5 = 50589 = 803 ×
    // 63.
    ASSERT_EQ(FillCountFor(FIRMWARE_SIZE), 5u);
    const ChecksumTable table = ComputeBlockChecksums(5);

    // Running totals of little-endian words, taken at every 4 KiB and at the end.
    std::vector<uint32_t> expected;
    uint32_t sum = 0;
    // 50584 is a multiple of 4, so no word reads past the image.
    for (size_t at = 0; at < FIRMWARE_SIZE; at += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4; ++b)
            word |= uint32_t{FIRMWARE_IMAGE[at + b]} << (8 * b);
        sum += word;
        // An entry falls after each full 4 KiB: 12 × 4096 = 49152, so the trailing 1432 bytes
        // reach only the final entry.
        if ((at + 4) % 4096 == 0)
            expected.push_back(sum);
    }
    ASSERT_EQ(expected.size(), 12u);
    expected.push_back(sum - 2);  // two started groups of fill bytes, one 0xFFFFFFFF word each

    // Twelve 4 KiB entries plus the final one.
    ASSERT_EQ(table.count, 13u);
    for (size_t i = 0; i < 13; ++i)
        EXPECT_EQ(table.entries[i], expected[i]) << "entry " << i;
    for (size_t i = 13; i < SUM_TABLE_ENTRIES; ++i)
        EXPECT_EQ(table.entries[i], 0u) << "entry " << i;

    // The wire layout: least significant byte first.
    const auto bytes = table.Bytes();
    // Bytes 0 and 3 are the low and high bytes of entry 0, and entry 12 starts at byte 12 × 4 =
    // 48.
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(expected[0]));
    EXPECT_EQ(bytes[3], static_cast<uint8_t>(expected[0] >> 24));
    EXPECT_EQ(bytes[48], static_cast<uint8_t>(expected[12]));
}

TEST(BlockChecksums, WithoutFillTheLastEntryIsThePlainSum)
{
    std::vector<uint8_t> image(126);  // 2 x 63: no fill
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    // 126 = 2 × 63, so no fill is needed.
    ASSERT_EQ(FillCountFor(image.size()), 0u);
    uint32_t sum = 0;
    // The reference reads 32 words up to byte 128, and the two bytes past 126 count as 0xFF
    // padding of the last word.
    for (size_t at = 0; at < 128; at += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4; ++b)
            word |= uint32_t{at + b < image.size() ? image[at + b] : uint8_t{0xFF}} << (8 * b);
        sum += word;
    }
    const ChecksumTable table = ComputeBlockChecksums(0, image);
    ASSERT_EQ(table.count, 1u);
    EXPECT_EQ(table.entries[0], sum);
}

TEST(BuiltInImage, IsThePlaceholderOfTheRightSize)
{
    EXPECT_EQ(BuiltInImage().size(), 50584u);
    const std::string head(reinterpret_cast<const char*>(FIRMWARE_IMAGE), 2);
    EXPECT_EQ(head, "Q7") << "the placeholder starts with its readable header";
}

// ComputePercent truncates offset × 100 / 50584. Offset 505 gives 50500 / 50584, which is 0; 506
// gives 1; 5059 gives 10. The last offset, 50583, still gives 99 and never 100.
TEST(Progress, PercentOfOffsets)
{
    const struct {
        size_t offset;
        int percent;
    } cases[] = {
        {0, 0},      {504, 0},    {505, 0},    {506, 1},    {567, 1},    {1071, 2},   {2583, 5},
        {5040, 9},   {5058, 9},   {5059, 10},  {5103, 10},  {10080, 19}, {10143, 20}, {25263, 49},
        {25326, 50}, {50022, 98}, {50085, 99}, {50526, 99}, {50583, 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComputePercent(c.offset), c.percent) << "offset " << c.offset;
}

TEST(Progress, TruncatesLikeAWideDivisionAtEveryOffset)
{
    for (size_t offset = 0; offset < FIRMWARE_SIZE; ++offset) {
        // The reference uses a 64-bit product, so it cannot overflow at any offset.
        const auto expected = static_cast<int>(uint64_t{offset} * 100 / FIRMWARE_SIZE);
        ASSERT_EQ(ComputePercent(offset), expected) << "offset " << offset;
    }
}

// Bytes 3 and 2 come first, then 1 and 0, each as two lowercase hex digits: {09, 02, 01, 00} gives
// "0001.0209".
TEST(VersionText, FormatsBytesThreeTwoThenOneZero)
{
    const struct {
        uint8_t bytes[4];
        const char* text;
    } cases[] = {
        {{0x09, 0x02, 0x01, 0x00}, "0001.0209"},
        {{0x00, 0x00, 0x00, 0x00}, "0000.0000"},
        {{0x34, 0x12, 0xcd, 0xab}, "abcd.1234"},
        {{0xff, 0xff, 0xff, 0xff}, "ffff.ffff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatVersionText(c.bytes), c.text);
}

}  // namespace
