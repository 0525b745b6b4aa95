// SPDX-License-Identifier: MIT
// An image from a file (--image) and the SHA-256 that names every image: what
// loads, what is refused and in which words, on every platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "protocol/Firmware.h"

namespace {

namespace fs = std::filesystem;

// The cases are the empty input, a three-byte input, and a 56-byte input whose padding spills into
// a second 64-byte block. The last is a million bytes spanning many blocks. Each digest is 64
// lowercase hex characters.
TEST(Sha256Hex, KnownDigests)
{
    const struct {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Only the first 16 characters go into the trace, so the million-byte case stays readable.
        SCOPED_TRACE(c.input.substr(0, 16));
        const std::vector<uint8_t> bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(Sha256Hex(bytes), c.hex);
    }
}

class FirmwareFile : public ::testing::Test {
protected:
    // Each test gets its own temporary folder, which is removed with everything in it afterwards.
    void TearDown() override { fs::remove_all(dir); }

    std::string Write(const fs::path& name, const std::vector<uint8_t>& bytes)
    {
        const fs::path path = dir / name;
        // The stream is a temporary, so it is flushed and closed before the path is returned and
        // the file is read.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The path is handed back as UTF-8 text, the form LoadFirmwareFile takes.
        return Utf8(path);
    }

    fs::path dir = NewTempDir("q7-firmware-file");
};

TEST_F(FirmwareFile, OnlyAReadableFileOfTheImagesSizeLoads)
{
    const struct {
        std::string path;
        std::string says;  // after "<path>: "
    } cases[] = {
        {Utf8(dir / "missing.bin"), ""},
        {Utf8(dir), "is a directory, not a firmware image"},
        {Write("empty.bin", {}), "is 0 bytes; the dongle's firmware is exactly 50584 bytes"},
        {Write("short.bin", std::vector<uint8_t>(FIRMWARE_SIZE - 1, 0x5A)),
         "is 50583 bytes; the dongle's firmware is exactly 50584 bytes"},
        {Write("long.bin", std::vector<uint8_t>(FIRMWARE_SIZE + 1, 0x5A)),
         "is 50585 bytes; the dongle's firmware is exactly 50584 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        // A refused file yields no image, and error starts with the path followed by ": ".
        EXPECT_FALSE(LoadFirmwareFile(c.path, error).has_value());
        const std::string prefix = c.path + ": ";
        ASSERT_EQ(error.substr(0, prefix.size()), prefix) << error;
        // A file that is not there is in the system's own words, which differ by system.
        if (c.says.empty())
            EXPECT_GT(error.size(), prefix.size()) << error;
        else
            EXPECT_EQ(error.substr(prefix.size()), c.says);
    }
}

TEST_F(FirmwareFile, AnImageLoadsAsItIsAndIsKnownByItsContent)
{
    // Each byte is i × 31 + 7, wrapping at 256, so the content is not the placeholder's.
    std::vector<uint8_t> vendor(FIRMWARE_SIZE);
    for (size_t i = 0; i < vendor.size(); ++i)
        vendor[i] = static_cast<uint8_t>(i * 31 + 7);
    const std::vector<uint8_t> placeholder(BuiltInImage().begin(), BuiltInImage().end());
    // A copy can test recognition by content only while the built-in image is the placeholder.
    ASSERT_TRUE(BuiltInFirmware().placeholder) << "this build carries another image than the placeholder";

    const struct {
        fs::path name;
        // These are references to the two vectors above, which outlive the loop.
        const std::vector<uint8_t>& bytes;
        bool placeholder;
    } cases[] = {
        {"vendor.bin", vendor, false},
        {"copy-of-placeholder.bin", placeholder, true},
        // Our strings are UTF-8; Windows must be given the name in its own form.
        {fs::path(u8"pr\u00fcfung \u56fa\u4ef6.bin"), vendor, false},
    };
    for (const auto& c : cases) {
        const std::string path = Write(c.name, c.bytes);
        SCOPED_TRACE(path);
        std::string error;
        const auto image = LoadFirmwareFile(path, error);
        ASSERT_TRUE(image.has_value()) << error;
        // The bytes must come back unchanged and the digest must equal Sha256Hex of the same
        // bytes. The source must start with "file " and the path. The placeholder flag and its
        // mention in source depend only on the content, never on the file name.
        EXPECT_EQ(image->bytes, c.bytes);
        EXPECT_EQ(image->sha256, Sha256Hex(c.bytes));
        EXPECT_EQ(image->placeholder, c.placeholder);
        EXPECT_EQ(image->source.find("file " + path), 0u) << image->source;
        EXPECT_EQ(image->source.find("a copy of the placeholder") != std::string::npos, c.placeholder) << image->source;
    }
}

}  // namespace
