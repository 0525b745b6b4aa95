// SPDX-License-Identifier: MIT
// The main window: built from its template, it watches the HID bus, starts an
// upgrade worker when the dongle arrives, and shows status, progress and version.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QPointer>

#include "device/Clock.h"
#include "device/hid/HidPlatform.h"
#include "history/History.h"
#include "protocol/Downloader.h"
#include "res/resource.h"
#include "ui/UpgradeState.h"

class QMenu;
class QMessageBox;
class QProgressBar;
class QSocketNotifier;
class CQtLabel;
class CWindowGate;

// Device-change events handled by the window.
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVNODES_CHANGED = 0x0007;

// The dongle's interfaces carry this text in their upper-cased path.
inline constexpr char DONGLE_PATH_PATTERN[] = "\\\\?\\HID#VID_1D79&PID_05C1";

// Text colours, 0x00BBGGRR.
using COLORREF = uint32_t;
inline constexpr COLORREF COLOR_TITLE = 0x00643232;
inline constexpr COLORREF COLOR_DONGLE = 0x00F50A15;
inline constexpr COLORREF COLOR_STATUS_OK = 0x0000FF00;
inline constexpr COLORREF COLOR_STATUS_FAIL = 0x000000FF;
inline constexpr COLORREF COLOR_STATUS_BUSY = 0x000080FF;
inline constexpr COLORREF COLOR_STATUS_OTHER = 0x00008000;
QColor ColorOf(COLORREF color);

// The status font, shared by the status and percentage labels: no font until
// the window creates it at start-up.
extern std::optional<QFont> g_fontStatus;

// Entry of a worker thread; `param` is the dialog that started it. Returns 0.
unsigned UpgradeThreadProc(void* param);

class CRQ5170_UPGRADEDlg : public QDialog {
    Q_OBJECT

public:
    CRQ5170_UPGRADEDlg(IHidPlatform& platform, IClock& clock, QWidget* parent = nullptr);
    ~CRQ5170_UPGRADEDlg() override;

    // ---- Handlers ----
    bool OnInitDialog();
    bool OnDeviceChange(uint32_t nEventType, const char* path);
    // The text colour of a control, decided when it paints; nullopt leaves it as it is.
    std::optional<QColor> OnCtlColor(int controlId) const;
    void OnTimer(uintptr_t nIDEvent);
    void OnSysCommand(uint32_t nID, intptr_t lParam);
    void OnBnClickedSelect();
    // Worker body: open, run the download or version read, show the outcome.
    void RunUpgrade();

    // Stops the workers and waits for them; safe to call more than once.
    // Runs when the dialog ends and when it is destroyed (window thread).
    void Shutdown();

    // ---- Queries ----
    QWidget* GetDlgItem(int id) const;
    // The system menu, in this toolkit a context menu (caller owns it).
    QMenu* CreateSystemMenu();
    // Where the icon goes in a minimised client area (quotients truncated toward zero).
    static QPoint IconOrigin(QSize client, QSize icon);
    // The chooser's extension test: the text after the last dot, lower-cased, is "bin".
    static bool IsFirmwareFileName(const QString& path);

    // Worker milestones, reported on the worker's thread (tests and benchmarks).
    enum class WorkerEvent { Started, RunBegin, RunEnd };
    void SetWorkerObserver(std::function<void(WorkerEvent)> observer);
    int WorkersStarted() const { return m_nWorkersStarted; }
    // Starts a worker thread running `body`; std::thread unless one is set
    // (tests give one that fails as a system out of threads does).
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
    void SetThreadStarter(ThreadStarter starter) { m_threadStarter = std::move(starter); }
    // The box a worker waits on ("Can't open device", or why nothing was
    // written), else null.
    QMessageBox* WorkerMessageBox() const;
    // The question asked when the window is closed while a dongle is being written.
    static QMessageBox* CreateCloseQuestion(QWidget* parent);

    // ---- Members ----
    QProgressBar* m_pProgress = nullptr;
    bool m_bReadVersionOnly;  // written by each worker before use

    // What the run tells the window goes into the window's state and labels,
    // where its timer and painting read them.
    class CRunObserver : public IDownloadObserver {
    public:
        explicit CRunObserver(CRQ5170_UPGRADEDlg& dlg) : m_dlg(dlg) {}
        void OnStage(RunStage stage) override;
        void OnStatus(std::optional<int32_t> code, StatusTextId text) override;
        void OnPercent(int value) override;
        void OnPercentText(int value) override;
        void OnVersion(VersionWhen when, const std::string& text) override;
        void OnResult(const DownloadResult&) override {}

    private:
        CRQ5170_UPGRADEDlg& m_dlg;
    };
    CRunObserver m_runObserver{*this};
    CDownloader m_downloader;
    QString m_strMessage;
    QIcon m_hIcon;
    QFont m_fontTitle;

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public:
    void done(int result) override;

private:
    friend unsigned UpgradeThreadProc(void* param);

    void OnPaint(QPaintEvent* event);
    void OnMonitorReadable();
    void StartWorker();
    void ReapWorkers();
    void Notify(WorkerEvent event);
    // Shows a box on the window thread and waits until it is closed (or the window goes).
    // Every run that reached a dongle goes into the history shared with the command line.
    void RecordRun(const std::string& startUtc, std::chrono::steady_clock::time_point start, const std::string& result,
                   const std::string& failedStep);
    void ShowWorkerBox(const QString& caption, const QString& text, const QString& informative);
    // A dongle already present gets no arrival: the person must plug it in again.
    void AskForReplugIfPresent();

    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    IHidPlatform& m_platform;
    std::shared_ptr<CWindowGate> m_gate;
    std::map<int, QWidget*> m_controls;
    std::unique_ptr<CQtLabel> m_titleLabel;
    std::unique_ptr<CQtLabel> m_statusLabel;
    std::unique_ptr<CQtLabel> m_deviceVersionLabel;
    int m_nTimerId = 0;
    QString m_strShownPercent;
    // The status code the percentage label was last repainted for (window thread).
    std::optional<int32_t> m_nPercentPaintedStatus;

    std::unique_ptr<IHidMonitor> m_monitor;
    QSocketNotifier* m_notifier = nullptr;

    std::mutex m_runMutex;  // two worker runs never overlap
    std::list<std::unique_ptr<Worker>> m_workers;
    std::atomic<int> m_nWorkersStarted{0};
    ThreadStarter m_threadStarter;
    std::mutex m_observerMutex;
    std::function<void(WorkerEvent)> m_observer;
    QPointer<QMessageBox> m_pWorkerMessageBox;
    CHistoryRecorder m_history;
    bool m_bShutDown = false;
};
