// SPDX-License-Identifier: MIT
#include "cli/UpgradeRun.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "device/Label.h"
#include "device/UpgradeState.h"
#include "history/History.h"
#include "protocol/Downloader.h"
#include "protocol/Version.h"

namespace {

std::string VariantText(uint16_t vendorId, uint16_t productId)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X:%04X", vendorId, productId);
    return buf;
}

// The labels the download sequence writes to, turned into events.
class CEventLabel : public ILabel {
public:
    explicit CEventLabel(std::function<void(const std::string&)> onText) : m_onText(std::move(onText)) {}
    void SetText(const std::string& text) override { m_onText(text); }

private:
    std::function<void(const std::string&)> m_onText;
};

bool StillPresent(IHidPlatform& platform, const std::string& path)
{
    std::string p;
    for (uint32_t position = 0;; ++position) {
        const HidListResult r = platform.InterfacePath(position, p);
        if (r == HidListResult::NoInterface)
            return false;
        if (r == HidListResult::ListUnavailable)
            return true;  // cannot tell: do not blame the dongle
        if (r == HidListResult::Ok && p == path)
            return true;
    }
}

std::optional<std::string> FirstDonglePath(IHidPlatform& platform)
{
    std::string path;
    for (uint32_t position = 0;; ++position) {
        const HidListResult r = platform.InterfacePath(position, path);
        if (r == HidListResult::NoInterface || r == HidListResult::ListUnavailable)
            return std::nullopt;
        if (r == HidListResult::Ok && IsDonglePath(path))
            return path;
    }
}

}  // namespace

RunRecord RecordOf(const RunResult& result, const std::string& startUtc)
{
    RunRecord record;
    record.startUtc = startUtc;
    record.endUtc = WallClockIso(std::chrono::system_clock::now());
    record.node = result.node;
    record.serial = result.serial;
    record.variant = result.variant;
    record.versionBefore = result.versionBefore;
    record.versionAfter = result.versionAfter;
    record.imageSha256 = result.imageSha256;
    record.result = result.result;
    record.failedStep = result.failedStep;
    record.durationMs = result.durationMs;
    record.frontEnd = "cli";
    return record;
}

bool IsDonglePath(const std::string& path)
{
    const auto ids = IdsOfInterfacePath(path);
    if (!ids)
        return false;
    for (const DeviceVariant& v : DEVICE_VARIANTS)
        if (ids->first == v.vendorId && ids->second == v.productId)
            return true;
    return false;
}

std::vector<ListedInterface> ListDongles(IHidPlatform& platform)
{
    std::vector<ListedInterface> out;
    std::string path;
    for (uint32_t position = 0;; ++position) {
        const HidListResult r = platform.InterfacePath(position, path);
        if (r == HidListResult::NoInterface || r == HidListResult::ListUnavailable)
            break;
        if (r != HidListResult::Ok || !IsDonglePath(path))
            continue;
        const auto ids = IdsOfInterfacePath(path);
        ListedInterface item{platform.NodeOf(path), path, VariantText(ids->first, ids->second), "ok", false};
        HidOpenError error;
        const HidHandle h = platform.Open(path, error);
        if (h == INVALID_HANDLE_VALUE) {
            const OpenFailure failure{path, error};
            switch (KindOf(failure)) {
            case OpenFailureKind::NoPermission: item.access = "no permission"; break;
            case OpenFailureKind::Busy: item.access = "busy"; break;
            case OpenFailureKind::Other: item.access = std::strerror(error.code); break;
            }
        } else {
            std::string phys;
            item.simulated = platform.GetPhysical(h, phys) && phys.starts_with(SIMULATED_PHYS_PREFIX);
            platform.Close(h);
        }
        out.push_back(std::move(item));
    }
    return out;
}

CUpgradeRun::CUpgradeRun(IHidPlatform& platform, IClock& clock, IRunReporter& reporter, CHistoryRecorder* history)
    : m_platform(platform),
      m_clock(clock),
      m_reporter(reporter),
      m_history(history),
      m_downloader(std::make_unique<CDownloader>(platform, clock))
{
}

CUpgradeRun::~CUpgradeRun() = default;

void CUpgradeRun::Stop()
{
    m_bStopped = true;
    m_downloader->Stop();
}

void CUpgradeRun::Emit(RunEvent event)
{
    event.node = m_node;
    m_reporter.OnEvent(event);
}

bool CUpgradeRun::WaitForDongle(const RunOptions& options)
{
    if (FirstDonglePath(m_platform))
        return true;
    if (!options.waitSeconds)
        return false;
    Emit(StageEvent(Stage::Waiting));
    // Watch first, then look again: a dongle that arrives in between is not missed.
    const auto monitor = m_platform.CreateMonitor();
    const bool forever = *options.waitSeconds <= 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(*options.waitSeconds * 1000));
    while (!m_bStopped) {
        if (FirstDonglePath(m_platform))
            return true;
        int wait = 200;  // the list is looked at again now and then: a monitor can miss an event
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<int>(std::min<int64_t>(left.count(), wait));
        }
        if (monitor && monitor->Fd() >= 0) {
            pollfd p{monitor->Fd(), POLLIN, 0};
            if (poll(&p, 1, wait) > 0)
                monitor->TakeNotifications();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }
    return false;
}

