// SPDX-License-Identifier: MIT
// The line's slots file: what a good one gives, and each mistake named by its line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/Slots.h"
#include "device/DevicePath.h"

namespace {

TEST(SlotsFile, AGoodFileMapsItsPortsAndNoOthers)
{
    // A port in the Windows form; its slot "-B1" below shows that a slot name may begin with a
    // dash.
    const std::string windowsPort = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)";
    // What editors write: a byte order mark, CRLF, tabs, blanks at the ends, comments with any letters.
    const std::string text =
        "\xEF\xBB\xBF# bench 3, left hub\r\n"
        "\r\n"
        "  usb-0000:00:14.0-1.1\tA1\r\n"
        "usb-0000:00:14.0-1.2   A2  \n"
        "   # the right hub: B \xC3\xBC\n"
        "\t\n" +
        windowsPort + " -B1";
    std::string error;
    // Parse yields something that tests false on failure and then fills `error`, which the
    // assertion prints.
    const auto map = CSlotMap::Parse(text, error);
    ASSERT_TRUE(map) << error;
    // Three entries: the byte order mark, CRLF endings, tabs, blank lines and comment lines (even
    // one with a non-ASCII letter) add none.
    EXPECT_EQ(map->Size(), 3u);
    EXPECT_EQ(map->SlotOf("usb-0000:00:14.0-1.1"), "A1");
    EXPECT_EQ(map->SlotOf("usb-0000:00:14.0-1.2"), "A2");
    EXPECT_EQ(map->SlotOf(windowsPort), "-B1");
    // Not in the file: no slot.
    EXPECT_EQ(map->SlotOf("usb-0000:00:14.0-1.3"), "");
    // A prefix of listed ports gets no slot: lookup matches whole ports only.
    EXPECT_EQ(map->SlotOf("usb-0000:00:14.0-1"), "");
    EXPECT_EQ(map->SlotOf(""), "");
    // Ports compare as the system compares them: Windows' names in any case, Linux's byte for byte.
    const std::string lower = "pciroot(0)#pci(1400)#usbroot(0)#usb(3)";
    // The expected slot follows SameDevicePath, so the same check holds where port names ignore
    // case and where they are compared byte for byte.
    EXPECT_EQ(map->SlotOf(lower), SameDevicePath(lower, windowsPort) ? "-B1" : "");
}

TEST(SlotsFile, EachMistakeIsRefusedWithItsLine)
{
    // One character past MAX_SLOT_PORT, so the port-length check must refuse it.
    const std::string longPort(MAX_SLOT_PORT + 1, 'p');
    struct Case {
        std::string name, text, error;
    };
    const Case cases[] = {
        {"empty", "", "names no port"},
        {"only comments", "# one day\n\n   \n", "names no port"},
        {"no slot", "p1 A1\np2\n", "line 2: the port p2 has no slot name"},
        {"three words", "p1 A1\n\np2 A 2\n", "line 3: more than a port and its slot name"},
        {"a comment after the slot", "p1 A1 # left\n", "line 1: more than a port and its slot name"},
        {"port twice", "p1 A1\np1 B1\n", "line 2: the port p1 is listed twice (first on line 1)"},
        {"slot twice, in another case", "p1 A1\n# x\np2 a1\n",
         "line 3: the slot a1 is named twice (first on line 1, for p1)"},
        {"slot too long", "p1 ABCDEFGHIJKLMNOPQ\n", "line 1: the slot name 'ABCDEFGHIJKLMNOP...' is longer than 16"},
        {"port too long", "p1 A1\n" + longPort + " B1\n", "line 2: the port is longer than 255 characters"},
        {"a NUL", std::string("p1 A1\np2 B\0\n", 11), "line 2: the control character 0x00 is not allowed"},
        {"an escape in a comment", "# \033[2J\np1 A1\n", "line 1: the control character 0x1B is not allowed"},
        {"a lone carriage return", "p1 A1\rp2 A2\n", "line 1: the control character 0x0D is not allowed"},
        {"a letter beyond ASCII",
         "p1 A1\np2 \xC3\x84"
         "1\n",
         "line 2: the byte 0xC3 is not allowed"},
        {"UTF-16",
         std::string("\xFF\xFEp\0"
                     "1\0 \0A\0",
                     10),
         "is UTF-16 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Every case must fail to parse, not just report an error.
        EXPECT_FALSE(CSlotMap::Parse(c.text, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(SlotsFile, SlotNames)
{
    EXPECT_EQ(SlotNameError("A1"), "");
    // MAX_SLOT_NAME letters pass and one more fails; empty names and names with a blank or a
    // newline fail too.
    EXPECT_EQ(SlotNameError(std::string(MAX_SLOT_NAME, 'x')), "");
    EXPECT_NE(SlotNameError(""), "");
    EXPECT_NE(SlotNameError(std::string(MAX_SLOT_NAME + 1, 'x')), "");
    EXPECT_NE(SlotNameError("A 1"), "");
    EXPECT_NE(SlotNameError("A\n1"), "");
}

// Read from a file: its path in every error, and nothing that is not a small regular file.
TEST(SlotsFile, ReadsTheFileAndNamesItInEveryError)
{
    const auto dir = std::filesystem::temp_directory_path() /
                     ("q7-slots-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        // Binary mode writes the text byte for byte, with no newline translation.
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    const std::string good = write("good.txt", "usb-0000:00:14.0-1.1 A1\n");
    std::string error;
    const auto map = CSlotMap::Read(good, error);
    ASSERT_TRUE(map) << error;
    EXPECT_EQ(map->SlotOf("usb-0000:00:14.0-1.1"), "A1");

    struct Case {
        std::string path, error;
    };
    // A missing file only needs the path and ": " then the system's reason; a folder, a parse
    // error and an oversized file each have their own message after the path.
    const Case cases[] = {
        {(dir / "missing.txt").string(), ": "},
        {dir.string(), ": is a directory"},
        {write("bad.txt", "p1 A1\np2\n"), ": line 2: the port p2 has no slot name"},
        {write("large.txt", std::string(MAX_SLOTS_FILE + 1, '#')), ": is larger than 64 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_FALSE(CSlotMap::Read(c.path, why));
        // rfind at position 0 returning 0 means the error starts with the path and the expected
        // text.
        EXPECT_EQ(why.rfind(c.path + c.error, 0), 0u) << why;
        // Longer than the path plus ": ", so some reason follows.
        EXPECT_GT(why.size(), c.path.size() + 2) << "says why";
    }
    // The largest file it takes.
    std::string error2;
    // MAX_SLOTS_FILE - 6 '#' plus the 6 bytes of "\np1 A1" is exactly MAX_SLOTS_FILE bytes, and
    // that size is accepted.
    EXPECT_TRUE(CSlotMap::Read(write("full.txt", std::string(MAX_SLOTS_FILE - 6, '#') + "\np1 A1"), error2)) << error2;
    std::filesystem::remove_all(dir);
}

}  // namespace
