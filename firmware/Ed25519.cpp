// SPDX-License-Identifier: MIT
#include "firmware/Ed25519.h"

#include <sodium.h>

#include "protocol/Firmware.h"

namespace firmware {

bool Ed25519Verify(const Ed25519Key& key, std::span<const uint8_t> signature, std::span<const uint8_t> message)
{
    // sodium_init is safe to call from any thread, any number of times.
    if (sodium_init() < 0 || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

std::string KeyFingerprint(const Ed25519Key& key)
{
    return Sha256Hex(key);
}

}  // namespace firmware
