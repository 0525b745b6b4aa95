// SPDX-License-Identifier: MIT
// The windows' --image option: a file is read, a missing or empty name is a
// usage mistake (never the built-in image), a bad file says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "window/ImageArgument.h"

namespace {

TEST(ImageArgument, TakesAFileAndRefusesAMissingOrEmptyName)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string good = (dir / "q7-window-image.bin").string();
    // The good file is exactly FIRMWARE_SIZE bytes. The short file is one byte fewer, which is the
    // Bad case below.
    std::ofstream(good, std::ios::binary) << std::string(FIRMWARE_SIZE, '\x11');
    const std::string shortFile = (dir / "q7-window-short.bin").string();
    std::ofstream(shortFile, std::ios::binary) << std::string(FIRMWARE_SIZE - 1, '\x11');

    struct Case {
        std::vector<std::string> args;
        ImageArgument expected;
        // i starts at 1, on the option itself. A separate value moves i to 2, even when that value
        // is empty. The "=" form and a bare "--image" leave i at 1.
        size_t nextIndex;  // where i is left
        std::string says;
    };
    // "--imagery" shows that a name which only begins with "--image" is not taken.
    const Case cases[] = {
        {{"tool", "--image", good}, ImageArgument::Read, 2, ""},
        {{"tool", "--image=" + good}, ImageArgument::Read, 1, ""},
        {{"tool", "--image"}, ImageArgument::Missing, 1, "--image needs a file"},
        {{"tool", "--image", ""}, ImageArgument::Missing, 2, "not an empty name"},
        {{"tool", "--image="}, ImageArgument::Missing, 1, "not an empty name"},
        {{"tool", "--image", shortFile}, ImageArgument::Bad, 2, "is 50583 bytes"},
        {{"tool", "--imagery"}, ImageArgument::NotIt, 1, ""},
        {{"tool", "--help"}, ImageArgument::NotIt, 1, ""},
    };
    for (const Case& c : cases) {
        // The last argument tells the cases apart in a failure message.
        SCOPED_TRACE(c.args.back());
        size_t i = 1;
        std::optional<FirmwareImage> image;
        std::string error;
        EXPECT_EQ(TakeImageArgument(c.args, i, image, error, LoadFirmwareFile), c.expected);
        EXPECT_EQ(i, c.nextIndex);
        // An image is produced only in the Read cases.
        EXPECT_EQ(image.has_value(), c.expected == ImageArgument::Read);
        if (c.expected == ImageArgument::Read) {
            EXPECT_EQ(image->bytes.size(), FIRMWARE_SIZE);
        }
        // An empty `says` means the error text is not checked.
        if (!c.says.empty()) {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
    // The two temporary files are removed once all cases have run.
    std::filesystem::remove(good);
    std::filesystem::remove(shortFile);
}

}  // namespace
