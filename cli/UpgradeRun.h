// SPDX-License-Identifier: MIT
// The command line's one run on one dongle: wait for it if asked, open it,
// run the same download sequence as the window (or only the version query),
// and say how it ended. The station runs this in each worker process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/Reporter.h"
#include "device/Clock.h"
#include "device/hid/ForwardingPlatform.h"
#include "device/hid/HidPlatform.h"
#include "history/History.h"
#include "protocol/DownloadObserver.h"
#include "protocol/Downloader.h"
#include "protocol/Firmware.h"

class CDownloader;

inline constexpr uint32_t DEFAULT_REPLY_TIMEOUT_S = 10;

struct RunOptions {
    std::optional<FirmwareImage> image;                        // the built-in one otherwise
    std::optional<double> waitSeconds;                         // wait for an arrival: nullopt no, 0 for ever
    uint32_t replyTimeoutMs = DEFAULT_REPLY_TIMEOUT_S * 1000;  // 0: for as long as the dongle stays
    bool readVersionOnly = false;
    // An image with a release version is not written to a dongle that already runs it (CURRENT),
    // nor to one that runs a newer one (refused), unless these say so.
    bool allowReinstall = false;
    bool allowOlder = false;
    // The node asked for (--device): named in the result of a run that never opened it.
    std::string node;
    // The run fails as UNRECORDED when its record cannot be written; otherwise
    // an unwritable history never stops a run.
    bool requireHistory = false;
    // A station's worker: the id the station gave its run. The record is kept
    // under it, and where it went is told after the result (RecordedEvent), so
    // that the station stores the record itself when the worker ends before.
    std::string runId;
    // A station's worker: the slot of the port the station started it for, in its result and record.
    std::string slot;
    // A station's worker: the run of the gamepad whose dongle this one is, for the history to link the two.
    std::string followsRunId;
};

class CUpgradeRun : private IDownloadObserver {
public:
    CUpgradeRun(IHidPlatform& platform, IClock& clock, IRunReporter& reporter, CHistoryRecorder* history);
    ~CUpgradeRun();

    // One run; with --wait, a gamepad sent to download mode is followed by the
    // run of the dongle it comes back as on the same port (the last result is returned).
    RunResult Run(const RunOptions& options);
    // From another thread (a signal): the run in progress fails at once.
    void Stop();
    // From another thread (Ctrl-C): a run that is writing is let finish, and
    // says so; any other stops at once. False when nothing was writing.
    bool Finish();
    // Adds figures to the result before it is reported (a simulated run's timing).
    void SetResultHook(std::function<void(RunResult&)> hook) { m_resultHook = std::move(hook); }

private:
    // IDownloadObserver: the run's news become events at once.
    void OnConnected(const OpenedInterface& device) override;
    void OnStage(RunStage stage) override;
    void OnStatus(std::optional<int32_t>, StatusTextId) override {}
    void OnPercent(int value) override;
    void OnPercentText(int) override {}
    void OnVersion(VersionWhen when, const std::string& text) override;
    void OnResult(const DownloadResult&) override {}

    RunResult RunOnce(const RunOptions& options);
    bool WaitForDongle(const RunOptions& options);
    void Emit(RunEvent::Body event);
    RunResult Done(RunResult result);

    // Only the interfaces the run may take: after a gamepad's switch, the dongle on its port.
    class CScope : public CForwardingPlatform {
    public:
        using CForwardingPlatform::CForwardingPlatform;
        HidInterfaceList ListInterfaces() override;
        void Limit(uint16_t productId, std::string port);

    private:
        std::mutex m_mutex;
        uint16_t m_productId = 0;  // 0: any
        std::string m_port;        // empty: any
    };

    CScope m_platform;
    IClock& m_clock;
    IRunReporter& m_reporter;
    CHistoryRecorder* m_history;
    std::unique_ptr<CDownloader> m_downloader;
    std::atomic<bool> m_bStopped{false};
    std::atomic<bool> m_bFinishing{false};  // Ctrl-C once: no further run after this one
    std::atomic<bool> m_bWriting{false};
    std::function<void(RunResult&)> m_resultHook;
    std::string m_node;
    std::string m_path;             // the opened interface's, to tell whether it left
    std::string m_askedNode;        // --device, when given
    RunResult* m_result = nullptr;  // the result being filled while the downloader runs
    bool m_bDownloading = false;
    int m_shownPercent = -1;
    std::string m_startUtc;
    std::chrono::steady_clock::time_point m_start;
    const RunOptions* m_options = nullptr;
    int m_runsDone = 0;
    std::string m_switchedRunId;  // with --wait: the gamepad's run the next one (its dongle's) follows
};

// The history's record of a command-line run of `image` that began at `startUtc` and ends now.
RunRecord RecordOf(const RunResult& result, const std::string& startUtc, const FirmwareImage& image);
// Whether a dongle gets an image of this release version, from the version it runs: none for an image
// without one, or a version read.
CDownloader::VersionPolicy VersionPolicyFor(const std::string& imageVersion, const RunOptions& options);

// True when `path` names the ids of one of the two variants (any case); the
// window's arrival test is another, CWindowModel::HasDonglePathPattern.
bool IsVariantInterfacePath(const std::string& path);

struct ListedInterface {
    std::string node;
    std::string path;
    std::string variant;  // "1D79:05C1"
    std::string access;   // "ok", "no permission", "busy", or the system's error
    bool simulated = false;
    std::string port;    // empty when unknown
    std::string serial;  // empty when the dongle has none
};
// Every present interface that carries one of the variants' ids.
std::vector<ListedInterface> ListDongles(IHidPlatform& platform);
