// SPDX-License-Identifier: MIT
// ParseMetainfo on any text (seeded with a package's metainfo). What it
// accepts names a component, a device and a release; a checksum it keeps is
// a SHA-256, and the version it maps is in the dongle's form.
#include <string_view>

#include "firmware/Metainfo.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    const auto info = firmware::ParseMetainfo({reinterpret_cast<const char*>(data), size}, error);
    if (!info) {
        FUZZ_CHECK(!error.empty(), "a refusal without a reason");
        return 0;
    }
    FUZZ_CHECK(!info->componentId.empty() && !info->guids.empty() && !info->releaseVersion.empty(),
               "accepted an incomplete component");
    FUZZ_CHECK(info->contentSha256.empty() || info->contentSha256.size() == 64, "a checksum of %zu digits",
               info->contentSha256.size());
    if (const auto v = firmware::DongleVersion(info->releaseVersion))
        FUZZ_CHECK(v->size() == 9 && (*v)[4] == '.' && firmware::VersionNumber(*v), "mapped to %s", v->c_str());
    return 0;
}
