// SPDX-License-Identifier: MIT
#include "protocol/Firmware.h"

#include <algorithm>

#include "protocol/ImageFile.h"
#include "protocol/Sha256.h"

// Lays each entry out as four bytes, least significant first, as in the dongle's replies:
// 0x11223344 becomes 44 33 22 11. Unused entries stay zero and give zero bytes, which a full
// 64-byte read-back reply is compared against.
std::array<uint8_t, SUM_TABLE_ENTRIES * 4> ChecksumTable::Bytes() const
{
    std::array<uint8_t, SUM_TABLE_ENTRIES * 4> bytes{};
    for (size_t i = 0; i < SUM_TABLE_ENTRIES; ++i)
        for (size_t b = 0; b < 4; ++b)
            bytes[4 * i + b] = static_cast<uint8_t>(entries[i] >> (8 * b));
    return bytes;
}

namespace {

// Sums past SUM_TABLE_ENTRIES are dropped, so an oversized image keeps its first entries and never
// writes past the array.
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

    // Each 64-byte block is copied into a buffer filled with FILL_BYTE first, so a short last
    // block is padded. Its word count rounds up: a 5-byte tail gives two words, the second being
    // byte 4 | 0xFFFFFF00.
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
        // An entry closes where the summed words end on a 4 KiB boundary, or at the last block. An
        // image that ends on a boundary meets both tests but still gets one entry. For
        // FIRMWARE_SIZE (50584) this gives 12 boundary entries and one for the 24-byte last block:
        // 13 in all.
        if (end % SUM_STEP_LEN == 0 || lastBlock)
            Append(table, sum);
    }

    // Each started group of four fill bytes counts as one 0xFFFFFFFF word.
    for (size_t g = 0; g < fillCount; g += 4) {
        // Adding a 0xFFFFFFFF word modulo 2^32 is the same as subtracting 1. FillCountFor(50584)
        // is 5, so there are two groups and the sum drops by 2.
        sum -= 1;
        // A new entry opens only where the fill crosses a 4 KiB boundary, or when the table is
        // still empty, so the write below always has an entry to hit.
        if ((size + g + 4) % SUM_STEP_LEN == 0 || table.count == 0)
            Append(table, sum);
        // The last entry is overwritten with the running total, so the final checksum includes the
        // fill.
        table.entries[table.count - 1] = sum;
    }
    return table;
}

// Returns an empty string when Sha256 gives no digest, and MakeFirmwareImage reads that as a
// placeholder. Each byte becomes two lower-case digits, high nibble first: 0x3a gives "3a".
std::string Sha256Hex(std::span<const uint8_t> bytes)
{
    const auto digest = Sha256(bytes);
    if (!digest)
        return {};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : *digest) {
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
    }
    return out;
}

FirmwareImage MakeFirmwareImage(std::vector<uint8_t> bytes, std::string source)
{
    FirmwareImage image;
    image.sha256 = Sha256Hex(bytes);
    // An image we cannot hash is one we cannot vouch for.
    image.placeholder = image.sha256.empty() || image.sha256 == Q7_PLACEHOLDER_SHA256;
    image.bytes = std::move(bytes);
    image.source = std::move(source);
    return image;
}

const FirmwareImage& BuiltInFirmware()
{
    // Built once, on the first call. C++ guarantees that this static is initialised only once,
    // even across threads.
    static const FirmwareImage image = [] {
        FirmwareImage i = MakeFirmwareImage({FIRMWARE_IMAGE, FIRMWARE_IMAGE + FIRMWARE_SIZE}, {});
        i.source = i.placeholder ? "built-in placeholder" : "built-in image supplied at build time";
        // As the release judged the image's package; nothing for a plain image.
        i.version = Q7_BUILTIN_VERSION;
        i.signature = Q7_BUILTIN_SIGNATURE;
        i.keyFingerprint = Q7_BUILTIN_KEY;
        i.componentId = Q7_BUILTIN_COMPONENT;
        return i;
    }();
    return image;
}

std::optional<FirmwareImage> LoadFirmwareFile(const std::string& path, std::string& error)
{
    auto fail = [&](const std::string& why) {
        error = path + ": " + why;
        return std::nullopt;
    };
    // An unset variable, not a file: never the built-in image in its place.
    if (path.empty()) {
        error = "an empty file name: name the image file";
        return std::nullopt;
    }
    CImageFile file(path);
    if (!file.IsOpen())
        return fail(file.Error());
    CImageFile::Type type;
    uint64_t size = 0;
    if (!file.Status(type, size))
        return fail(file.Error());
    if (type == CImageFile::Type::Directory)
        return fail("is a directory, not a firmware image");
    if (type != CImageFile::Type::Regular)
        return fail("is not a regular file");
    if (size != FIRMWARE_SIZE)
        return fail("is " + std::to_string(size) + " bytes; the dongle's firmware is exactly " +
                    std::to_string(FIRMWARE_SIZE) + " bytes");
    std::vector<uint8_t> bytes(FIRMWARE_SIZE);
    size_t got = 0;
    // Read may return fewer bytes than asked for, so the loop keeps going. A 0 before all
    // FIRMWARE_SIZE bytes are in means the file got shorter after Status reported its size.
    while (got < bytes.size()) {
        const int64_t n = file.Read(bytes.data() + got, bytes.size() - got);
        if (n < 0)
            return fail(file.Error());
        if (n == 0)
            return fail("shrank while it was read");
        got += static_cast<size_t>(n);
    }
    // One byte more means it grew while it was read: not the file that was checked.
    uint8_t extra;
    if (file.Read(&extra, 1) > 0)
        return fail("grew while it was read");
    FirmwareImage image = MakeFirmwareImage(std::move(bytes), "file " + path);
    if (image.placeholder)
        image.source += ", a copy of the placeholder";
    return image;
}

std::string RealDongleRefusal(const FirmwareImage& image)
{
    // The placeholder refusal is checked first and wins over any realDongleRefusal.
    if (image.placeholder)
        return "the image is a placeholder, not the dongle's firmware (" + image.source +
               "; --image takes the vendor's package)";
    return image.realDongleRefusal;
}

ImageIdentity IdentityOf(const FirmwareImage& image)
{
    return {image.source, image.version, image.sha256, image.signature, image.keyFingerprint, image.placeholder};
}

std::string DescribeImage(const ImageIdentity& image)
{
    // The source and sha256 lines are always present. The version and signature lines appear only
    // when they are non-empty, and the key appears only in brackets after a signature.
    std::string text = "firmware image: " + image.source;
    if (image.placeholder)
        text += " (not the vendor's firmware: simulated dongles only)";
    if (!image.version.empty())
        text += "\nversion: " + image.version;
    if (!image.signature.empty())
        text += "\nsignature: " + image.signature +
                (image.keyFingerprint.empty() ? std::string() : " (key " + image.keyFingerprint + ")");
    return text + "\nsha256: " + image.sha256;
}
