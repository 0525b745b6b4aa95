// SPDX-License-Identifier: MIT
#include "device/hid/hidraw/ReportDescriptor.h"

#include <algorithm>
#include <limits>
#include <map>

namespace {

// Item types and tags of the short item prefix (HID 1.11, 6.2.2).
enum : uint8_t { TYPE_MAIN = 0, TYPE_GLOBAL = 1, TYPE_LOCAL = 2, TYPE_RESERVED = 3 };
// Main item tags used here: the three data items (Input, Output, Feature) and the two that open
// and close collections.
enum : uint8_t {
    MAIN_INPUT = 0x8,
    MAIN_OUTPUT = 0x9,
    MAIN_COLLECTION = 0xA,
    MAIN_FEATURE = 0xB,
    MAIN_END_COLLECTION = 0xC,
};
enum : uint8_t {
    GLOBAL_USAGE_PAGE = 0x0,
    GLOBAL_REPORT_SIZE = 0x7,
    GLOBAL_REPORT_ID = 0x8,
    GLOBAL_REPORT_COUNT = 0x9,
    GLOBAL_PUSH = 0xA,
    GLOBAL_POP = 0xB,
};
enum : uint8_t { LOCAL_USAGE = 0x0 };
constexpr uint8_t LONG_ITEM_PREFIX = 0xFE;

// Garbage could push without end; real descriptors nest a few levels at most.
constexpr size_t MAX_PUSH_DEPTH = 64;

// The global state that affects the caps: Push and Pop save and restore all four fields as a unit,
// report id included.
struct Globals {
    uint32_t usagePage = 0;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

// KIND_COUNT is only the array size for OpenCollection::bits; a main item that is none of the
// three kinds gets -1 instead.
enum ReportKind { KIND_INPUT, KIND_OUTPUT, KIND_FEATURE, KIND_COUNT };

// One record covers everything inside a top-level collection, nested collections included: their
// data items add to the same per-id bit counts.
struct OpenCollection {
    HidCollectionCaps caps;
    std::map<uint8_t, uint64_t> bits[KIND_COUNT];  // per report id
};

// Clamps at the maximum instead of wrapping, so garbage sizes give a huge length rather than a
// small wrong one.
uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Rounds each id's bits up to whole bytes, adds the id byte and keeps the largest: 12 bits gives 2
// + 1 = 3. An empty map gives 0, and the result is clamped to 65535.
uint16_t LongestReport(const std::map<uint8_t, uint64_t>& bits)
{
    uint64_t longest = 0;
    for (const auto& [id, n] : bits) {
        const uint64_t bytes = SaturatingAdd(n / 8 + (n % 8 != 0), 1);  // + the report id byte
        longest = std::max(longest, bytes);
    }
    return static_cast<uint16_t>(std::min<uint64_t>(longest, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

// Null data is read as an empty descriptor, which gives no collections and no Malformed flag.
ReportDescriptorInfo ParseReportDescriptor(const uint8_t* data, size_t size)
{
    ReportDescriptorInfo info;
    if (!data)
        size = 0;

    Globals globals;
    std::vector<Globals> stack;
    // Only the first Usage before a main item counts; its size is kept because a 4-byte usage
    // carries its own page.
    bool haveUsage = false;
    uint32_t firstUsage = 0;
    uint8_t firstUsageSize = 0;
    size_t depth = 0;  // collection nesting; 0 = outside every collection
    OpenCollection current;

    size_t pos = 0;
    while (pos < size) {
        const uint8_t prefix = data[pos];
        // A long item needs its prefix, size and tag bytes (3) before its data size can be checked
        // against what remains.
        if (prefix == LONG_ITEM_PREFIX) {
            // Long item: prefix, data size, tag, data. No long item tags are
            // defined, so its data is skipped.
            if (size - pos < 3) {
                info.Malformed = true;
                break;
            }
            const size_t dataSize = data[pos + 1];
            if (size - pos - 3 < dataSize) {
                info.Malformed = true;
                break;
            }
            pos += 3 + dataSize;
            continue;
        }

        // The size code 3 means 4 bytes. Prefix 0x75 gives size 1, type 1 (global), tag 7 (Report
        // Size).
        const size_t dataSize = (prefix & 0x3) == 3 ? 4 : (prefix & 0x3);
        const uint8_t type = (prefix >> 2) & 0x3;
        const uint8_t tag = prefix >> 4;
        // pos < size here, so size - pos - 1 cannot underflow; an item whose data runs past the
        // end stops the parse.
        if (size - pos - 1 < dataSize) {
            info.Malformed = true;
            break;
        }
        // The data is little-endian: bytes 0x34 0x12 give 0x1234.
        uint32_t value = 0;
        for (size_t i = 0; i < dataSize; ++i)
            value |= uint32_t{data[pos + 1 + i]} << (8 * i);
        pos += 1 + dataSize;

        switch (type) {
        case TYPE_MAIN: {
            int kind = -1;
            if (tag == MAIN_INPUT)
                kind = KIND_INPUT;
            else if (tag == MAIN_OUTPUT)
                kind = KIND_OUTPUT;
            else if (tag == MAIN_FEATURE)
                kind = KIND_FEATURE;

            const uint8_t id = static_cast<uint8_t>(globals.reportId);
            // Set even for an input item outside every collection.
            if (kind == KIND_INPUT && id != 0)
                info.NumberedInputReports = true;
            // Data items outside any collection are not counted into any collection's caps.
            if (kind >= 0 && depth > 0) {
                // Both factors fit in 32 bits, so their product fits in 64.
                const uint64_t bits = uint64_t{globals.reportSize} * uint64_t{globals.reportCount};
                // operator[] creates the entry, so an id whose only input item has zero bits still
                // appears in InputReportIds. With no Report ID item the id is 0, which gives {0}.
                uint64_t& sum = current.bits[kind][id];
                sum = SaturatingAdd(sum, bits);
            } else if (tag == MAIN_COLLECTION) {
                // Only the outermost collection starts a fresh record; a nested one just deepens
                // the nesting.
                if (depth == 0) {
                    current = OpenCollection{};
                    if (haveUsage && firstUsageSize == 4) {
                        // An extended usage carries its own page.
                        current.caps.UsagePage = static_cast<uint16_t>(firstUsage >> 16);
                        current.caps.Usage = static_cast<uint16_t>(firstUsage);
                    } else {
                        current.caps.UsagePage = static_cast<uint16_t>(globals.usagePage);
                        current.caps.Usage = haveUsage ? static_cast<uint16_t>(firstUsage) : 0;
                    }
                }
                ++depth;
            } else if (tag == MAIN_END_COLLECTION) {
                // A stray End Collection is flagged and otherwise ignored.
                if (depth == 0) {
                    info.Malformed = true;
                } else if (--depth == 0) {
                    HidCollectionCaps caps = current.caps;
                    caps.InputReportByteLength = LongestReport(current.bits[KIND_INPUT]);
                    caps.OutputReportByteLength = LongestReport(current.bits[KIND_OUTPUT]);
                    caps.FeatureReportByteLength = LongestReport(current.bits[KIND_FEATURE]);
                    // The map's keys are sorted and unique, so the ids come out that way.
                    for (const auto& [rid, n] : current.bits[KIND_INPUT])
                        caps.InputReportIds.push_back(rid);
                    info.Collections.push_back(std::move(caps));
                }
            }
            // Local items apply to the next main item only; unknown main tags too.
            haveUsage = false;
            firstUsage = 0;
            firstUsageSize = 0;
            break;
        }
        case TYPE_GLOBAL:
            switch (tag) {
            case GLOBAL_USAGE_PAGE: globals.usagePage = value; break;
            case GLOBAL_REPORT_SIZE: globals.reportSize = value; break;
            case GLOBAL_REPORT_ID:
                // A bad id is flagged but still used: 0x1FF becomes 0xFF, and 0 counts reports
                // under id 0.
                if (value == 0 || value > 0xFF)
                    info.Malformed = true;
                globals.reportId = value & 0xFF;
                break;
            case GLOBAL_REPORT_COUNT: globals.reportCount = value; break;
            case GLOBAL_PUSH:
                // Past MAX_PUSH_DEPTH the push is dropped, so a later Pop restores an older state
                // or, if the stack is empty, flags Malformed.
                if (stack.size() < MAX_PUSH_DEPTH)
                    stack.push_back(globals);
                else
                    info.Malformed = true;
                break;
            case GLOBAL_POP:
                if (stack.empty()) {
                    info.Malformed = true;
                } else {
                    globals = stack.back();
                    stack.pop_back();
                }
                break;
            default: break;  // logical/physical ranges, units, and unknown tags do not change the caps
            }
            break;
        case TYPE_LOCAL:
            // Later Usage items, and every other local item, are ignored until the next main item
            // resets this.
            if (tag == LOCAL_USAGE && !haveUsage) {
                haveUsage = true;
                firstUsage = value;
                firstUsageSize = static_cast<uint8_t>(dataSize);
            }
            break;
        default: break;  // reserved item type
        }
    }
    // Collections closed before the end are still returned.
    if (depth != 0)
        info.Malformed = true;  // the open collection is not reported
    return info;
}
