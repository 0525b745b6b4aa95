// SPDX-License-Identifier: MIT
// The report-descriptor parser over real descriptors, and over cut and random bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <vector>

#include "device/hid/hidraw/ReportDescriptor.h"
#include "sim/ReportDescriptors.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes DONGLE = ReportDescriptorOf(DongleVariant::Dongle05C1);
// Its output report numbered 3, its input unnumbered: 32 bytes each way, and
// replies that need no id.
const Bytes GAMEPAD = ReportDescriptorOf(DongleVariant::Gamepad2217);

// HID 1.11 Appendix B.1: 8 bytes in (modifiers, reserved, 6 keys), 1 byte out (LEDs + pad).
const Bytes BOOT_KEYBOARD = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x06,  // Usage (Keyboard)
    0xA1, 0x01,  // Collection (Application)
    0x05, 0x07,  //   Usage Page (Keyboard/Keypad)
    0x19, 0xE0,  //   Usage Minimum (Keyboard LeftControl)
    0x29, 0xE7,  //   Usage Maximum (Keyboard Right GUI)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x08,  //   Report Count (8)
    0x81, 0x02,  //   Input (Data, Var, Abs)
    0x95, 0x01,  //   Report Count (1)
    0x75, 0x08,  //   Report Size (8)
    0x81, 0x01,  //   Input (Const, Array, Abs)
    0x95, 0x05,  //   Report Count (5)
    0x75, 0x01,  //   Report Size (1)
    0x05, 0x08,  //   Usage Page (LEDs)
    0x19, 0x01,  //   Usage Minimum (Num Lock)
    0x29, 0x05,  //   Usage Maximum (Kana)
    0x91, 0x02,  //   Output (Data, Var, Abs)
    0x95, 0x01,  //   Report Count (1)
    0x75, 0x03,  //   Report Size (3)
    0x91, 0x01,  //   Output (Const, Array, Abs)
    0x95, 0x06,  //   Report Count (6)
    0x75, 0x08,  //   Report Size (8)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x65,  //   Logical Maximum (101)
    0x05, 0x07,  //   Usage Page (Keyboard/Keypad)
    0x19, 0x00,  //   Usage Minimum (0)
    0x29, 0x65,  //   Usage Maximum (Keyboard Application)
    0x81, 0x00,  //   Input (Data, Array, Abs)
    0xC0,        // End Collection
};

// Mouse as report 1 (buttons, X, Y, wheel: 4 bytes) plus a vendor report 2 of
// 7 bytes in the same collection: the longest report counts, not their sum.
const Bytes MOUSE_WITH_IDS = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x09, 0x01,        //   Usage (Pointer)
    0xA1, 0x00,        //   Collection (Physical)
    0x05, 0x09,        //     Usage Page (Button)
    0x19, 0x01,        //     Usage Minimum (Button 1)
    0x29, 0x03,        //     Usage Maximum (Button 3)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x95, 0x03,        //     Report Count (3)
    0x75, 0x01,        //     Report Size (1)
    0x81, 0x02,        //     Input (Data, Var, Abs)
    0x95, 0x01,        //     Report Count (1)
    0x75, 0x05,        //     Report Size (5)
    0x81, 0x03,        //     Input (Const, Var, Abs)
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x09, 0x38,        //     Usage (Wheel)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7F,        //     Logical Maximum (127)
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x03,        //     Report Count (3)
    0x81, 0x06,        //     Input (Data, Var, Rel)
    0xC0,              //   End Collection
    0x85, 0x02,        //   Report ID (2)
    0x06, 0x00, 0xFF,  //   Usage Page (Vendor 0xFF00)
    0x09, 0x01,        //   Usage (1)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x07,        //   Report Count (7)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0xC0,              // End Collection
};

