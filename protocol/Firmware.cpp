#include "protocol/Firmware.h"

#include <algorithm>

std::array<uint8_t, SUM_TABLE_ENTRIES * 4> ChecksumTable::Bytes() const
{
    std::array<uint8_t, SUM_TABLE_ENTRIES * 4> bytes{};
    for (size_t i = 0; i < SUM_TABLE_ENTRIES; ++i)
        for (size_t b = 0; b < 4; ++b)
            bytes[4 * i + b] = static_cast<uint8_t>(entries[i] >> (8 * b));
    return bytes;
}

namespace {

void Append(ChecksumTable& table, uint32_t sum)
{
    if (table.count < SUM_TABLE_ENTRIES)
        table.entries[table.count++] = sum;
}

}  // namespace

ChecksumTable ComputeBlockChecksums(size_t fillCount, std::span<const uint8_t> image)
{
    ChecksumTable table;
    uint32_t sum = 0;  // never reset: every entry is a total from offset 0
    const size_t size = image.size();

    for (size_t p = 0; p < size; p += SUM_BLOCK_LEN) {
        const size_t n = std::min(SUM_BLOCK_LEN, size - p);
        uint8_t work[SUM_BLOCK_LEN];
        std::fill(std::begin(work), std::end(work), FILL_BYTE);
        std::copy_n(image.begin() + static_cast<ptrdiff_t>(p), n, work);

        const size_t words = (n + 3) / 4;
        for (size_t w = 0; w < words; ++w)
            sum += uint32_t{work[4 * w]} | uint32_t{work[4 * w + 1]} << 8 | uint32_t{work[4 * w + 2]} << 16 |
                   uint32_t{work[4 * w + 3]} << 24;

        const size_t end = p + 4 * words;
        const bool lastBlock = p + SUM_BLOCK_LEN >= size;
        if (end % SUM_STEP_LEN == 0 || lastBlock)
            Append(table, sum);
    }

    // Each started group of four fill bytes counts as one 0xFFFFFFFF word.
    for (size_t g = 0; g < fillCount; g += 4) {
        sum -= 1;
        if ((size + g + 4) % SUM_STEP_LEN == 0 || table.count == 0)
            Append(table, sum);
        table.entries[table.count - 1] = sum;
    }
    return table;
}
