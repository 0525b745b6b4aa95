// SPDX-License-Identifier: MIT
// ParseJcat on any bytes (seeded with a catalog jcat-tool made). What it
// accepts has an id per item, 64-byte signatures and 64-digit checksums.
#include "firmware/Jcat.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    const auto items = firmware::ParseJcat({data, size}, error);
    if (!items) {
        FUZZ_CHECK(!error.empty(), "a refusal without a reason");
        return 0;
    }
    for (const auto& item : *items) {
        FUZZ_CHECK(!item.id.empty(), "an item without id");
        for (const auto& signature : item.ed25519)
            FUZZ_CHECK(signature.size() == 64, "a signature of %zu bytes", signature.size());
        for (const auto& sum : item.sha256)
            FUZZ_CHECK(sum.size() == 64, "a checksum of %zu digits", sum.size());
    }
    return 0;
}
