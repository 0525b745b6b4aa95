// SPDX-License-Identifier: MIT
// A dialog template from res/DialogTemplates.h as the bytes Windows' dialog
// manager reads (an extended template, DLGTEMPLATEEX, with its items), so the
// native window is made from the same data as the Qt one. Plain bytes: no
// Windows header is needed to build them, and tests read them back anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "res/DialogTemplates.h"

// Window and control style bits, as Windows defines them.
namespace win32style {
inline constexpr uint32_t WS_POPUP = 0x80000000u;
inline constexpr uint32_t WS_CHILD = 0x40000000u;
inline constexpr uint32_t WS_VISIBLE = 0x10000000u;
inline constexpr uint32_t WS_CAPTION = 0x00C00000u;
inline constexpr uint32_t WS_BORDER = 0x00800000u;
inline constexpr uint32_t WS_SYSMENU = 0x00080000u;
inline constexpr uint32_t WS_GROUP = 0x00020000u;
inline constexpr uint32_t WS_TABSTOP = 0x00010000u;
inline constexpr uint32_t WS_MINIMIZEBOX = 0x00020000u;
inline constexpr uint32_t WS_EX_APPWINDOW = 0x00040000u;
inline constexpr uint32_t DS_MODALFRAME = 0x80u;
inline constexpr uint32_t DS_SETFONT = 0x40u;
inline constexpr uint32_t DS_FIXEDSYS = 0x08u;
inline constexpr uint32_t SS_CENTER = 0x1u;
inline constexpr uint32_t SS_ICON = 0x3u;
inline constexpr uint32_t SS_NOPREFIX = 0x80u;
inline constexpr uint32_t SS_CENTERIMAGE = 0x200u;
inline constexpr uint32_t ES_AUTOHSCROLL = 0x80u;
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x1u;
inline constexpr uint32_t BS_AUTOCHECKBOX = 0x3u;
inline constexpr uint32_t PBS_SMOOTH = 0x1u;
}  // namespace win32style

// The dialog font every template names.
inline constexpr char DIALOG_FONT_FACE[] = "MS Shell Dlg";

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string Utf16Of(std::string_view utf8);

// The class a control is made of: a predefined atom (0x0080 button, 0x0081
// edit, 0x0082 static) or, for the progress bar, the common control's name.
struct ControlClass {
    uint16_t atom = 0;  // 0: named
    const char* name = nullptr;
};
ControlClass ClassOf(ControlKind kind);
uint32_t StyleOf(const ControlTemplate& control);
uint32_t StyleOf(const DialogTemplate& dialog);
uint32_t ExStyleOf(const DialogTemplate& dialog);

// The whole template; `iconId` is the resource an icon control shows.
std::vector<uint8_t> BuildDialogBytes(const DialogTemplate& dialog, int iconId);
