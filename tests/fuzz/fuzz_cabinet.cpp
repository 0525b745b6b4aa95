// SPDX-License-Identifier: MIT
// ReadCabinet on any bytes (seeded with a package gcab made). Whatever it
// accepts has plain, distinct names and stays within the limits it was given.
#include <set>

#include "firmware/Cabinet.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    firmware::CabinetLimits limits;
    limits.maxFileSize = 64 * 1024;
    limits.maxTotalSize = 96 * 1024;
    std::string error;
    const auto files = firmware::ReadCabinet({data, size}, error, limits);
    if (!files) {
        FUZZ_CHECK(!error.empty(), "a refusal without a reason");
        return 0;
    }
    std::set<std::string> names;
    size_t total = 0;
    for (const auto& f : *files) {
        FUZZ_CHECK(!f.name.empty() && f.name.find_first_of("/\\:") == std::string::npos && f.name != "..",
                   "accepted the name %s", f.name.c_str());
        FUZZ_CHECK(names.insert(f.name).second, "accepted %s twice", f.name.c_str());
        FUZZ_CHECK(f.bytes.size() <= limits.maxFileSize, "a file of %zu bytes", f.bytes.size());
        total += f.bytes.size();
    }
    FUZZ_CHECK(total <= limits.maxTotalSize, "%zu bytes in all", total);
    return 0;
}
