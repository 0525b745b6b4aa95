// SPDX-License-Identifier: MIT
#include "protocol/StatusText.h"

#include <cstdio>

// Entries follow StatusTextId order. Each text, with its terminator, must fit in STATUS_TEXT_SLOT
// bytes.
const char g_StatusTexts[STATUS_TEXT_COUNT][STATUS_TEXT_SLOT] = {
    "Connected", "Checking", "PASS", "Gamepad Upgrade Tool", "Plug again", "FAIL", "Disconnected", "Downloading",
};

std::string PercentText(int value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d%%", value);
    return buf;
}