// A receiver: keyboard as report 1, consumer control as report 2.
const Bytes KEYBOARD_AND_CONSUMER = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x06,        // Usage (Keyboard)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x05, 0x07,        //   Usage Page (Keyboard/Keypad)
    0x19, 0xE0,        //   Usage Minimum (Keyboard LeftControl)
    0x29, 0xE7,        //   Usage Maximum (Keyboard Right GUI)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x95, 0x01,        //   Report Count (1)
    0x75, 0x08,        //   Report Size (8)
    0x81, 0x01,        //   Input (Const, Array, Abs)
    0x95, 0x06,        //   Report Count (6)
    0x75, 0x08,        //   Report Size (8)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x65,        //   Logical Maximum (101)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0x65,        //   Usage Maximum (Keyboard Application)
    0x81, 0x00,        //   Input (Data, Array, Abs)
    0xC0,              // End Collection
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x02,        //   Report ID (2)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x03,  //   Logical Maximum (1023)
    0x19, 0x00,        //   Usage Minimum (0)
    0x2A, 0xFF, 0x03,  //   Usage Maximum (1023)
    0x75, 0x10,        //   Report Size (16)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x00,        //   Input (Data, Array, Abs)
    0xC0,              // End Collection
};

// Push keeps report size 8 / count 16; the 1-bit field between push and pop
// must not leak into the input after the pop: 8 + 128 bits -> 17 bytes + id.
const Bytes PUSH_POP = {
    0x05, 0x0C,  // Usage Page (Consumer)
    0x09, 0x01,  // Usage (Consumer Control)
    0xA1, 0x01,  // Collection (Application)
    0x75, 0x08,  //   Report Size (8)
    0x95, 0x10,  //   Report Count (16)
    0xA4,        //   Push
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x08,  //   Report Count (8)
    0x81, 0x02,  //   Input (Data, Var, Abs)
    0xB4,        //   Pop
    0x81, 0x02,  //   Input (Data, Var, Abs)
    0xC0,        // End Collection
};

// The dongle with a long item whose data looks like a collection, a reserved
// item type, an unknown global, an unknown local and an unknown main tag.
const Bytes DONGLE_WITH_ODD_ITEMS = {
    0xFE, 0x03, 0x10, 0xA1, 0x01, 0xC0,  // Long Item (tag 0x10, 3 data bytes: A1 01 C0, not items)
    0x05, 0x0C,                          // Usage Page (Consumer)
    0x09, 0x01,                          // Usage (Consumer Control)
    0xA1, 0x01,                          // Collection (Application)
    0x15, 0x00,                          //   Logical Minimum (0)
    0x26, 0xFF, 0x00,                    //   Logical Maximum (255)
    0x0D, 0x99,                          //   Reserved item type 3, tag 0 (0x99)
    0xC5, 0x07,                          //   Global item, reserved tag 0xC (7)
    0xF9, 0x01,                          //   Local item, reserved tag 0xF (1)
    0x75, 0x08,                          //   Report Size (8)
    0x95, 0x40,                          //   Report Count (64)
    0x09, 0x00,                          //   Usage (0)
    0x81, 0x02,                          //   Input (Data, Var, Abs)
    0xD1, 0x05,                          //   Main item, reserved tag 0xD (5)
    0x95, 0x40,                          //   Report Count (64)
    0x09, 0x00,                          //   Usage (0)
    0x91, 0x02,                          //   Output (Data, Var, Abs)
    0xC0,                                // End Collection
};

// An extended (32-bit) usage names its own page, here Consumer under a Generic Desktop page.
const Bytes EXTENDED_USAGE = {
    0x05, 0x01,                    // Usage Page (Generic Desktop)
    0x0B, 0x01, 0x00, 0x0C, 0x00,  // Usage (Consumer Control: page 0x000C, usage 0x0001)
    0xA1, 0x01,                    // Collection (Application)
    0x75, 0x08,                    //   Report Size (8)
    0x95, 0x20,                    //   Report Count (32)
    0x91, 0x02,                    //   Output (Data, Var, Abs)
    0xC0,                          // End Collection
};

// Huge size times count: lengths stop at the 16-bit limit.
const Bytes HUGE_FIELD = {
    0x05, 0x0C,                    // Usage Page (Consumer)
    0x09, 0x01,                    // Usage (Consumer Control)
    0xA1, 0x01,                    // Collection (Application)
    0x77, 0xFF, 0xFF, 0xFF, 0xFF,  //   Report Size (0xFFFFFFFF)
    0x97, 0xFF, 0xFF, 0xFF, 0xFF,  //   Report Count (0xFFFFFFFF)
    0x81, 0x02,                    //   Input (Data, Var, Abs)
    0x81, 0x02,                    //   Input (Data, Var, Abs)
    0xC0,                          // End Collection
};

