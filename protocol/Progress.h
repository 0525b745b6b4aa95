// SPDX-License-Identifier: MIT
// Progress of the image stream, as the window shows it.
#pragma once

#include <cstddef>

#include "protocol/Firmware.h"

// Whole per cent of `imageSize` sent before the data report at `offset`,
// truncated: 0..99 for offsets inside the image.
int ComputePercent(size_t offset, size_t imageSize = FIRMWARE_SIZE);
