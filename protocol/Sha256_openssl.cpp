// SPDX-License-Identifier: MIT
#include "protocol/Sha256.h"

#include <openssl/evp.h>

std::optional<Sha256Digest> Sha256(std::span<const uint8_t> bytes)
{
    Sha256Digest digest;
    unsigned int len = 0;
    // EVP_Digest returns 1 on success and sets len to the bytes written; anything other than 32
    // bytes counts as a failure.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest.size())
        return std::nullopt;
    return digest;
}
