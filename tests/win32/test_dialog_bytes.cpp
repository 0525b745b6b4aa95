// SPDX-License-Identifier: MIT
// The dialog templates as Windows' dialog manager reads them, read back here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/DialogBytes.h"

namespace {

// Reads a template the way the dialog manager walks it.
class CReader {
public:
    // Keeps a reference, so the vector must outlive the reader.
    explicit CReader(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    uint16_t Word()
    {
        // A read past the end fails the test and yields 0, which also ends the loops in Text and
        // OrdinalOrText instead of running on.
        EXPECT_LE(m_at + 2, m_bytes.size()) << "read past the end";
        if (m_at + 2 > m_bytes.size())
            return 0;
        // Little-endian: bytes 0x34, 0x12 read as 0x1234.
        const uint16_t v = static_cast<uint16_t>(m_bytes[m_at] | m_bytes[m_at + 1] << 8);
        m_at += 2;
        return v;
    }
    uint32_t Dword() { return Word() | static_cast<uint32_t>(Word()) << 16; }
    // Sign-extends, so a coordinate word 0xFFFF reads as -1.
    int Short() { return static_cast<int16_t>(Word()); }
    std::u16string Text()
    {
        std::u16string s;
        // Stops at the zero terminator, which is consumed, leaving the reader on the next field.
        for (uint16_t c = Word(); c != 0; c = Word())
            s.push_back(static_cast<char16_t>(c));
        return s;
    }
    // An ordinal (0xFFFF, id) or a string.
    std::pair<uint16_t, std::u16string> OrdinalOrText()
    {
        // 0xFFFF marks an ordinal whose id is the next word; any other first word is already the
        // string's first character, and a string comes back with id 0.
        const uint16_t first = Word();
        if (first == 0xFFFF)
            return {Word(), {}};
        std::u16string s;
        for (uint16_t c = first; c != 0; c = Word())
            s.push_back(static_cast<char16_t>(c));
        return {0, s};
    }
    // Rounds up to a multiple of 4: offset 5 becomes 8, 8 stays 8.
    void AlignDword() { m_at = (m_at + 3) & ~size_t{3}; }
    size_t At() const { return m_at; }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_at = 0;
};

// Each undecodable byte becomes its own U+FFFD, so a two-byte cut-short sequence gives two and an
// encoded surrogate gives three.
TEST(DialogBytes, Utf16OfKeepsEveryCharacterAndReplacesBrokenSequences)
{
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"PASS", u"PASS"},
        {"确定", u"确定"},
        {"关于 RQ5170_UPGRADE(&A)...", u"关于 RQ5170_UPGRADE(&A)..."},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // beyond the BMP: a surrogate pair
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xE7\xA1", u"\uFFFD\uFFFD"},            // cut short
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not a character
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf16Of(c.utf8), c.utf16) << c.utf8;
}

