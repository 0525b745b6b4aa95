// SPDX-License-Identifier: MIT
// ParseReportDescriptor on any bytes: it reads only what it is given, and what
// it reports hangs together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "device/hid/hidraw/ReportDescriptor.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

bool SameCaps(const HidCollectionCaps& a, const HidCollectionCaps& b)
{
    return a.UsagePage == b.UsagePage && a.Usage == b.Usage && a.InputReportByteLength == b.InputReportByteLength &&
           a.OutputReportByteLength == b.OutputReportByteLength &&
           a.FeatureReportByteLength == b.FeatureReportByteLength && a.InputReportIds == b.InputReportIds;
}

// A copy of exactly `size` bytes on the heap, so that a read past them is
// AddressSanitizer's to see.
ReportDescriptorInfo ParseCopy(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    return ParseReportDescriptor(size ? copy.get() : nullptr, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ReportDescriptorInfo info = ParseReportDescriptor(data, size);

    // Each collection takes a Collection and an End Collection item.
    FUZZ_CHECK(info.Collections.size() <= size / 2, "%zu collections from %zu bytes", info.Collections.size(), size);
    for (const HidCollectionCaps& c : info.Collections) {
        FUZZ_CHECK(std::is_sorted(c.InputReportIds.begin(), c.InputReportIds.end()) &&
                       std::adjacent_find(c.InputReportIds.begin(), c.InputReportIds.end()) == c.InputReportIds.end(),
                   "input report ids not sorted and unique");
        // Every input report counts its id byte, so one that exists is at least 1 byte long.
        FUZZ_CHECK((c.InputReportByteLength == 0) == c.InputReportIds.empty(), "input length %u with %zu ids",
                   c.InputReportByteLength, c.InputReportIds.size());
        if (!info.NumberedInputReports)
            FUZZ_CHECK(c.InputReportIds.empty() || c.InputReportIds == std::vector<uint8_t>{0},
                       "ids other than 0 without numbered input reports");
    }

    // Items are read in order and a closed collection is final: a descriptor
    // cut short reports a prefix of the whole one's collections. The last
    // byte picks the cut, so that the fuzzer steers it.
    const size_t cut = size ? size_t{data[size - 1]} * size / 256 : 0;
    const ReportDescriptorInfo part = ParseCopy(data, cut);
    FUZZ_CHECK(part.Collections.size() <= info.Collections.size(), "a prefix of %zu bytes has more collections", cut);
    for (size_t i = 0; i < part.Collections.size(); ++i)
        FUZZ_CHECK(SameCaps(part.Collections[i], info.Collections[i]),
                   "collection %zu differs after a cut at %zu bytes", i, cut);
    FUZZ_CHECK(!part.NumberedInputReports || info.NumberedInputReports, "numbered in a prefix, not in the whole");
    return 0;
}
