// SPDX-License-Identifier: MIT
// Status codes and the fixed status texts a run shows, by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : int32_t { STATUS_NONE = 0, STATUS_OK = 1, STATUS_FAIL = 2, STATUS_BUSY = 3 };

enum StatusTextId {
    TEXT_CONNECTED,
    TEXT_CHECKING,
    TEXT_PASS,
    TEXT_TITLE,
    TEXT_PLUG_AGAIN,
    TEXT_FAIL,
    TEXT_DISCONNECTED,
    TEXT_DOWNLOADING,
    STATUS_TEXT_COUNT
};
inline constexpr size_t STATUS_TEXT_SLOT = 52;
extern const char g_StatusTexts[STATUS_TEXT_COUNT][STATUS_TEXT_SLOT];

// "%d%%" of a percentage value.
std::string PercentText(int value);
