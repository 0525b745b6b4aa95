// SPDX-License-Identifier: MIT
// The windows' one option of their own, --image FILE, read the same way by
// the Qt and the Win32 window: an empty or missing file name is a mistake,
// never the built-in image (an unset variable in a desktop file or script).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Firmware.h"

enum class ImageArgument {
    NotIt,    // args[i] is some other argument
    Read,     // the image is in `image`; i is on the last argument taken
    Missing,  // --image with no file name, or an empty one: a usage mistake
    Bad,      // the file is no image the dongle can take; `error` says why
};

// Reads the file a window was given: the program's own rule of what it may write.
using ImageLoader = std::function<std::optional<FirmwareImage>(const std::string& path, std::string& error)>;

// Looks at args[i]: "--image FILE" or "--image=FILE".
ImageArgument TakeImageArgument(const std::vector<std::string>& args, size_t& i, std::optional<FirmwareImage>& image,
                                std::string& error, const ImageLoader& load);