RunResult CUpgradeRun::Finish(RunResult result)
{
    result.node = m_node;
    if (m_resultHook)
        m_resultHook(result);
    result.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    if (m_history)
        m_history->Record(RecordOf(result, m_startUtc));
    Emit(ResultEvent(result));
    return result;
}

RunResult CUpgradeRun::Run(const RunOptions& options)
{
    m_start = std::chrono::steady_clock::now();
    m_startUtc = WallClockIso(std::chrono::system_clock::now());
    RunResult result;
    if (options.image && !m_downloader->UseImage(*options.image)) {
        // LoadFirmwareFile lets only the right size through; a caller that
        // builds an image by hand still gets an answer, not the built-in one.
        result.exitCode = EXIT_USAGE;
        result.result = "ERROR";
        result.message = "the image is not " + std::to_string(FIRMWARE_SIZE) + " bytes";
        return Finish(result);
    }
    result.imageSha256 = m_downloader->Image().sha256;

    if (!WaitForDongle(options)) {
        result.exitCode = EXIT_NO_DONGLE;
        result.result = "NO DONGLE";
        result.message = options.waitSeconds ? "no dongle arrived" : "no dongle is plugged in (--wait waits for one)";
        return Finish(result);
    }

    m_downloader->m_device.SetReplyTimeout(options.replyTimeoutMs);
    if (!m_downloader->OpenDevice()) {
        const auto& failure = m_downloader->m_device.LastOpenFailure();
        if (!failure) {
            result.exitCode = EXIT_NO_DONGLE;
            result.result = "NO DONGLE";
            result.message =
                "no interface of the dongle could be opened (it left, or none of its interfaces "
                "fits the dongle's reports)";
        } else {
            m_node = failure->error.node;
            const bool permission = KindOf(*failure) == OpenFailureKind::NoPermission;
            result.exitCode = permission ? EXIT_NO_PERMISSION : EXIT_FAIL;
            result.result = permission ? "NO PERMISSION" : "FAIL";
            result.failedStep = "open";
            result.message = DescribeOpenFailure(*failure);
        }
        return Finish(result);
    }
    CHidDevice& device = m_downloader->m_device;
    const std::string path = device.m_szDevicePath;
    m_node = m_platform.NodeOf(path);
    result.variant = VariantText(device.m_Attributes.VendorID, device.m_Attributes.ProductID);
    m_platform.GetSerial(device.m_hDevice, result.serial);
    Emit(StageEvent(Stage::Connected));

    // The sequence writes its texts to labels; here they become events.
    int versionsSeen = 0;
    CEventLabel status([&](const std::string& text) {
        if (text == g_StatusTexts[TEXT_CHECKING])
            Emit(StageEvent(Stage::Checking));
    });
    CEventLabel version([&](const std::string& text) {
        (versionsSeen++ == 0 ? result.versionBefore : result.versionAfter) = text;
        Emit(VersionEvent(versionsSeen == 1 ? "before" : "after", text));
    });
    g_hStatusText = &status;
    g_hDeviceVersion = &version;

    // Progress is polled, as the window's timer does; the sequence only stores it.
    std::atomic<bool> done{false};
    bool downloading = false;
    int shown = -1;
    std::thread watcher([&] {
        while (!done) {
            if (!downloading && m_downloader->Writing()) {
                downloading = true;
                Emit(StageEvent(Stage::Downloading));
            }
            const int percent = g_nPercent.load();
            if (downloading && percent != shown) {
                shown = percent;
                Emit(ProgressEvent(percent));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    uint8_t versionBytes[4] = {};
    const bool ok = m_downloader->Download(options.readVersionOnly, versionBytes);
    done = true;
    watcher.join();
    g_hStatusText = nullptr;
    g_hDeviceVersion = nullptr;
    if (downloading && g_nPercent.load() != shown)
        Emit(ProgressEvent(g_nPercent.load()));

    if (options.readVersionOnly) {
        result.versionBefore = ok ? FormatVersionText(versionBytes) : "Read Fail";
        result.exitCode = ok ? EXIT_PASS : EXIT_FAIL;
        result.result = result.versionBefore;
        if (!ok)
            result.failedStep = StepName(DownloadStep::GetVersion);
    } else if (ok) {
        result.exitCode = EXIT_PASS;
        result.result = "PASS";
        if (result.variant == VariantText(VID_0738, PID_2217))
            result.message = "the gamepad was asked to begin a download; plug the dongle in again";
    } else {
        result.failedStep = StepName(m_downloader->FailedStep());
        result.result = "FAIL";
        result.exitCode = EXIT_FAIL;
        if (m_downloader->Refused()) {
            result.message = std::string(PLACEHOLDER_REFUSAL_TEXT) +
                             " This build carries a placeholder image, not the dongle's firmware; "
                             "give the vendor's image with: q7-upgrade-cli upgrade --image FILE";
        } else if (m_bStopped) {
            result.message = "stopped before the run ended: the dongle needs a new upgrade";
        } else if (!StillPresent(m_platform, path)) {
            result.exitCode = EXIT_DONGLE_LEFT;
            result.result = "LEFT";
            result.message = "the dongle left during the run: plug it in again for a new upgrade";
        } else if (device.TimedOut()) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", options.replyTimeoutMs / 1000.0);
            result.message = std::string("no reply within ") + seconds + " s (--reply-timeout)";
        }
    }
    // A version-only run leaves the device open in the window; here the process ends anyway.
    device.Close();
    return Finish(result);
}
