// SPDX-License-Identifier: MIT
// The window's state, shared by its thread and its worker: which variant was
// opened last, the status code and progress its timer shows, the flags that
// tie one arrival to one worker, and the label handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/StatusText.h"

class ILabel;

// A text that two threads write and a timer reads: every access copies under
// a lock, so no reader sees it half rewritten or freed.
class CSharedText {
public:
    void Set(std::string text);
    std::string Get() const;

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

// The product id of the variant opened last (0 before the first open); the
// window and the worker's outcome go by it.
extern std::atomic<int32_t> g_nProductId;
extern std::atomic<int32_t> g_nStatus;
extern std::atomic<int32_t> g_nPercent;
extern CSharedText g_strPercent;
extern std::atomic<bool> g_bWorkerStarted;
extern std::atomic<bool> g_bBeginSent;

// Label handles, set once by the window before any worker exists.
extern std::atomic<ILabel*> g_hStatusText;
extern std::atomic<ILabel*> g_hDeviceVersion;
extern std::atomic<ILabel*> g_hTitleText;

// Path last chosen in the firmware file chooser (window thread only).
extern std::string g_strFirmwarePath;

// Puts every global back to its value at program start (tests, and the demo's re-runs).
void ResetUpgradeState();
