// SPDX-License-Identifier: MIT
#include "protocol/Version.h"

#include <cstdio>

std::string FormatVersionText(const uint8_t version[4])
{
    const unsigned high = version[2] | version[3] << 8;
    const unsigned low = version[0] | version[1] << 8;
    char text[16];
    std::snprintf(text, sizeof text, "%04x.%04x", high, low);
    return text;
}
