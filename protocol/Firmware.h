// The firmware image built into the tool, and the running checksums the
// dongle must read back after it has taken the image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t FIRMWARE_SIZE = 50584;
// Linked in from the image file chosen at configure time (see CMakeLists.txt).
extern const uint8_t FIRMWARE_IMAGE[FIRMWARE_SIZE];

inline constexpr size_t CHUNK_LEN = 63;            // image bytes per data report
inline constexpr uint8_t FILL_BYTE = 0xFF;         // pads the last report and a last partial word
inline constexpr size_t SUM_BLOCK_LEN = 64;        // bytes summed per step of the walk
inline constexpr size_t SUM_STEP_LEN = 4096;       // a checksum entry closes at every 4 KiB
inline constexpr size_t SUM_TABLE_ENTRIES = 112;

inline std::span<const uint8_t> BuiltInImage()
{
    return {FIRMWARE_IMAGE, FIRMWARE_SIZE};
}

// Fill bytes that the last data report of an image of `size` bytes carries.
constexpr size_t FillCountFor(size_t size)
{
    return (CHUNK_LEN - size % CHUNK_LEN) % CHUNK_LEN;
}

struct ChecksumTable {
    // Least significant byte first in the dongle's replies; entries behind
    // `count` stay zero, and the read-back comparison relies on that.
    std::array<uint32_t, SUM_TABLE_ENTRIES> entries{};
    size_t count = 0;

    // The table as the dongle sends it: four bytes an entry, LSB first.
    std::array<uint8_t, SUM_TABLE_ENTRIES * 4> Bytes() const;
};

// Cumulative 32-bit sums of `image` up to every 4 KiB and to its end, with the
// `fillCount` fill bytes of the last data report counted as 0xFFFFFFFF words.
// An image that would need more than SUM_TABLE_ENTRIES entries keeps the first ones.
ChecksumTable ComputeBlockChecksums(size_t fillCount, std::span<const uint8_t> image = BuiltInImage());
