// SPDX-License-Identifier: MIT
#include "sim/ReportDescriptors.h"

#include <iterator>

namespace {

// 1D79:05C1: Consumer page, usage 1, one 64-byte input and one 64-byte output
// report, no report ids. This is the dongle's own descriptor, byte for byte.
constexpr uint8_t kDescriptor05C1[] = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x00,        //   Usage (0)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x00,        //   Usage (0)
    0x91, 0x02,        //   Output (Data, Var, Abs)
    0xC0,              // End Collection
};

// 0738:2217: a game pad (Generic Desktop, usage 5) with one 31-byte input and
// one 31-byte output report of vendor data, and no report ids, so the tool sees
// 32-byte reports counting the id byte.
//
// The tool writes it two kinds of 32-byte report: Get Version with byte 0 = 0
// and Begin Download with byte 0 = 3. Neither hidraw nor uhid (nor usbhid on
// real hardware) checks byte 0 against the descriptor, so the kernel takes both
// with either choice; what differs is what reaches the device:
//  - no report ids (chosen): usbhid drops the 0 of Get Version and sends its
//    31 payload bytes, the report the device declares; Begin Download's 3 is
//    not an id to drop, so all 32 bytes go out and the firmware finds 3 in
//    front of 0xCD, which is how it tells its download command apart. The
//    input reports need no id either, so hid-core passes every reply up.
//  - numbered reports (id 3): Get Version would lose its 0 and arrive as 31
//    bytes whose first byte, 0xCD, the device would take for a report id, and
//    hid-core would drop every reply the firmware sends with id 0.
constexpr uint8_t kDescriptor2217[] = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x05,        // Usage (Game Pad)
    0xA1, 0x01,        // Collection (Application)
    0x06, 0x00, 0xFF,  //   Usage Page (Vendor 0xFF00)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x1F,        //   Report Count (31)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x95, 0x1F,        //   Report Count (31)
    0x09, 0x02,        //   Usage (2)
    0x91, 0x02,        //   Output (Data, Var, Abs)
    0xC0,              // End Collection
};

}  // namespace

const std::vector<uint8_t>& ReportDescriptorOf(DongleVariant variant)
{
    // Built on first use, so that other files' static data may copy them.
    static const std::vector<uint8_t> dongle(std::begin(kDescriptor05C1), std::end(kDescriptor05C1));
    static const std::vector<uint8_t> gamepad(std::begin(kDescriptor2217), std::end(kDescriptor2217));
    return variant == DongleVariant::Gamepad2217 ? gamepad : dongle;
}
