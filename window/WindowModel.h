// SPDX-License-Identifier: MIT
// The upgrade window's behaviour, without a toolkit: what it does on each
// arrival and removal, the worker that runs one upgrade per arrival, what the
// timer and the colours show, and the rules for keys, closing and the file
// chooser. It reaches the window only through IWindowView.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/Clock.h"
#include "device/hid/HidPlatform.h"
#include "history/History.h"
#include "history/RunEnd.h"
#include "history/ServerHistory.h"
#include "protocol/Downloader.h"
#include "res/resource.h"
#include "window/Label.h"
#include "window/UpgradeState.h"
#include "window/WindowView.h"

// Device-change events handled by the window.
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVNODES_CHANGED = 0x0007;

// The dongle's interfaces carry this text in their upper-cased path.
inline constexpr char DONGLE_PATH_PATTERN[] = "\\\\?\\HID#VID_1D79&PID_05C1";

// Text colours, 0x00BBGGRR as Windows' COLORREF has them (a name of our own, so the two never clash).
using TextColor = uint32_t;
inline constexpr TextColor COLOR_TITLE = 0x00643232;
inline constexpr TextColor COLOR_DONGLE = 0x00F50A15;
inline constexpr TextColor COLOR_STATUS_OK = 0x0000FF00;
inline constexpr TextColor COLOR_STATUS_FAIL = 0x000000FF;
inline constexpr TextColor COLOR_STATUS_BUSY = 0x000080FF;
inline constexpr TextColor COLOR_STATUS_OTHER = 0x00008000;

// Asked when the window is closed while the dongle is being written (Yes / No, No the default).
inline constexpr char CLOSE_QUESTION_CAPTION[] = "Upgrade in progress";
inline constexpr char CLOSE_QUESTION_TEXT[] =
    "The dongle is being written right now. If the tool closes, the dongle is left half written "
    "and will need a new upgrade before it works again.\n\nClose anyway?";

// Keys the window reacts to, and what it does with one.
enum class DialogKey { Enter, Escape, Other };
enum class KeyAction {
    Ignore,   // swallowed: nothing happens
    Accept,   // the window ends, as Close does
    Default,  // the toolkit's own handling (Esc ends the window)
};

// What a system-menu command asks the view to do.
enum class SysAction { None, About, Close, Minimize, Restore };

// Entry of a worker thread; `param` is the model that started it. Returns 0.
unsigned UpgradeThreadProc(void* param);

class CWindowModel {
public:
    // `historyPath`: where every run is recorded. `image`: what every upgrade
    // writes; one the downloader does not take (CDownloader::Takes) throws
    // std::invalid_argument, since a window must never fall back to another.
    CWindowModel(IHidPlatform& platform, IClock& clock, IWindowView& view,
                 std::string historyPath = DefaultHistoryPath(), FirmwareImage image = BuiltInFirmware());
    ~CWindowModel();
    CWindowModel(const CWindowModel&) = delete;
    CWindowModel& operator=(const CWindowModel&) = delete;

    // ---- Handlers, on the window thread ----

    // Texts, label handles and the start-up check; the view has built the
    // controls and given them their fonts.
    bool OnInitDialog();
    // After the window has painted: the path field and its button never show.
    void OnPaint();
    bool OnDeviceChange(uint32_t nEventType, const char* path);
    // The platform monitor's descriptor (-1 when there is none), and its
    // handler: every pending notification goes to OnDeviceChange.
    int MonitorFd() const;
    void OnMonitorReadable();
    // The monitor's pending notifications, for a view that hears of changes
    // in more than one way and passes each on once; the event code of one.
    std::vector<HidNotification> TakeNotifications();
    static uint32_t NotificationEvent(const HidNotification& n);
    // Copies the worker's progress into the bar and the percentage label.
    void OnTimer(uintptr_t nIDEvent);
    // A control's text colour for a status code; none leaves it as it is.
    static std::optional<TextColor> OnCtlColor(int controlId, int32_t status);
    SysAction OnSysCommand(uint32_t nID) const;
    void OnBnClickedSelect();
    // What a key does now, and by the rule: nothing while the dongle is
    // being written; Enter ends the window as Esc and Close do.
    KeyAction OnKey(DialogKey key) const;
    static KeyAction KeyRule(DialogKey key, bool writing);
    // Closing now leaves the dongle half written: the view asks first.
    bool AsksBeforeClosing() const;
    // The image every upgrade of this window writes (the About box names it).
    const FirmwareImage& Image() const { return m_downloader.Image(); }

