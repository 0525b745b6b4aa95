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

// 0738:2217: a game pad (Generic Desktop, usage 5) with one 31-byte input
// report of vendor data, unnumbered, and one 31-byte output report numbered 3,
// so the tool sees 32-byte reports counting the id byte.
//
// The tool writes it two kinds of 32-byte report: Get Version with byte 0 = 0
// and Begin Download with byte 0 = 3, and the firmware tells its download
// command apart by the 3 in front of 0xCD. How each platform treats byte 0:
//  - Linux: neither hidraw nor uhid (nor usbhid on real hardware) checks it
//    against the descriptor. usbhid drops a 0 and sends the 31 payload bytes;
//    any other first byte goes out with the report, so Begin Download reaches
//    the firmware with its 3. Replies need no id: the input is unnumbered, so
//    hid-core passes every reply up.
//  - Windows: the HID class takes only the ids the descriptor declares. Only a
//    numbered output report gets a 3 to the device (an unnumbered one loses
//    whatever byte 0 holds), and Get Version's 0 is then refused
//    (ERROR_INVALID_PARAMETER), as Wine's HID class also does.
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
    0x85, 0x03,        //   Report ID (3)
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
