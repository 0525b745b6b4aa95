// SPDX-License-Identifier: MIT
// The dongle's firmware version as the window shows it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "%04x.%04x": bytes 3,2 as the first number, bytes 1,0 as the second
// (09 02 01 00 -> "0001.0209").
std::string FormatVersionText(const uint8_t version[4]);
// The reply bytes of a version text in that form ("0001.0210", either case); nullopt for any other text.
std::optional<std::array<uint8_t, 4>> ParseVersionText(std::string_view text);
