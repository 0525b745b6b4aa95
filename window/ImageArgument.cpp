// SPDX-License-Identifier: MIT
#include "window/ImageArgument.h"

ImageArgument TakeImageArgument(const std::vector<std::string>& args, size_t& i, std::optional<FirmwareImage>& image,
                                std::string& error, const ImageLoader& load)
{
    const std::string& arg = args[i];
    std::string path;
    if (arg == "--image") {
        if (i + 1 >= args.size()) {
            error = "--image needs a file";
            return ImageArgument::Missing;
        }
        // i moves onto the file name, so the caller's loop goes on after it; "--image" as the last
        // argument is Missing.
        path = args[++i];
    } else if (arg.starts_with("--image=")) {
        // Skips the 8 characters of "--image="; "--image=" alone leaves an empty path, which is
        // Missing below.
        path = arg.substr(8);
    } else {
        return ImageArgument::NotIt;
    }
    if (path.empty()) {
        error = "--image needs a file, not an empty name";
        return ImageArgument::Missing;
    }
    image = load(path, error);
    if (!image) {
        // The loader's reason is kept and marked as this option's.
        error = "--image " + error;
        return ImageArgument::Bad;
    }
    return ImageArgument::Read;
}
