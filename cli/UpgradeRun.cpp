// SPDX-License-Identifier: MIT
#include "cli/UpgradeRun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cli/NodeFilter.h"
#include "cli/Trace.h"
#include "device/DevicePath.h"
#include "device/Presence.h"
#include "firmware/Metainfo.h"
#include "history/History.h"
#include "history/RunEnd.h"
#include "os/Process.h"
#include "protocol/Downloader.h"
#include "protocol/Version.h"
#include "res/resource.h"

namespace {

bool DonglePresent(IHidPlatform& platform)
{
    return !DongleInterfaces(platform.ListInterfaces()).empty();
}

}  // namespace

CDownloader::VersionPolicy VersionPolicyFor(const std::string& imageVersion, const RunOptions& options)
{
    // A plain image names no release: it is written, as it always was.
    const auto image = firmware::VersionNumber(imageVersion);
    if (!image || options.readVersionOnly)
        return {};
    return
        [image = *image, reinstall = options.allowReinstall, older = options.allowOlder](const std::string& running) {
            using Decision = CDownloader::VersionDecision;
            const auto dongle = firmware::VersionNumber(running);
            if (!dongle || *dongle < image)
                return Decision::Write;
            if (*dongle == image)
                return reinstall ? Decision::Write : Decision::AlreadyCurrent;
            return older ? Decision::Write : Decision::RefuseOlder;
        };
}

RunRecord RecordOf(const RunResult& result, const std::string& startUtc, const FirmwareImage& image)
{
    RunEnd run;
    run.frontEnd = FrontEnd::Cli;
    run.outcome = result.outcome;
    run.kind = result.kind;
    run.failedStep = result.failedStep;
    run.cause = result.cause;
    run.node = result.node;
    run.port = result.port;
    run.serial = result.serial;
    run.variant = result.variant;
    run.slot = result.slot;
    run.versionBefore = result.versionBefore;
    run.versionAfter = result.versionAfter;
    run.image = RecordedImageOf(image);
    run.startUtc = startUtc;
    run.durationMs = result.durationMs;
    run.stopped = result.stopped;
    run.runId = result.runId;
    RunRecord record = ::RecordOf(run, WallClockIso(std::chrono::system_clock::now()));
    record.toolVersion = TEXT_TOOL_VERSION;
    return record;
}

bool IsVariantInterfacePath(const std::string& path)
{
    const auto ids = IdsOfInterfacePath(path);
    return ids && IsDongleIds(ids->first, ids->second);
}

namespace {

// What the list knew of an interface that would not open: its record and the
// station's row still name the port and serial, which `history --port` finds.
void FillFromListing(IHidPlatform& platform, const std::string& path, RunResult& result)
{
    HidInterfaceInfo listed;
    if (!FindListed(platform, path, listed))
        return;
    if (result.port.empty())
        result.port = listed.port;
    if (result.serial.empty())
        result.serial = listed.serial;
    if (result.variant.empty())
        result.variant = VariantText(listed.vendorId, listed.productId);
    // As an opened one: the gamepad is only ever asked to begin a download.
    if (result.kind == RunKind::Upgrade && listed.productId == PID_2217)
        result.kind = RunKind::BeginDownload;
}

}  // namespace