    // Closes the view's gate, stops the downloader, joins every worker and
    // takes the label handles back; safe to call more than once.
    void Shutdown();

    // Worker body: open, run the download or version read, show the outcome.
    void RunUpgrade();

    // ---- Rules ----

    // The path, upper-cased, holds DONGLE_PATH_PATTERN: the window's own test of
    // an arrival, the 05C1 dongle's alone (IsVariantInterfacePath takes both variants by their ids).
    static bool HasDonglePathPattern(const std::string& path);
    // The text after the file name's last dot, lower-cased, is "bin".
    static bool IsFirmwareFileName(const std::string& path);

    // ---- Workers ----

    // Worker milestones, reported on the worker's thread (tests and benchmarks).
    enum class WorkerEvent { Started, RunBegin, RunEnd };
    void SetWorkerObserver(std::function<void(WorkerEvent)> observer);
    int WorkersStarted() const { return m_nWorkersStarted; }
    // Waits, at most `limit`, until every run ended so far is written or
    // spooled: records are written on the recorder's own thread.
    bool DrainHistory(std::chrono::milliseconds limit) { return m_history.Drain(limit); }

    // What the run tells the window goes into the window's state and labels,
    // where its timer and painting read them.
    class CRunObserver : public IDownloadObserver {
    public:
        explicit CRunObserver(CWindowModel& model) : m_model(model) {}
        void OnConnected(const OpenedInterface& device) override;
        void OnStage(RunStage stage) override;
        void OnStatus(std::optional<int32_t> code, StatusTextId text) override;
        void OnPercent(int value) override;
        void OnPercentText(int value) override;
        void OnVersion(VersionWhen when, const std::string& text) override;
        void OnResult(const DownloadResult&) override {}

    private:
        CWindowModel& m_model;
    };

private:
    // A label handle that writes through the view.
    class CViewLabel : public ILabel {
    public:
        CViewLabel(IWindowView& view, int controlId) : m_view(view), m_controlId(controlId) {}
        void SetText(const std::string& text) override { m_view.SetText(m_controlId, text); }

    private:
        IWindowView& m_view;
        int m_controlId;
    };

    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    friend unsigned UpgradeThreadProc(void* param);

    void StartWorker();
    void ReapWorkers();
    void Notify(WorkerEvent event);
    // A dongle already present gets no arrival: the person must plug it in again.
    void AskForReplugIfPresent();
    // FAIL in red, for a run that ended without its result.
    void ShowFail();
    // Every run that reached a dongle goes into the history shared with the command line.
    void RecordRun(const std::string& startUtc, std::chrono::steady_clock::time_point start, RunKind kind,
                   Outcome outcome);
    // A dongle that was there but would not open: the record names it as the list did.
    void RecordOpenFailure(const std::string& startUtc, std::chrono::steady_clock::time_point start,
                           const OpenFailure& failure);
    // What every record of this window's runs holds: its front end, the image, the times.
    RunEnd RunEndOf(const std::string& startUtc, std::chrono::steady_clock::time_point start, RunKind kind,
                    Outcome outcome) const;

    IWindowView& m_view;
    IHidPlatform& m_platform;
    IClock& m_clock;
    CRunObserver m_runObserver{*this};
    CDownloader m_downloader;

public:
    // The title text after a rejected file.
    std::string m_strMessage;
    bool m_bReadVersionOnly = false;  // written by each worker before use

private:
    bool m_bWroteThisRun = false;  // the worker's run reached Begin Download
    // The run's dongle as it opened (worker thread): one unplugged mid-write has no serial left to ask for.
    OpenedInterface m_runDevice;
    CViewLabel m_titleLabel{m_view, IDC_TITLE};
    CViewLabel m_statusLabel{m_view, IDC_STATUS};
    CViewLabel m_deviceVersionLabel{m_view, IDC_DEVICE_VERSION};
    // The status code the percentage label was last repainted for (window thread).
    std::optional<int32_t> m_nPercentPaintedStatus;

    std::unique_ptr<IHidMonitor> m_monitor;

    std::mutex m_runMutex;  // two worker runs never overlap
    std::atomic<bool> m_bClosing{false};
    std::list<std::unique_ptr<Worker>> m_workers;
    std::atomic<int> m_nWorkersStarted{0};
    std::mutex m_observerMutex;
    std::function<void(WorkerEvent)> m_observer;
    CHistoryRecorder m_history;
    std::unique_ptr<CBackgroundSync> m_sync;  // none when no history server is named
    bool m_bShutDown = false;
};
