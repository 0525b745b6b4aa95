// SPDX-License-Identifier: MIT
#include "firmware/Sha1.h"

#include <openssl/evp.h>

namespace firmware {

std::optional<std::array<uint8_t, 20>> Sha1(std::span<const uint8_t> bytes)
{
    std::array<uint8_t, 20> digest;
    unsigned int len = 0;
    // EVP_Digest reports the digest length; anything but success with exactly 20 bytes gives
    // nullopt, never a partial digest.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != digest.size())
        return std::nullopt;
    return digest;
}

}  // namespace firmware
