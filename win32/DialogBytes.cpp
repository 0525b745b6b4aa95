// SPDX-License-Identifier: MIT
#include "win32/DialogBytes.h"

#include <algorithm>

using namespace win32style;

namespace {

// Appends values little-endian, low byte first: Word(0x1234) adds 0x34, then 0x12.
class CWriter {
public:
    void Word(uint16_t v)
    {
        m_bytes.push_back(static_cast<uint8_t>(v));
        m_bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    void Dword(uint32_t v)
    {
        // Low word first, so 0x00040000 becomes 00 00 04 00.
        Word(static_cast<uint16_t>(v));
        Word(static_cast<uint16_t>(v >> 16));
    }
    // Negative coordinates go out as two's complement, so -1 becomes 0xFFFF.
    void Short(int v) { Word(static_cast<uint16_t>(static_cast<int16_t>(v))); }
    // A zero-terminated UTF-16 string.
    void Text(std::string_view utf8)
    {
        for (char16_t c : Utf16Of(utf8))
            Word(c);
        Word(0);
    }
    void Ordinal(uint16_t id)
    {
        // The 0xFFFF marker tells the reader that a 16-bit id follows instead of a string.
        Word(0xFFFF);
        Word(id);
    }
    void AlignDword()
    {
        // Pads with zeros to a multiple of four bytes, since each dialog item must start on a
        // DWORD boundary.
        while (m_bytes.size() % 4)
            m_bytes.push_back(0);
    }
    // Moves the buffer out, so call it once, after the last write.
    std::vector<uint8_t> Take() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace

std::u16string Utf16Of(std::string_view utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte sets the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A continuation
        // byte or 0xF8 and above gives 0, which is rejected below.
        const size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        // The sequence must fit in the input, and each following byte must be 10xxxxxx. For C3 A9,
        // (0x03 << 6) | 0x29 = 0xE9.
        bool ok = len != 0 && i + len <= utf8.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // A bad sequence, a value past U+10FFFF or a surrogate yields one U+FFFD and skips one
        // byte only. The bytes after it are read again as new sequences.
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // A code point above the BMP becomes a surrogate pair. For U+1F600, 0xF600 splits into
        // 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

ControlClass ClassOf(ControlKind kind)
{
    switch (kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
    // All three share the button atom; the style bits tell them apart.
    case ControlKind::CheckBox: return {0x0080, nullptr};
    case ControlKind::Edit: return {0x0081, nullptr};
    case ControlKind::Progress: return {0, "msctls_progress32"};
    case ControlKind::Static:
    case ControlKind::StaticIcon: break;
    }
    // Both static kinds end here, as does any value the switch does not list.
    return {0x0082, nullptr};
}

uint32_t StyleOf(const ControlTemplate& c)
{
    // Every control is a visible child; the shared flags map first, then the kind-specific ones.
    uint32_t style = WS_CHILD | WS_VISIBLE;
    if (c.style & CS_GROUP)
        style |= WS_GROUP;
    if (c.style & CS_TABSTOP)
        style |= WS_TABSTOP;
    if (c.style & CS_BORDER)
        style |= WS_BORDER;
    switch (c.kind) {
    case ControlKind::Static:
        if (c.style & CS_CENTER)
            style |= SS_CENTER;
        if (c.style & CS_VCENTER)
            style |= SS_CENTERIMAGE;
        if (c.style & CS_NOPREFIX)
            style |= SS_NOPREFIX;
        break;
    case ControlKind::StaticIcon: style |= SS_ICON; break;
    case ControlKind::Edit:
        if (c.style & CS_AUTOHSCROLL)
            style |= ES_AUTOHSCROLL;
        break;
    case ControlKind::DefPushButton: style |= BS_DEFPUSHBUTTON; break;
    case ControlKind::CheckBox:
        if (c.style & CS_AUTOCHECK)
            style |= BS_AUTOCHECKBOX;
        break;
    case ControlKind::Progress:
        if (c.style & CS_SMOOTH)
            style |= PBS_SMOOTH;
        break;
    case ControlKind::PushButton: break;
    }
    return style;
}

uint32_t StyleOf(const DialogTemplate& d)
{
    uint32_t style = DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    if (d.minimizeBox)
        style |= WS_MINIMIZEBOX;
    return style;
}

uint32_t ExStyleOf(const DialogTemplate& d)
{
    return d.appWindow ? WS_EX_APPWINDOW : 0u;
}

std::vector<uint8_t> BuildDialogBytes(const DialogTemplate& dialog, int iconId)
{
    CWriter w;
    w.Word(1);       // dlgVer
    w.Word(0xFFFF);  // signature: an extended template
    w.Dword(0);      // helpID
    w.Dword(ExStyleOf(dialog));
    w.Dword(StyleOf(dialog));
    // The count is cut to 16 bits and must match the items the loop writes.
    w.Word(static_cast<uint16_t>(dialog.controls.size()));
    // The dialog's x and y are written as 0.
    w.Short(0);
    w.Short(0);
    w.Short(dialog.w);
    w.Short(dialog.h);
    w.Word(0);  // no menu
    w.Word(0);  // the dialog class
    w.Text(dialog.caption);
    // The font fields follow the caption, because the style sets DS_SETFONT.
    w.Word(static_cast<uint16_t>(DIALOG_FONT_POINTS));
    w.Word(400);     // weight
    w.Word(0x0100);  // not italic; charset 1, the default
    w.Text(DIALOG_FONT_FACE);
    for (const ControlTemplate& c : dialog.controls) {
        w.AlignDword();
        w.Dword(0);  // helpID
        w.Dword(0);  // exStyle
        w.Dword(StyleOf(c));
        w.Short(c.x);
        w.Short(c.y);
        w.Short(c.w);
        w.Short(c.h);
        w.Dword(static_cast<uint32_t>(c.id));
        const ControlClass cls = ClassOf(c.kind);
        // A nonzero atom is written as an ordinal, otherwise the class name as text.
        if (cls.atom)
            w.Ordinal(cls.atom);
        else
            w.Text(cls.name);
        // An icon control's title is the icon resource as an ordinal; the others get their text.
        if (c.kind == ControlKind::StaticIcon)
            w.Ordinal(static_cast<uint16_t>(iconId));
        else
            w.Text(c.text);
        w.Word(0);  // no creation data
    }
    return w.Take();
}
