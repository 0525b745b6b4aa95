// SPDX-License-Identifier: MIT
// SHA-1, only for deriving GUIDs from instance ids as fwupd does (UUID
// version 5); nothing is trusted on it. From the system, one file each:
// OpenSSL on Linux, CNG on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace firmware {

std::optional<std::array<uint8_t, 20>> Sha1(std::span<const uint8_t> bytes);

}  // namespace firmware
