// SPDX-License-Identifier: MIT
#include "protocol/Progress.h"

int ComputePercent(size_t offset, size_t imageSize)
{
    if (imageSize == 0)
        return 0;
    // The first two digits of offset / size by long division, in integers:
    // truncated, never rounded.
    const size_t tens = offset * 10 / imageSize;
    const size_t rest = offset * 10 % imageSize;
    const size_t ones = rest * 10 / imageSize;
    return static_cast<int>(tens * 10 + ones);
}