TEST(DialogBytes, EveryTemplateReadsBackControlForControl)
{
    for (const DialogTemplate* dialog : {&MAIN_DIALOG, &ABOUT_DIALOG}) {
        SCOPED_TRACE(dialog->id);
        // IDR_MAINFRAME is the icon ordinal that a StaticIcon control's title must carry, checked
        // below.
        const std::vector<uint8_t> bytes = BuildDialogBytes(*dialog, IDR_MAINFRAME);
        CReader r(bytes);
        EXPECT_EQ(r.Word(), 1u) << "version";
        EXPECT_EQ(r.Word(), 0xFFFFu) << "extended template";
        EXPECT_EQ(r.Dword(), 0u) << "help id";
        // The main window is on the task bar; the About box, which it owns, is not.
        EXPECT_EQ(r.Dword(), dialog == &MAIN_DIALOG ? win32style::WS_EX_APPWINDOW : 0u) << "extended style";
        const uint32_t style = r.Dword();
        EXPECT_EQ(style & win32style::WS_MINIMIZEBOX, dialog->minimizeBox ? win32style::WS_MINIMIZEBOX : 0u);
        EXPECT_TRUE(style & win32style::DS_MODALFRAME);
        EXPECT_TRUE(style & win32style::WS_SYSMENU);
        // The item count; asserted because the loop below reads one item per listed control.
        ASSERT_EQ(r.Word(), dialog->controls.size());
        // x and y are read only to move past them; placement is not checked here.
        r.Short(), r.Short();
        EXPECT_EQ(r.Short(), dialog->w);
        EXPECT_EQ(r.Short(), dialog->h);
        EXPECT_EQ(r.Word(), 0u) << "menu";
        EXPECT_EQ(r.Word(), 0u) << "class";
        EXPECT_EQ(r.Text(), Utf16Of(dialog->caption));
        EXPECT_EQ(r.Word(), 9u) << "font size";
        // Weight, then italic and charset, skipped before the face name.
        r.Word(), r.Word();
        EXPECT_EQ(r.Text(), u"MS Shell Dlg");
        for (const ControlTemplate& c : dialog->controls) {
            SCOPED_TRACE(c.id);
            // Each item begins on a 4-byte boundary, so any padding after the previous item's last
            // word is skipped.
            r.AlignDword();
            ASSERT_EQ(r.At() % 4, 0u);
            // Help id and extended style, skipped.
            r.Dword(), r.Dword();
            EXPECT_EQ(r.Dword(), StyleOf(c));
            EXPECT_EQ(r.Short(), c.x);
            EXPECT_EQ(r.Short(), c.y);
            EXPECT_EQ(r.Short(), c.w);
            EXPECT_EQ(r.Short(), c.h);
            // In the extended template the control id is a full DWORD.
            EXPECT_EQ(static_cast<int>(r.Dword()), c.id);
            const auto cls = r.OrdinalOrText();
            const ControlClass want = ClassOf(c.kind);
            EXPECT_EQ(cls.first, want.atom);
            // A zero atom means the class is given by name, so the name is compared instead.
            if (!want.atom) {
                EXPECT_EQ(cls.second, Utf16Of(want.name));
            }
            const auto title = r.OrdinalOrText();
            if (c.kind == ControlKind::StaticIcon) {
                EXPECT_EQ(title.first, IDR_MAINFRAME);
            } else {
                EXPECT_EQ(title.second, Utf16Of(c.text));
            }
            // The extra-data count; zero means no creation data follows.
            EXPECT_EQ(r.Word(), 0u) << "creation data";
        }
        // The last item has no trailing padding: the reader ends exactly on the buffer's end.
        EXPECT_EQ(r.At(), bytes.size()) << "nothing after the last control";
    }
}

// What each kind of control becomes, by its template's bits.
TEST(DialogBytes, StylesFollowTheTemplateBits)
{
    using namespace win32style;
    const struct {
        ControlTemplate control;
        uint32_t want;
    } cases[] = {
        {{1, ControlKind::Static, "", CS_CENTER | CS_VCENTER | CS_GROUP, 0, 0, 1, 1},
         SS_CENTER | SS_CENTERIMAGE | WS_GROUP},
        {{1, ControlKind::Static, "", CS_NOPREFIX, 0, 0, 1, 1}, SS_NOPREFIX},
        {{1, ControlKind::StaticIcon, "", 0, 0, 0, 1, 1}, SS_ICON},
        {{1, ControlKind::Edit, "", CS_BORDER | CS_AUTOHSCROLL | CS_TABSTOP, 0, 0, 1, 1},
         WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP},
        {{1, ControlKind::DefPushButton, "", CS_TABSTOP, 0, 0, 1, 1}, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {{1, ControlKind::CheckBox, "", CS_AUTOCHECK | CS_TABSTOP, 0, 0, 1, 1}, BS_AUTOCHECKBOX | WS_TABSTOP},
        {{1, ControlKind::Progress, "", CS_BORDER | CS_SMOOTH, 0, 0, 1, 1}, WS_BORDER | PBS_SMOOTH},
    };
    // Every control also carries WS_CHILD and WS_VISIBLE on top of the bits its kind and flags
    // give.
    for (const auto& c : cases)
        EXPECT_EQ(StyleOf(c.control), WS_CHILD | WS_VISIBLE | c.want) << static_cast<int>(c.control.kind);
}

}  // namespace
