// SPDX-License-Identifier: MIT
// What a device says about itself reaches terminals and files only as plain text.
#include <gtest/gtest.h>

#include <string>

#include "device/DeviceText.h"

namespace {

// Adjacent string literals splice this into the expected strings: a malformed sequence yields one
// per byte, while a well-formed but banned code point yields just one.
#define R "\xEF\xBF\xBD"  // U+FFFD, as the sanitiser writes it

TEST(DeviceText, ControlsAndMalformedUtf8BecomeReplacementCharacters)
{
    using namespace std::string_literals;
    // One input, the exact sanitised output expected, and a name for the failure message.
    struct Case {
        const char* name;
        // A std::string rather than a C string, so the "A\0B"s case keeps its embedded NUL.
        std::string in;
        std::string want;
    } cases[] = {
        {"plain serial", "0001A2B3", "0001A2B3"},
        {"empty", "", ""},
        {"ESC starting a colour", "SN\x1b[31mX", "SN" R "[31mX"},
        {"BEL", "SN\x07", "SN" R},
        {"line feed and tab", "A\nB\tC", "A" R "B" R "C"},
        {"NUL inside", "A\0B"s, "A" R "B"},
        {"DEL", "A\x7f", "A" R},
        {"8-bit CSI encoded, then SGR reset", "SN\xC2\x9Bm", "SN" R "m"},
        {"8-bit CSI as a raw byte", "SN\x9Bm", "SN" R "m"},
        {"last C1, NEL and first after", "\xC2\x9F\xC2\x85\xC2\xA0", R R "\xC2\xA0"},
        {"overlong slash", "A\xC0\xAFz", "A" R R "z"},
        {"overlong three bytes", "\xE0\x80\xAF", R R R},
        {"overlong NUL", "\xC0\x80", R R},
        {"cut short at the end", "AB\xE2\x82", "AB" R R},
        {"cut short before ASCII", "\xE2\x82z", R R "z"},
        {"lone continuation", "\x80z", R "z"},
        {"surrogate", "\xED\xA0\x80", R R R},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R R R R},
        {"well-formed text stays", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\xAE",
         "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\xAE"},
        // Text that would reorder or break the line it is shown on.
        {"right-to-left override", "SN\xE2\x80\xAEgpj.exe", "SN" R "gpj.exe"},
        {"each embedding and override", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", R R R R},
        {"isolates",
         "\xE2\x81\xA6"
         "a\xE2\x81\xA7"
         "b\xE2\x81\xA8"
         "c\xE2\x81\xA9",
         R "a" R "b" R "c" R},
        {"marks", "\xE2\x80\x8E\xE2\x80\x8F", R R},
        {"line and paragraph separators",
         "A\xE2\x80\xA8"
         "B\xE2\x80\xA9",
         "A" R "B" R},
        {"their neighbours stay", "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        // Guarding cells against formulas is the CSV writer's business: here it is text.
        {"formula stays text", "=HYPERLINK(\"http://x\",\"y\")", "=HYPERLINK(\"http://x\",\"y\")"},
    };
    // Every case must match exactly, so both dropped and extra replacement characters fail.
    for (const Case& c : cases)
        EXPECT_EQ(SanitizeDeviceText(c.in), c.want) << c.name;
}

// Sanitising twice must equal sanitising once, since the output holds only replacement characters
// and text already allowed.
TEST(DeviceText, SanitisedTextIsLeftAsItIs)
{
    // The input mixes a raw C1 byte, ESC, an overlong pair and a cut-short sequence with plain
    // ASCII and a well-formed é.
    const std::string once = SanitizeDeviceText("SN\x9B\x1b\xC0\xAF\xE2\x82zok\xC3\xA9");
    EXPECT_EQ(SanitizeDeviceText(once), once);
}

#undef R

}  // namespace