struct Expected {
    uint16_t page, usage, input, output;
    std::vector<uint8_t> inputIds;
};

struct DescriptorCase {
    const char* name;
    const Bytes* bytes;
    std::vector<Expected> collections;
    bool numbered;
};

class ReportDescriptorTable : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ReportDescriptorTable, GivesTheCapsOfEveryTopLevelCollection)
{
    const DescriptorCase& c = GetParam();
    const ReportDescriptorInfo info = ParseReportDescriptor(c.bytes->data(), c.bytes->size());
    EXPECT_FALSE(info.Malformed) << c.name;
    EXPECT_EQ(info.NumberedInputReports, c.numbered) << c.name;
    ASSERT_EQ(info.Collections.size(), c.collections.size()) << c.name;
    for (size_t i = 0; i < c.collections.size(); ++i) {
        const HidCollectionCaps& got = info.Collections[i];
        const Expected& want = c.collections[i];
        SCOPED_TRACE(testing::Message() << c.name << " collection " << i);
        EXPECT_EQ(got.UsagePage, want.page);
        EXPECT_EQ(got.Usage, want.usage);
        EXPECT_EQ(got.InputReportByteLength, want.input);
        EXPECT_EQ(got.OutputReportByteLength, want.output);
        EXPECT_EQ(got.InputReportIds, want.inputIds);
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealDescriptors, ReportDescriptorTable,
    ::testing::Values(
        DescriptorCase{"dongle", &DONGLE, {{0x0C, 0x01, 65, 65, {0}}}, false},
        DescriptorCase{"gamepad", &GAMEPAD, {{0x01, 0x05, 32, 32, {0}}}, false},
        DescriptorCase{"boot keyboard", &BOOT_KEYBOARD, {{0x01, 0x06, 9, 2, {0}}}, false},
        DescriptorCase{"mouse with report ids", &MOUSE_WITH_IDS, {{0x01, 0x02, 8, 0, {1, 2}}}, true},
        DescriptorCase{"keyboard and consumer control",
                       &KEYBOARD_AND_CONSUMER,
                       {{0x01, 0x06, 9, 0, {1}}, {0x0C, 0x01, 3, 0, {2}}},
                       true},
        DescriptorCase{"push and pop", &PUSH_POP, {{0x0C, 0x01, 18, 0, {0}}}, false},
        DescriptorCase{"long item and unknown tags", &DONGLE_WITH_ODD_ITEMS, {{0x0C, 0x01, 65, 65, {0}}}, false},
        DescriptorCase{"extended usage", &EXTENDED_USAGE, {{0x0C, 0x01, 0, 33, {}}}, false},
        DescriptorCase{"huge field", &HUGE_FIELD, {{0x0C, 0x01, 0xFFFF, 0, {0}}}, false}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

bool SameCollections(const ReportDescriptorInfo& a, const ReportDescriptorInfo& b, size_t count)
{
    if (a.Collections.size() < count || b.Collections.size() < count)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const auto& x = a.Collections[i];
        const auto& y = b.Collections[i];
        if (x.UsagePage != y.UsagePage || x.Usage != y.Usage || x.InputReportByteLength != y.InputReportByteLength ||
            x.OutputReportByteLength != y.OutputReportByteLength ||
            x.FeatureReportByteLength != y.FeatureReportByteLength || x.InputReportIds != y.InputReportIds)
            return false;
    }
    return true;
}

// Parses the first `n` bytes of `bytes` placed in a larger buffer whose tail
// holds `fill`: whatever the tail holds, the result must not change.
ReportDescriptorInfo ParseWithTail(const Bytes& bytes, size_t n, uint8_t fill)
{
    Bytes buffer(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    buffer.resize(n + 16, fill);
    return ParseReportDescriptor(buffer.data(), n);
}

TEST(ReportDescriptor, ACutDescriptorKeepsOnlyTheCollectionsClosedBeforeTheCut)
{
    for (const Bytes* bytes : {&DONGLE, &KEYBOARD_AND_CONSUMER, &MOUSE_WITH_IDS, &DONGLE_WITH_ODD_ITEMS}) {
        const ReportDescriptorInfo full = ParseReportDescriptor(bytes->data(), bytes->size());
        for (size_t n = 0; n < bytes->size(); ++n) {
            SCOPED_TRACE(testing::Message() << "first " << n << " of " << bytes->size() << " bytes");
            // 0xC0 after the cut would close an open collection if it were read.
            const ReportDescriptorInfo cut = ParseWithTail(*bytes, n, 0xC0);
            const ReportDescriptorInfo cutZeros = ParseWithTail(*bytes, n, 0x00);
            EXPECT_LT(cut.Collections.size(), full.Collections.size());
            EXPECT_TRUE(SameCollections(cut, full, cut.Collections.size()));
            EXPECT_EQ(cut.Collections.size(), cutZeros.Collections.size());
            EXPECT_TRUE(SameCollections(cut, cutZeros, cut.Collections.size()));
        }
    }
    // The receiver cut right after its first End Collection still shows the keyboard.
    const ReportDescriptorInfo first = ParseReportDescriptor(KEYBOARD_AND_CONSUMER.data(), 45);
    ASSERT_EQ(first.Collections.size(), 1u);
    EXPECT_EQ(first.Collections[0].Usage, 0x06);
}

TEST(ReportDescriptor, StructuralFaultsAreFlagged)
{
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"end collection without collection", {0xC0}},  // End Collection
        {"pop without push", {0xB4}},                   // Pop
        {"report id 0", {0x85, 0x00}},                  // Report ID (0)
        {"long item cut in its header", {0xFE, 0x05}},  // Long Item (5 data bytes), its tag byte missing
        {"long item cut in its data", {0xFE, 0x05, 0x00, 0x01, 0x02}},  // Long Item (tag 0), 2 of its 5 data bytes
        {"4-byte item cut", {0x27, 0xFF, 0xFF}},                        // Logical Maximum, 2 of its 4 data bytes
        {"collection left open", {0xA1, 0x01, 0x81, 0x02}},  // Collection (Application), Input (Data, Var, Abs)
    };
    for (const Case& c : cases) {
        const ReportDescriptorInfo info = ParseReportDescriptor(c.bytes.data(), c.bytes.size());
        EXPECT_TRUE(info.Malformed) << c.name;
        EXPECT_TRUE(info.Collections.empty()) << c.name;
    }
    EXPECT_TRUE(ParseReportDescriptor(nullptr, 100).Collections.empty());
}

// Random and mutated bytes: no read beyond the buffer (bytes after it never
// change the result), and the collections of any prefix are those of the whole.
TEST(ReportDescriptor, RandomBytesNeverReachPastTheBuffer)
{
    std::mt19937 rng(20240611);
    const Bytes* seeds[] = {&DONGLE, &BOOT_KEYBOARD, &MOUSE_WITH_IDS, &KEYBOARD_AND_CONSUMER, &PUSH_POP};
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes;
        if (round % 2 == 0) {
            bytes.resize(rng() % 96);
            for (auto& b : bytes)
                b = static_cast<uint8_t>(rng());
        } else {
            bytes = *seeds[rng() % std::size(seeds)];
            for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
                bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
        }
        const ReportDescriptorInfo whole = ParseWithTail(bytes, bytes.size(), 0x00);
        const ReportDescriptorInfo tailC0 = ParseWithTail(bytes, bytes.size(), 0xC0);
        const ReportDescriptorInfo tailFE = ParseWithTail(bytes, bytes.size(), 0xFE);
        ASSERT_EQ(whole.Collections.size(), tailC0.Collections.size()) << "round " << round;
        ASSERT_EQ(whole.Collections.size(), tailFE.Collections.size()) << "round " << round;
        ASSERT_TRUE(SameCollections(whole, tailC0, whole.Collections.size())) << "round " << round;
        ASSERT_TRUE(SameCollections(whole, tailFE, whole.Collections.size())) << "round " << round;
        const size_t cut = bytes.empty() ? 0 : rng() % bytes.size();
        const ReportDescriptorInfo prefix = ParseWithTail(bytes, cut, 0xC0);
        ASSERT_LE(prefix.Collections.size(), whole.Collections.size()) << "round " << round;
        ASSERT_TRUE(SameCollections(prefix, whole, prefix.Collections.size())) << "round " << round;
    }
}

}  // namespace
