// SPDX-License-Identifier: MIT
#include "device/UpgradeState.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/Reports.h"

// Each text sits in a fixed 52-byte slot indexed by StatusTextId, so this order must match that
// enum's order.
const char g_StatusTexts[STATUS_TEXT_COUNT][STATUS_TEXT_SLOT] = {
    "Connected", "Checking", "PASS", "Gamepad Upgrade Tool", "Plug again", "FAIL", "Disconnected", "Downloading",
};

std::atomic<int32_t> g_nProductId{0};
std::atomic<int32_t> g_nStatus{STATUS_NONE};
std::atomic<int32_t> g_nPercent{0};
CSharedText g_strPercent;
std::atomic<bool> g_bWorkerStarted{false};
std::atomic<bool> g_bBeginSent{false};
std::atomic<ILabel*> g_hStatusText{nullptr};
std::atomic<ILabel*> g_hDeviceVersion{nullptr};
std::atomic<ILabel*> g_hTitleText{nullptr};
uint8_t g_Report[REPORT_LEN_LONG] = {};
// Starts as the Begin Download command with report id 0x00, spelled out by hand. The remaining
// bytes are zero-initialised, the same bytes MakeCommand gives CMD_BEGIN_DOWNLOAD.
uint8_t g_cmdBeginDownload[REPORT_LEN_LONG] = {0x00, CMD_MARK, 'B', 'e', 'g', 'i', 'n', ' ',
                                               'D',  'o',      'w', 'n', 'l', 'o', 'a', 'd'};
std::string g_strFirmwarePath;

void CSharedText::Set(std::string text)
{
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

std::string CSharedText::Get() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so the caller's string stays valid after another
    // thread's Set.
    return m_text;
}

std::string PercentText(int value)
{
    // 16 bytes hold any int. INT_MIN takes 11 characters, plus the percent sign and the
    // terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d%%", value);
    return buf;
}

void ResetUpgradeState()
{
    g_nProductId = 0;
    g_nStatus = STATUS_NONE;
    g_nPercent = 0;
    g_strPercent.Set({});
    g_bWorkerStarted = false;
    g_bBeginSent = false;
    // Label pointers are only cleared here; nothing is deleted.
    g_hStatusText = nullptr;
    g_hDeviceVersion = nullptr;
    g_hTitleText = nullptr;
    std::memset(g_Report, 0, sizeof g_Report);
    // Restores the command from CMD_BEGIN_DOWNLOAD, undoing any change made to it, such as a
    // variant's report id in byte 0.
    std::copy(CMD_BEGIN_DOWNLOAD.begin(), CMD_BEGIN_DOWNLOAD.end(), g_cmdBeginDownload);
    g_strFirmwarePath.clear();
}
