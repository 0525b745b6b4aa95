// SPDX-License-Identifier: MIT
// CNG's SHA-1 provider, opened for each hash: a GUID or two per package.
#include "firmware/Sha1.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>

namespace firmware {

std::optional<std::array<uint8_t, 20>> Sha1(std::span<const uint8_t> bytes)
{
    // Instance ids are short: one ULONG count holds any input this sees.
    if (bytes.size() > 0xFFFFFFFFu)
        return std::nullopt;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0)
        return std::nullopt;
    std::optional<std::array<uint8_t, 20>> result;
    std::array<uint8_t, 20> digest;
    if (BCryptHash(algorithm, nullptr, 0, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()),
                   digest.data(), static_cast<ULONG>(digest.size())) >= 0)
        result = digest;
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return result;
}

}  // namespace firmware
