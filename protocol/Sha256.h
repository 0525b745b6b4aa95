// SPDX-License-Identifier: MIT
// SHA-256 from the system's cryptography: OpenSSL on Linux, CNG (bcrypt.dll)
// on Windows. One file each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

using Sha256Digest = std::array<uint8_t, 32>;

// nullopt when the system could not compute it.
std::optional<Sha256Digest> Sha256(std::span<const uint8_t> bytes);
