// SPDX-License-Identifier: MIT
// The two dialog templates of the tool, as data: every control with its id,
// kind, text, style bits and position in dialog units.
#pragma once

#include <cstdint>
#include <span>

#include "res/resource.h"

enum class ControlKind { Static, StaticIcon, Progress, Edit, PushButton, DefPushButton, CheckBox };

// Style bits the window builder understands.
enum : uint32_t {
    CS_CENTER = 1u << 0,   // text centred horizontally
    CS_VCENTER = 1u << 1,  // text centred vertically
    CS_GROUP = 1u << 2,    // begins a group
    CS_TABSTOP = 1u << 3,
    CS_BORDER = 1u << 4,
    CS_AUTOHSCROLL = 1u << 5,
    CS_SMOOTH = 1u << 6,
    CS_NOPREFIX = 1u << 7,  // '&' shown as written
    CS_AUTOCHECK = 1u << 8,
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;
    uint32_t style;
    int x, y, w, h;
};

struct DialogTemplate {
    int id;
    const char* caption;
    int w, h;
    bool minimizeBox;
    std::span<const ControlTemplate> controls;
    bool appWindow = false;  // on the task bar, though the dialog has no owner to put it there
};

// Template order is also the tab and drawing order.
inline constexpr ControlTemplate MAIN_DIALOG_CONTROLS[] = {
    // Wide enough for the wrong-file message in the title font; centred where it always was.
    {IDC_TITLE, ControlKind::Static, "Gamepad Upgrade Tool", CS_CENTER | CS_VCENTER | CS_GROUP, 101, 16, 240, 18},
    {IDC_PROGRESS, ControlKind::Progress, "", CS_BORDER | CS_SMOOTH, 36, 144, 337, 23},
    {IDC_PATH, ControlKind::Edit, "", CS_BORDER | CS_AUTOHSCROLL | CS_TABSTOP, 36, 119, 338, 14},
    {IDC_SELECT, ControlKind::PushButton, "选择", CS_TABSTOP, 383, 117, 31, 17},
    {IDC_STATUS, ControlKind::Static, "No device", CS_CENTER | CS_VCENTER | CS_GROUP, 179, 47, 82, 16},
    {IDC_DONGLE, ControlKind::Static, "Dongle", CS_CENTER | CS_VCENTER | CS_GROUP, 14, 80, 76, 23},
    {IDC_PERCENT, ControlKind::Static, "0%", CS_VCENTER | CS_GROUP, 379, 146, 38, 17},
    {IDC_TOOL_VERSION_LABEL, ControlKind::Static, "Tool Version:", CS_VCENTER | CS_GROUP, 117, 177, 47, 19},
    {IDC_DEVICE_VERSION_LABEL, ControlKind::Static, "Device Version:", CS_VCENTER | CS_GROUP, 249, 177, 57, 19},
    {IDC_TOOL_VERSION, ControlKind::Static, "", CS_VCENTER | CS_GROUP, 173, 177, 72, 19},
    {IDC_DEVICE_VERSION, ControlKind::Static, "", CS_VCENTER | CS_GROUP, 316, 177, 72, 19},
    // The box and its label spacing come before the text: 55 units clipped it.
    {IDC_READ_VERSION, ControlKind::CheckBox, "Read Version", CS_AUTOCHECK | CS_TABSTOP, 35, 181, 57, 10},
};

inline constexpr DialogTemplate MAIN_DIALOG = {
    IDD_RQ5170_UPGRADE_DIALOG, "RQ5170_UPGRADE", 444, 213, true, MAIN_DIALOG_CONTROLS, true,
};

inline constexpr ControlTemplate ABOUT_DIALOG_CONTROLS[] = {
    {IDC_STATIC, ControlKind::StaticIcon, "", 0, 14, 14, 21, 20},
    {IDC_STATIC, ControlKind::Static, "RQ5170_UPGRADE，1.0 版", CS_NOPREFIX | CS_GROUP, 42, 14, 114, 8},
    {IDOK, ControlKind::DefPushButton, "确定", CS_GROUP | CS_TABSTOP, 113, 41, 50, 14},
};

inline constexpr DialogTemplate ABOUT_DIALOG = {
    IDD_ABOUTBOX, "关于 RQ5170_UPGRADE", 170, 62, false, ABOUT_DIALOG_CONTROLS,
};