std::vector<ListedInterface> ListDongles(IHidPlatform& platform)
{
    std::vector<ListedInterface> out;
    for (const HidInterfaceInfo& listed : DongleInterfaces(platform.ListInterfaces())) {
        const std::string& path = listed.path;
        ListedInterface item{.node = platform.NodeOf(path),
                             .path = path,
                             .variant = VariantText(listed.vendorId, listed.productId),
                             .access = "ok",
                             .simulated = false,
                             .port = listed.port,
                             .serial = listed.serial};
        HidOpenError error;
        const CUniqueHidHandle h(platform, platform.Open(path, error));
        if (!h) {
            const OpenFailure failure{path, error, platform.ErrorText(error.code)};
            switch (KindOf(failure)) {
            case OpenFailureKind::NoPermission: item.access = "no permission"; break;
            case OpenFailureKind::Busy: item.access = "busy"; break;
            case OpenFailureKind::Other: item.access = platform.ErrorText(error.code); break;
            }
        } else {
            std::string phys;
            item.simulated = platform.GetPhysical(h.Get(), phys) && phys.starts_with(SIMULATED_PHYS_PREFIX);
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
      m_downloader(std::make_unique<CDownloader>(m_platform, clock, static_cast<IDownloadObserver&>(*this)))
{
}

CUpgradeRun::~CUpgradeRun() = default;

void CUpgradeRun::Stop()
{
    m_bStopped = true;
    m_downloader->Stop();
}

bool CUpgradeRun::Finish()
{
    m_bFinishing = true;
    if (!m_bWriting) {
        Stop();
        return false;
    }
    return true;
}

HidInterfaceList CUpgradeRun::CScope::ListInterfaces()
{
    HidInterfaceList list = m_inner.ListInterfaces();
    std::lock_guard lock(m_mutex);
    std::erase_if(list.interfaces, [this](const HidInterfaceInfo& i) {
        return (m_productId && i.productId != m_productId) || (!m_port.empty() && i.port != m_port);
    });
    return list;
}

void CUpgradeRun::CScope::Limit(uint16_t productId, std::string port)
{
    std::lock_guard lock(m_mutex);
    m_productId = productId;
    m_port = std::move(port);
}

void CUpgradeRun::Emit(RunEvent::Body event)
{
    m_reporter.OnEvent(RunEvent(std::move(event), m_node));
}

bool CUpgradeRun::WaitForDongle(const RunOptions& options)
{
    if (DonglePresent(m_platform))
        return true;
    if (!options.waitSeconds)
        return false;
    Emit(StageEvent{RunStage::Waiting});
    // Watch first, then look again: a dongle that arrives in between is not missed.
    const auto monitor = m_platform.CreateMonitor();
    CEventWait events;
    // The injected clock counts the wait, so a test's virtual clock reaches the
    // limit at once. The monitor is looked at between slices; the list is read
    // again now and then all the same, since a monitor can miss an event (and
    // Windows' has no descriptor: the list is its only news).
    constexpr uint32_t SLICE_MS = 50;
    constexpr unsigned SLICES_PER_RESCAN = 4;
    const bool forever = *options.waitSeconds <= 0;
    const auto limitMs = static_cast<uint64_t>(*options.waitSeconds * 1000);
    uint64_t waitedMs = 0;
    for (unsigned slice = 0; !m_bStopped; ++slice) {
        const bool told = monitor && monitor->Fd() >= 0 && events.Wait({}, monitor->Fd(), 0).readable;
        if (told)
            monitor->TakeNotifications();
        const bool last = !forever && waitedMs >= limitMs;
        if ((told || last || slice % SLICES_PER_RESCAN == 0) && DonglePresent(m_platform))
            return true;
        if (last)
            return false;
        const uint64_t step = forever ? SLICE_MS : std::min<uint64_t>(SLICE_MS, limitMs - waitedMs);
        m_clock.DelayMs(static_cast<uint32_t>(step));
        waitedMs += step;
    }
    return false;
}

RunResult CUpgradeRun::Done(RunResult result)
{
    m_bWriting = false;
    result.node = m_node;
    result.stopped = m_bStopped;
    if (m_options && !m_options->slot.empty())
        result.slot = m_options->slot;
    if (m_resultHook)
        m_resultHook(result);
    result.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    const bool required = m_options && m_options->requireHistory;
    // With --wait a gamepad's run is followed by its dongle's: each run has an id of its own.
    const bool stationAsked = m_options && !m_options->runId.empty();
    std::string runId = stationAsked ? m_options->runId : NewRunId();
    if (stationAsked && m_runsDone > 0)
        runId += "-" + std::to_string(m_runsDone + 1);
    // The dongle a gamepad came back as follows that gamepad's run: the history links the unit's two runs.
    const std::string follows = m_runsDone == 0 && m_options ? m_options->followsRunId : m_switchedRunId;
    m_switchedRunId = result.outcome == Outcome::Switched ? runId : std::string();
    ++m_runsDone;
    result.runId = runId;
    auto record = [&] {
        Trace("recording");
        // The history names the port even of a run that never reached it; the events say only what was found.
        RunResult recorded = result;
        if (recorded.node.empty())
            recorded.node = m_askedNode;
        recorded.runId = runId;
        RunRecord row = RecordOf(recorded, m_startUtc, m_downloader->Image());
        row.followsRunId = follows;
        const RecordStatus status = m_history ? m_history->Record(row) : RecordStatus::Lost;
        Trace("recorded");
        return status;
    };
    // A record kept in the spool file beside the database is written: the next write merges it.
    std::optional<RecordStatus> status;
    // The result is not kept waiting for the history, unless the result depends on it.
    if (required) {
        status = record();
        if (m_history && status == RecordStatus::Lost) {
            result.message = "the run ended as " + VerdictText(result) +
                             ", but its record could not be written to the history (--require-history)" +
                             (result.message.empty() ? "" : "\n" + result.message);
            result.SetOutcome(Outcome::HistoryUnwritten);
        }
    }
    Emit(ResultEvent{result});
    Trace("reported");
    if (!status)
        status = record();
    // A station waits for this word before it leaves the record to its worker.
    if (stationAsked && m_history)
        Emit(RecordedEvent{*status});
    return result;
}

// ---- What the run tells us, as events ----------------------------------------------

void CUpgradeRun::OnConnected(const OpenedInterface& device)
{
    // Called from within OpenDevice, once the interface is open.
    m_node = device.node;
    m_path = device.path;
    if (m_result) {
        m_result->variant = VariantText(device.variant->vendorId, device.variant->productId);
        // The gamepad is only asked to begin a download: its runs are no upgrades.
        if (m_result->kind == RunKind::Upgrade && device.variant->productId == PID_2217)
            m_result->kind = RunKind::BeginDownload;
        m_result->serial = device.serial;
        m_result->port = device.port;
    }
    Trace("connected");
    Emit(m_result ? StageEvent{RunStage::Connected, m_result->serial, m_result->port}
                  : StageEvent{RunStage::Connected});
}

void CUpgradeRun::OnStage(RunStage stage)
{
    switch (stage) {
    case RunStage::Downloading:
        Trace("downloading");
        m_bDownloading = true;
        m_bWriting = true;
        Emit(StageEvent{RunStage::Downloading});
        break;
    case RunStage::Checking:
        Trace("checking");
        Emit(StageEvent{RunStage::Checking});
        break;
    case RunStage::Waiting:
    case RunStage::Connected:
    case RunStage::Done: break;  // this run's own: the engine reports only the two above
    }
}

void CUpgradeRun::OnPercent(int value)
{
    // Only while writing, and only when it moves: the stream sets 0 first.
    if (!m_bDownloading || value == m_shownPercent)
        return;
    m_shownPercent = value;
    Emit(ProgressEvent{value});
}

void CUpgradeRun::OnVersion(VersionWhen when, const std::string& text)
{
    if (m_result)
        (when == VersionWhen::Before ? m_result->versionBefore : m_result->versionAfter) = text;
    Emit(VersionEvent{when, text});
}

RunResult CUpgradeRun::Run(const RunOptions& options)
{
    m_options = &options;
    RunResult result = RunOnce(options);
    // With --wait, one command takes a unit from gamepad mode to upgraded: the
    // gamepad leaves and comes back as the dongle, on the same port when it is known.
    while (result.outcome == Outcome::Switched && options.waitSeconds && !m_bStopped && !m_bFinishing) {
        m_platform.Limit(PID_05C1, result.port);
        m_node.clear();
        m_path.clear();
        m_shownPercent = -1;
        m_bDownloading = false;
        result = RunOnce(options);
    }
    m_options = nullptr;
    return result;
}

RunResult CUpgradeRun::RunOnce(const RunOptions& options)
{
    m_start = std::chrono::steady_clock::now();
    m_startUtc = WallClockIso(std::chrono::system_clock::now());
    Trace("run");
    RunResult result;
    result.kind = options.readVersionOnly ? RunKind::ReadVersion : RunKind::Upgrade;
    m_askedNode = options.node;
    if (options.image && !m_downloader->UseImage(*options.image)) {
        // LoadFirmwareFile lets only the right size through; a caller that
        // builds an image by hand still gets an answer, not the built-in one.
        result.SetOutcome(Outcome::Usage);
        result.message = "the image is not " + std::to_string(FIRMWARE_SIZE) + " bytes";
        return Done(result);
    }
    result.imageSha256 = m_downloader->Image().sha256;

    if (!WaitForDongle(options)) {
        result.SetOutcome(Outcome::NoDongle);
        result.message = options.node.empty() ? std::string() : DescribeDeviceMiss(m_platform, options.node);
        if (result.message.empty())
            result.message =
                options.waitSeconds ? "no dongle arrived" : "no dongle is plugged in (--wait waits for one)";
        return Done(result);
    }

    Trace("dongle present");
    m_downloader->SetReplyTimeout(options.replyTimeoutMs);
    m_result = &result;
    const bool opened = m_downloader->OpenDevice();
    m_result = nullptr;
    if (!opened) {
        const auto& failure = m_downloader->LastOpenFailure();
        if (m_bStopped) {
            // The dongle was there: a run stopped while opening it failed, it did not miss it.
            result.SetOutcome(Outcome::Fail);
            result.failedStep = OPEN_STEP;
            result.message = "stopped before the run ended, before the dongle was opened: nothing was written to it";
        } else if (!failure) {
            result.SetOutcome(Outcome::NoDongle);
            result.message =
                "no interface of the dongle could be opened (it left, or none of its interfaces "
                "fits the dongle's reports)";
        } else {
            m_node = failure->error.node;
            FillFromListing(m_platform, failure->path, result);
            result.SetOutcome(KindOf(*failure) == OpenFailureKind::NoPermission ? Outcome::NoPermission
                                                                                : Outcome::Fail);
            result.failedStep = OPEN_STEP;
            result.cause = DescribeError(SystemFailure(m_platform, "open", failure->error.code));
            result.message = DescribeOpenFailure(*failure);
        }
        return Done(result);
    }
    m_downloader->SetVersionPolicy(VersionPolicyFor(m_downloader->Image().version, options));
    m_result = &result;
    uint8_t versionBytes[4] = {};
    const bool ok = m_downloader->Download(options.readVersionOnly, versionBytes);
    m_result = nullptr;

    const std::string& imageVersion = m_downloader->Image().version;
    if (ok && m_downloader->AlreadyCurrent()) {
        result.SetOutcome(Outcome::Current);
        result.message = "the dongle already runs " + imageVersion +
                         ", the image's release: nothing was written (--allow-reinstall writes it anyway)";
    } else if (ok) {
        result.SetOutcome(Outcome::Pass);
        if (options.readVersionOnly) {
            result.versionBefore = FormatVersionText(versionBytes);
        } else if (result.kind == RunKind::BeginDownload) {
            result.SetOutcome(Outcome::Switched);
            result.message = "switched to download mode; it will reappear as the dongle";
            if (m_downloader->Result().versionNotAsked) {
                result.cause = DescribeError(m_downloader->Result().cause);
                result.message += " (its version could not be asked: the system takes no report id 0 from it)";
            }
        }
    } else {
        result.SetOutcome(Outcome::Fail);
        result.failedStep = StepName(m_downloader->FailedStep());
        result.cause = DescribeError(m_downloader->Result().cause);
        if (options.readVersionOnly) {
            // A version read says only that it failed, as the window does.
        } else if (m_downloader->FailedStep() == DownloadStep::VersionCheck) {
            result.message = "the dongle runs " + result.versionBefore + ", newer than the image's " + imageVersion +
                             ": nothing was written (--allow-older writes it anyway)";
        } else if (m_downloader->Refused() && !m_downloader->Image().placeholder) {
            result.message = std::string(PLACEHOLDER_REFUSAL_TEXT) + " " + m_downloader->Image().realDongleRefusal +
                             ": this build writes only firmware signed by a key it trusts to a real dongle; "
                             "--allow-unsigned writes it anyway";
        } else if (m_downloader->Refused()) {
            result.message = std::string(PLACEHOLDER_REFUSAL_TEXT) +
                             " This build carries a placeholder image, not the dongle's firmware; "
                             "give the vendor's image with --image FILE";
        } else if (m_bStopped && m_downloader->FailedStep() < DownloadStep::Data) {
            result.message =
                "stopped before the run ended, before any of the image was written: the dongle keeps "
                "its firmware";
        } else if (m_bStopped) {
            result.message = "stopped before the run ended: the dongle needs a new upgrade";
        } else if (LeftDuringRun(m_platform, m_path,
                                 !m_downloader->TimedOut() && m_downloader->Result().cause.code != 0, m_clock)) {
            result.SetOutcome(Outcome::Left);
            result.message = "the dongle left during the run: plug it in again for a new upgrade";
        } else if (m_downloader->TimedOut()) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", options.replyTimeoutMs / 1000.0);
            result.message = std::string("no reply within ") + seconds + " s (--reply-timeout)";
        }
    }
    // A version-only run leaves the device open in the window; here the process ends anyway.
    m_downloader->Close();
    return Done(result);
}
