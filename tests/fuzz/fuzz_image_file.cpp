// SPDX-License-Identifier: MIT
// --image: LoadFirmwareFile on a file of any content and size. Only a file of
// exactly 50,584 bytes loads, it loads as it is, and it counts as the
// placeholder exactly when it is the placeholder.
//
// Input: a mode byte and a size change (signed, around 50,584) then, by
// mode, the file is the rest of the input as it is; the placeholder with the
// input's (offset, value) patches; or the rest of the input repeated to the size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/Firmware.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::string g_path;

void WriteFile(const std::vector<uint8_t>& bytes)
{
    const int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "open %s: %s", g_path.c_str(), std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0, "write %s: %s", g_path.c_str(), std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The placeholder oracle below compares with the built-in image.
    FUZZ_CHECK(BuiltInFirmware().placeholder, "this build carries another image than the placeholder");
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/q7-fuzz-image-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir.data()), "mkdtemp: %s", std::strerror(errno));
    g_path = dir + "/firmware.bin";
    static const std::string s_dir = dir;
    std::atexit([] {
        unlink(g_path.c_str());
        rmdir(s_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    const uint8_t mode = in.Byte() % 3;
    const auto change = static_cast<int16_t>(in.U16());
    // Mostly near the image's size, where an off-by-one would hide.
    const size_t target = static_cast<size_t>(std::max<int>(0, static_cast<int>(FIRMWARE_SIZE) + change % 64));

    std::vector<uint8_t> file;
    if (mode == 0) {
        file = in.Rest();
    } else if (mode == 1) {
        file.assign(FIRMWARE_IMAGE, FIRMWARE_IMAGE + FIRMWARE_SIZE);
        file.resize(target, 0xFF);
        while (in.Left() >= 3 && !file.empty()) {
            const size_t at = in.U16() * 7u % file.size();  // reaches the whole file from two bytes
            file[at] = in.Byte();
        }
    } else {
        const std::vector<uint8_t> pattern = in.Rest();
        file.resize(target);
        for (size_t i = 0; i < file.size(); ++i)
            file[i] = pattern.empty() ? 0 : pattern[i % pattern.size()];
    }
    WriteFile(file);

    std::string error;
    const std::optional<FirmwareImage> image = LoadFirmwareFile(g_path, error);
    FUZZ_CHECK(image.has_value() == (file.size() == FIRMWARE_SIZE), "a file of %zu bytes %s", file.size(),
               image ? "loaded" : "was refused");
    if (!image) {
        FUZZ_CHECK(error.rfind(g_path + ": ", 0) == 0, "the refusal does not name the file: %s", error.c_str());
        return 0;
    }
    FUZZ_CHECK(image->bytes == file, "the loaded bytes differ from the file's");
    const bool isPlaceholder = std::equal(file.begin(), file.end(), FIRMWARE_IMAGE);
    FUZZ_CHECK(image->placeholder == isPlaceholder, "placeholder flag %d for a file that %s the placeholder",
               image->placeholder, isPlaceholder ? "is" : "is not");
    FUZZ_CHECK(image->sha256 == Sha256Hex(file), "the hash is not the file's");
    FUZZ_CHECK(image->source.find(g_path) != std::string::npos, "the source does not name the file");
    return 0;
}
