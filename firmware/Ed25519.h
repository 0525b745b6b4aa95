// SPDX-License-Identifier: MIT
// Ed25519 signatures (RFC 8032) as jcat-tool makes them: a plain 64-byte
// signature over a file's bytes, checked with a raw 32-byte public key.
// libsodium on both platforms, so both judge a signature alike.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace firmware {

using Ed25519Key = std::array<uint8_t, 32>;

bool Ed25519Verify(const Ed25519Key& key, std::span<const uint8_t> signature, std::span<const uint8_t> message);

// How people tell keys apart: the SHA-256 of the raw key, lower-case hex.
std::string KeyFingerprint(const Ed25519Key& key);

}  // namespace firmware
