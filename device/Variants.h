// SPDX-License-Identifier: MIT
// The two device variants: ids, how each is recognised, report lengths.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t VID_1D79 = 0x1D79;
inline constexpr uint16_t PID_05C1 = 0x05C1;
inline constexpr uint16_t VID_0738 = 0x0738;
inline constexpr uint16_t PID_2217 = 0x2217;

inline constexpr size_t REPORT_LEN_LONG = 65;  // report id + 64 payload bytes
inline constexpr size_t REPORT_LEN_SHORT = 32;

// How an interface shows that it is the variant: the 05C1 by usage and input
// length, the 2217 by its output length alone.
enum class CapsTest { UsageAndInputLength, OutputLengthOnly };

// Everything that tells the two variants apart in the device link and the
// download: searching and opening, the length of every report exchanged with
// the interface opened, and the report id of its Begin Download command.
struct DeviceVariant {
    uint16_t vendorId;
    uint16_t productId;
    CapsTest capsTest;
    size_t reportLen;  // every report written and read; also the length the caps test asks for
    uint8_t beginDownloadReportId;
};

// In search order: the 05C1 dongle is always tried before the 2217.
inline constexpr DeviceVariant DEVICE_VARIANTS[] = {
    {VID_1D79, PID_05C1, CapsTest::UsageAndInputLength, REPORT_LEN_LONG, 0x00},
    {VID_0738, PID_2217, CapsTest::OutputLengthOnly, REPORT_LEN_SHORT, 0x03},
};
inline constexpr const DeviceVariant& VARIANT_05C1 = DEVICE_VARIANTS[0];
inline constexpr const DeviceVariant& VARIANT_2217 = DEVICE_VARIANTS[1];

// The usage the 05C1's capability test asks for.
inline constexpr uint16_t DONGLE_USAGE_PAGE = 0x000C;
inline constexpr uint16_t DONGLE_USAGE = 0x0001;
