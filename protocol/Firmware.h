// SPDX-License-Identifier: MIT
// The firmware image built into the tool, and the running checksums the
// dongle must read back after it has taken the image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr size_t FIRMWARE_SIZE = 50584;
// Linked in from the image file chosen at configure time (see CMakeLists.txt).
extern const uint8_t FIRMWARE_IMAGE[FIRMWARE_SIZE];

inline constexpr size_t CHUNK_LEN = 63;       // image bytes per data report
inline constexpr uint8_t FILL_BYTE = 0xFF;    // pads the last report and a last partial word
inline constexpr size_t SUM_BLOCK_LEN = 64;   // bytes summed per step of the walk
inline constexpr size_t SUM_STEP_LEN = 4096;  // a checksum entry closes at every 4 KiB
inline constexpr size_t SUM_TABLE_ENTRIES = 112;

inline std::span<const uint8_t> BuiltInImage()
{
    return {FIRMWARE_IMAGE, FIRMWARE_SIZE};
}

// An image the tool can stream, with what a person needs to know about it.
struct FirmwareImage {
    std::vector<uint8_t> bytes;
    std::string sha256;  // lower-case hex
    // The generated stand-in for the vendor's firmware: it is not firmware, so
    // it may only go to a simulated dongle. Decided by content, so a copy of it
    // passed in from anywhere is still recognised.
    bool placeholder = true;
    std::string source;  // where it came from, for people
    // What its package said of it (firmware/Package.h); empty for a plain image.
    std::string fileName;        // the file it was read from, without its folder
    std::string version;         // the release, in the dongle's form ("0001.0210")
    std::string signature;       // "verified", "unsigned", "unchecked"; empty when never asked
    std::string keyFingerprint;  // the trusted key that verified it
    std::string componentId;     // the package's AppStream id
    // Why a dongle that is not simulated may not get it, beside the placeholder
    // rule: an unverified image in a build that trusts keys. Empty: it may.
    std::string realDongleRefusal;
};

// What a person is told when the placeholder was not streamed to a real dongle.
inline constexpr char PLACEHOLDER_REFUSAL_CAPTION[] = "No vendor firmware in this build";
inline constexpr char PLACEHOLDER_REFUSAL_TEXT[] = "Nothing was written to the dongle.";
inline constexpr char PLACEHOLDER_REFUSAL_ADVICE[] =
    "This build of the tool carries a placeholder image for testing, not the dongle's firmware. "
    "Writing it would leave the dongle without working firmware, so the upgrade stopped after "
    "reading the version. The dongle still runs the firmware it had.\n\n"
    "To upgrade it, start the tool with the vendor's 50,584-byte image:\n"
    "  q7-upgrade --image /path/to/firmware.bin\n"
    "or build the tool with it: cmake -DQ7_FIRMWARE_IMAGE=/path/to/firmware.bin";

// The image compiled into the tool (the placeholder unless one was supplied to the build).
const FirmwareImage& BuiltInFirmware();
// Wraps bytes from elsewhere; `source` says where they came from.
FirmwareImage MakeFirmwareImage(std::vector<uint8_t> bytes, std::string source);
// Reads a vendor image file whole. nullopt, with one line that says what is
// wrong with it, unless it is a readable regular file of exactly FIRMWARE_SIZE bytes.
std::optional<FirmwareImage> LoadFirmwareFile(const std::string& path, std::string& error);
// Why no dongle that is not simulated may get `image` (the placeholder, or an
// unverified image in a build that trusts keys); empty when one may.
std::string RealDongleRefusal(const FirmwareImage& image);

// What people are told of an image, without its bytes: where it came from,
// which release, who vouched for it.
struct ImageIdentity {
    std::string source, version, sha256, signature, keyFingerprint;
    bool placeholder = true;
    bool operator==(const ImageIdentity&) const = default;
};
ImageIdentity IdentityOf(const FirmwareImage& image);
// Lines for --version, the About box and a station's first lines: the source,
// the package's version and signature state when it came in one, and the SHA-256.
std::string DescribeImage(const ImageIdentity& image);
inline std::string DescribeImage(const FirmwareImage& image)
{
    return DescribeImage(IdentityOf(image));
}
std::string Sha256Hex(std::span<const uint8_t> bytes);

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
