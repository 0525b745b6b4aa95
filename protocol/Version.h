// SPDX-License-Identifier: MIT
// The dongle's firmware version as the window shows it.
#pragma once

#include <cstdint>
#include <string>

// "%04x.%04x": bytes 3,2 as the first number, bytes 1,0 as the second
// (09 02 01 00 -> "0001.0209").
std::string FormatVersionText(const uint8_t version[4]);
