// SPDX-License-Identifier: MIT
// CNG's SHA-256 provider, opened for each hash: the tool hashes an image or
// two per run, so there is nothing worth keeping open.
#include "protocol/Sha256.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace {

bool Ok(NTSTATUS status)
{
    return status >= 0;
}

}  // namespace

std::optional<Sha256Digest> Sha256(std::span<const uint8_t> bytes)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!Ok(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return std::nullopt;
    std::optional<Sha256Digest> result;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (Ok(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        bool fed = true;
        // BCryptHashData takes a ULONG count: feed it in pieces that fit.
        for (size_t at = 0; fed && at < bytes.size();) {
            const ULONG n = static_cast<ULONG>(std::min<size_t>(bytes.size() - at, ULONG_MAX));
            fed = Ok(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + at), n, 0));
            at += n;
        }
        Sha256Digest digest;
        if (fed && Ok(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0)))
            result = digest;
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return result;
}
