// SPDX-License-Identifier: MIT
#include "window/UpgradeState.h"

// These starting values are the ones ResetUpgradeState restores.
std::atomic<int32_t> g_nProductId{0};
std::atomic<int32_t> g_nStatus{STATUS_NONE};
std::atomic<int32_t> g_nPercent{0};
CSharedText g_strPercent;
std::atomic<bool> g_bWorkerStarted{false};
std::atomic<bool> g_bBeginSent{false};
std::atomic<ILabel*> g_hStatusText{nullptr};
std::atomic<ILabel*> g_hDeviceVersion{nullptr};
std::atomic<ILabel*> g_hTitleText{nullptr};
std::string g_strFirmwarePath;

void CSharedText::Set(std::string text)
{
    // The text was copied into the parameter before the lock, so only the move is done while other
    // threads wait.
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

std::string CSharedText::Get() const
{
    std::lock_guard lock(m_mutex);
    return m_text;
}

void ResetUpgradeState()
{
    g_nProductId = 0;
    g_nStatus = STATUS_NONE;
    g_nPercent = 0;
    g_strPercent.Set({});
    g_bWorkerStarted = false;
    g_bBeginSent = false;
    // With the handles null, SetLabelText writes nothing until a window sets them again.
    g_hStatusText = nullptr;
    g_hDeviceVersion = nullptr;
    g_hTitleText = nullptr;
    g_strFirmwarePath.clear();
}
