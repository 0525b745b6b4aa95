// SPDX-License-Identifier: MIT
// HID report-descriptor parser: what the HID stack reports as capabilities,
// one entry per top-level collection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct HidCollectionCaps {
    uint16_t UsagePage = 0;
    uint16_t Usage = 0;
    // Longest report of each kind in bytes, plus one for the report id byte
    // (which counts even on a device without numbered reports); 0 when none.
    uint16_t InputReportByteLength = 0;
    uint16_t OutputReportByteLength = 0;
    uint16_t FeatureReportByteLength = 0;
    // Report ids of the input reports that belong to this collection (sorted,
    // unique; {0} when the device does not number its reports).
    std::vector<uint8_t> InputReportIds;
};

struct ReportDescriptorInfo {
    // Top-level collections, in descriptor order, each closed by its End Collection.
    std::vector<HidCollectionCaps> Collections;
    // Some input report carries a report id: reads then start with that id byte.
    bool NumberedInputReports = false;
    // Something did not add up (an item cut short, an unclosed collection, a
    // pop without push...). What was complete before it is still reported.
    bool Malformed = false;
};

// Reads at most `size` bytes from `data`, whatever they hold.
ReportDescriptorInfo ParseReportDescriptor(const uint8_t* data, size_t size);
