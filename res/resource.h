// SPDX-License-Identifier: MIT
// Resource ids and fixed texts of the upgrade window.
#pragma once

#include <cstdint>

// Dialog templates
inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_RQ5170_UPGRADE_DIALOG = 102;

// Icon and strings
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr char STR_ABOUTBOX[] = "关于 RQ5170_UPGRADE(&A)...";

// Controls of the main dialog
inline constexpr int IDC_TITLE = 1000;
inline constexpr int IDC_PROGRESS = 1001;
inline constexpr int IDC_PATH = 1002;
inline constexpr int IDC_SELECT = 1003;
inline constexpr int IDC_STATUS = 1005;
inline constexpr int IDC_DONGLE = 1006;
inline constexpr int IDC_PERCENT = 1007;
inline constexpr int IDC_TOOL_VERSION_LABEL = 1008;
inline constexpr int IDC_DEVICE_VERSION_LABEL = 1009;
inline constexpr int IDC_TOOL_VERSION = 1011;
inline constexpr int IDC_DEVICE_VERSION = 1012;
inline constexpr int IDC_READ_VERSION = 1013;

inline constexpr int IDOK = 1;
inline constexpr int IDC_STATIC = -1;

// System-menu command of the About entry; system commands carry flags in the low nibble.
inline constexpr uint32_t IDM_ABOUTBOX = 0x0010;
inline constexpr uint32_t SC_COMMAND_MASK = 0xFFF0;
inline constexpr uint32_t SC_MINIMIZE = 0xF020;
inline constexpr uint32_t SC_CLOSE = 0xF060;
inline constexpr uint32_t SC_RESTORE = 0xF120;

// Timer of the progress display
inline constexpr uintptr_t TIMER_PROGRESS = 1;
inline constexpr int TIMER_PROGRESS_MS = 100;

// Window texts
inline constexpr char TEXT_CAPTION[] = "Firmware Upgrade Tool Q7 Dongle V2.09";
inline constexpr char TEXT_TOOL_VERSION[] = "V1.12";
inline constexpr char TEXT_READ_VERSION[] = "Read Version";
inline constexpr char TEXT_TOOL_VERSION_LABEL[] = "Tool Version: ";
inline constexpr char TEXT_DEVICE_VERSION_LABEL[] = "Device Version: ";
inline constexpr char TEXT_READ_FAIL[] = "Read Fail";
inline constexpr char TEXT_CANT_OPEN[] = "Can't open device";
inline constexpr char TEXT_CANT_OPEN_CAPTION[] = "Please check device";

// Firmware file chooser
inline constexpr char TEXT_FILE_FILTER[] = "Flash Programmer File (*.bin)";
inline constexpr char TEXT_DEFAULT_EXT[] = "*.bin";
inline constexpr char TEXT_WRONG_FILE_BOX[] = "You must select a Flash Programmer File !";
inline constexpr char TEXT_WRONG_FILE_CAPTION[] = "HI, guy! Just do it! ->";
inline constexpr char TEXT_WRONG_FILE_TITLE[] = "You must select a Flash Programmer File!";

// Fonts
inline constexpr int TITLE_FONT_POINT_TENTHS = 150;
inline constexpr int STATUS_FONT_HEIGHT_PX = 20;
inline constexpr int STATUS_FONT_WEIGHT = 900;
inline constexpr double DIALOG_FONT_POINTS = 9.0;

// Size of the icon drawn in a minimised window (the platform's standard icon).
inline constexpr int ICON_SIZE = 32;
