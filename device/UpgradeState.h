// SPDX-License-Identifier: MIT
// Process-wide upgrade state shared by the window thread and the worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class ILabel;

// ---- Device variants -------------------------------------------------------
inline constexpr uint16_t VID_1D79 = 0x1D79;
inline constexpr uint16_t PID_05C1 = 0x05C1;
inline constexpr uint16_t VID_0738 = 0x0738;
inline constexpr uint16_t PID_2217 = 0x2217;

inline constexpr size_t REPORT_LEN_LONG = 65;  // report id + 64 payload bytes
inline constexpr size_t REPORT_LEN_SHORT = 32;

// How an interface shows that it is the variant: the 05C1 by usage and input
// length, the 2217 by its output length alone.
enum class CapsTest { UsageAndInputLength, OutputLengthOnly };

// Everything that tells the two variants apart in the device link and the
// download: searching and opening, the length of every report exchanged with
// the interface opened, and the report id of its Begin Download command.
struct DeviceVariant {
    uint16_t vendorId;
    uint16_t productId;
    CapsTest capsTest;
    size_t reportLen;  // every report written and read; also the length the caps test asks for
    uint8_t beginDownloadReportId;
};

// In search order: the 05C1 dongle is always tried before the 2217.
inline constexpr DeviceVariant DEVICE_VARIANTS[] = {
    {VID_1D79, PID_05C1, CapsTest::UsageAndInputLength, REPORT_LEN_LONG, 0x00},
    {VID_0738, PID_2217, CapsTest::OutputLengthOnly, REPORT_LEN_SHORT, 0x03},
};
inline constexpr const DeviceVariant& VARIANT_05C1 = DEVICE_VARIANTS[0];
inline constexpr const DeviceVariant& VARIANT_2217 = DEVICE_VARIANTS[1];

// The usage the 05C1's capability test asks for.
inline constexpr uint16_t DONGLE_USAGE_PAGE = 0x000C;
inline constexpr uint16_t DONGLE_USAGE = 0x0001;

// ---- Status codes ----------------------------------------------------------
enum : int32_t { STATUS_NONE = 0, STATUS_OK = 1, STATUS_FAIL = 2, STATUS_BUSY = 3 };

// ---- Fixed texts -----------------------------------------------------------
enum StatusTextId {
    TEXT_CONNECTED,
    TEXT_CHECKING,
    TEXT_PASS,
    TEXT_TITLE,
    TEXT_PLUG_AGAIN,
    TEXT_FAIL,
    TEXT_DISCONNECTED,
    TEXT_DOWNLOADING,
    STATUS_TEXT_COUNT
};
inline constexpr size_t STATUS_TEXT_SLOT = 52;
extern const char g_StatusTexts[STATUS_TEXT_COUNT][STATUS_TEXT_SLOT];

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

// "%d%%" of a percentage value.
std::string PercentText(int value);

// ---- Shared globals --------------------------------------------------------
// The product id of the variant opened last (0 before the first open); the
// window and the worker's outcome go by it. The device link goes by the
// variant its own open matched.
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

// The one report buffer of the device link, used by the worker alone.
extern uint8_t g_Report[REPORT_LEN_LONG];
// Begin Download is the only writable command: its report id depends on the variant.
extern uint8_t g_cmdBeginDownload[REPORT_LEN_LONG];

// Path last chosen in the firmware file chooser (window thread only).
extern std::string g_strFirmwarePath;

// Puts every global back to its value at program start (tests, and the demo's re-runs).
void ResetUpgradeState();
