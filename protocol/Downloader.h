// SPDX-License-Identifier: MIT
// The device link and upgrade object: opens the dongle and runs one upgrade.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/Clock.h"
#include "device/HidDevice.h"
#include "device/Reports.h"
#include "protocol/DownloadObserver.h"
#include "protocol/DownloadStep.h"
#include "protocol/Firmware.h"

// The numbers the tests and the fuzz targets check the run against; the
// other waits and counts live in Downloader.cpp.
inline constexpr uint32_t OPEN_PASSES = 21;
inline constexpr uint32_t OPEN_PASS_DELAY_MS = 5;
// Get Version is written up to three times, and only while a write fails.
inline constexpr int VERSION_WRITE_ATTEMPTS = 3;
inline constexpr uint32_t STEP_PAUSE_MS = 60;  // after the report that completes a 4 KiB step
inline constexpr size_t READBACK_SPAN = 64;    // table bytes per read-back reply

// Bytes for a test or a benchmark as an image: nobody vouches for them, so
// only simulated dongles get them.
FirmwareImage UnvouchedImage(std::span<const uint8_t> bytes);

class CDownloader {
public:
    // `observer` hears of every stage, text, percentage, version and result.
    CDownloader(IHidPlatform& platform, IClock& clock, IDownloadObserver& observer);
    ~CDownloader();
    CDownloader(const CDownloader&) = delete;
    CDownloader& operator=(const CDownloader&) = delete;

    // Closes a device still open, then up to 21 passes over both variants, 5 ms
    // apart, each over one fresh list of the present interfaces.
    bool OpenDevice();
    // Get Version: up to three writes, then up to four reads for the "Ver" reply.
    // On success copies reply bytes 4..7 into `version`; otherwise leaves it alone.
    bool ReadVersion(uint8_t version[4]);
    // One upgrade run (or only the version query) against the opened dongle.
    bool Download(bool readVersionOnly, uint8_t version[4]);

    // Shutdown from another thread: wakes a blocked read or wait and makes the
    // rest of the run fail at once.
    void Stop();

    // The image that Download streams: the built-in one unless another is given.
    // Only FIRMWARE_SIZE bytes are taken (false, and the image stays, otherwise):
    // for other sizes the checksum table need not match what the dongle sums
    // from the bytes it received, and no other size ships.
    [[nodiscard]] bool UseImage(FirmwareImage image);
    // Whether UseImage takes `image`: a front end asks before it promises a person an upgrade with it.
    static bool Takes(const FirmwareImage& image);
    // Bytes for a test or a benchmark; nobody vouches for them, so only
    // simulated dongles get them.
    [[nodiscard]] bool UseImage(std::span<const uint8_t> bytes);
    const FirmwareImage& Image() const { return m_image; }

    // The last Download stopped after the version query because its image
    // may not go to this device: the placeholder, or an image with a
    // realDongleRefusal, on a dongle that is not simulated.
    bool Refused() const { return m_result.step == DownloadStep::ImageRefused; }
    // What a caller decides from the version the dongle runs, after Get Version and before
    // anything is written. None (the default, and the window's way): the image is always written.
    enum class VersionDecision { Write, AlreadyCurrent, RefuseOlder };
    using VersionPolicy = std::function<VersionDecision(const std::string& running)>;
    void SetVersionPolicy(VersionPolicy policy) { m_versionPolicy = std::move(policy); }
    // The last Download ended after Get Version, the dongle already running the image's version.
    bool AlreadyCurrent() const { return m_alreadyCurrent; }
    // The versions the last Download read, in order: before, and after an upgrade.
    const std::vector<std::string>& VersionsRead() const { return m_versionsRead; }
    // The step the last Download failed at.
    DownloadStep FailedStep() const { return m_result.step; }
    // How the last Download ended, with the cause of a failure.
    const DownloadResult& Result() const { return m_result; }
    // From Begin Download until Download returns: stopping now leaves the
    // dongle half written. Any thread may ask.
    bool Writing() const { return m_bWriting; }

    // The interface of the searched ids that would not open in the last OpenDevice, if one.
    const std::optional<OpenFailure>& LastOpenFailure() const { return m_device.LastOpenFailure(); }
    // How long each read of a reply may wait; 0 (the default): for as long as the dongle stays.
    void SetReplyTimeout(uint32_t ms) { m_device.SetReplyTimeout(ms); }
    // The last Download ended on a read that ran out of time.
    bool TimedOut() const { return m_device.TimedOut(); }
    // Closes the dongle now; the next OpenDevice, or the end of this object, would.
    void Close() { m_device.Close(); }

private:
    // Reads up to `attempts` reports and stops at the first that carries
    // `letters` from byte 1; a failed read is an attempt that brought nothing.
    bool AwaitReply(std::string_view letters, int attempts);
    bool StreamImage(size_t& fillCount);
    bool VerifyReadBack(size_t fillCount);

    bool MayStreamImage();
    // The version query failed only because the system refused its report id.
    bool VersionQueryRefusedForItsId() const;
    bool RunSequence(bool readVersionOnly, uint8_t version[4]);
    // Records where the run stopped, and why: the failed platform call, or
    // `why` when the dongle's answers, not the platform, ended it.
    bool Fail(DownloadStep step, const char* why = nullptr);
    bool Finish(bool ok);
    void BuildInReport(const Report& command);

    CHidDevice m_device;
    IClock& m_clock;
    IDownloadObserver& m_observer;
    // The run's own report buffer and Begin Download command: two runs in one
    // process never share a byte.
    uint8_t m_Report[REPORT_LEN_LONG] = {};
    Report m_cmdBeginDownload = CMD_BEGIN_DOWNLOAD;
    FirmwareImage m_image = BuiltInFirmware();
    DownloadResult m_result;
    std::vector<std::string> m_versionsRead;
    VersionPolicy m_versionPolicy;
    bool m_alreadyCurrent = false;
    std::atomic<bool> m_bWriting{false};
};
