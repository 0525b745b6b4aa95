// SPDX-License-Identifier: MIT
// Writes the image the vendorimage scenario hands to `q7-upgrade --image`:
// FIRMWARE_SIZE bytes, the same on every run, and unlike the built-in image
// (e2e-check makes sure), so that a run which streams the built-in bytes
// instead cannot pass.
//
//   e2e-test-image FILE
#include "protocol/Firmware.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: e2e-test-image FILE\n";
        return 2;
    }
    static const char header[] = "Q7 e2e test image - stands in for a supplied firmware file\n";
    std::vector<uint8_t> image(header, header + sizeof header);
    // xorshift32 with a seed of its own: no long runs, so a report sent twice,
    // dropped or shifted shows as a mismatch at its own offset.
    uint32_t state = 0x7E57F1A5;
    while (image.size() < FIRMWARE_SIZE) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        for (int i = 0; i < 4; ++i)
            image.push_back(static_cast<uint8_t>(state >> (8 * i)));
    }
    image.resize(FIRMWARE_SIZE);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::cerr << "e2e-test-image: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
