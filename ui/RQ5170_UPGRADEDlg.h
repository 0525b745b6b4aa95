// SPDX-License-Identifier: MIT
// The main window in Qt: built from its template, it draws what the window
// model decides and hands it every input (device notifications, the timer,
// keys, closing, the system menu and the file chooser).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QString>

#include "device/Clock.h"
#include "device/hid/HidPlatform.h"
#include "protocol/Downloader.h"
#include "res/resource.h"
#include "window/UpgradeState.h"
#include "window/WindowModel.h"
#include "window/WindowView.h"

class QMenu;
class QMessageBox;
class QProgressBar;
class QSocketNotifier;
class CWindowGate;

QColor ColorOf(TextColor color);

// The status font, shared by the status and percentage labels: no font until
// the window creates it at start-up.
extern std::optional<QFont> g_fontStatus;

class CRQ5170_UPGRADEDlg : public QDialog, public IWindowView {
    Q_OBJECT

public:
    // `image`: what every upgrade writes; CWindowModel says which it takes.
    CRQ5170_UPGRADEDlg(IHidPlatform& platform, IClock& clock, FirmwareImage image = BuiltInFirmware(),
                       QWidget* parent = nullptr);
    ~CRQ5170_UPGRADEDlg() override;

    // ---- Handlers: each hands the input to the model ----
    bool OnInitDialog();
    bool OnDeviceChange(uint32_t nEventType, const char* path) { return m_model.OnDeviceChange(nEventType, path); }
    // The text colour of a control, decided when it paints; nullopt leaves it as it is.
    std::optional<QColor> OnCtlColor(int controlId) const;
    void OnTimer(uintptr_t nIDEvent) { m_model.OnTimer(nIDEvent); }
    void OnSysCommand(uint32_t nID, intptr_t lParam);
    void OnBnClickedSelect() { m_model.OnBnClickedSelect(); }

    // Stops the workers and waits for them; safe to call more than once.
    // Runs when the dialog ends and when it is destroyed (window thread).
    void Shutdown();

    // ---- Queries ----
    QWidget* GetDlgItem(int id) const;
    CWindowModel& Model() { return m_model; }
    // The system menu, in this toolkit a context menu (caller owns it).
    QMenu* CreateSystemMenu();
    // Where the icon goes in a minimised client area (quotients truncated toward zero).
    static QPoint IconOrigin(QSize client, QSize icon);

    // Worker milestones, reported on the worker's thread (tests and benchmarks).
    using WorkerEvent = CWindowModel::WorkerEvent;
    void SetWorkerObserver(std::function<void(WorkerEvent)> observer)
    {
        m_model.SetWorkerObserver(std::move(observer));
    }
    int WorkersStarted() const { return m_model.WorkersStarted(); }
    // Starts a worker thread running `body`; std::thread unless one is set
    // (tests give one that fails as a system out of threads does).
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
    void SetThreadStarter(ThreadStarter starter) { m_threadStarter = std::move(starter); }
    // The box a worker waits on ("Can't open device", or why nothing was
    // written), else null.
    QMessageBox* WorkerMessageBox() const;
    // The question asked when the window is closed while a dongle is being written.
    static QMessageBox* CreateCloseQuestion(QWidget* parent);

    // ---- IWindowView ----
    bool SetText(int controlId, const std::string& text) override;
    bool Show(int controlId, bool visible) override;
    std::optional<bool> IsChecked(int controlId) override;
    bool ShowBox(const WindowBox& box) override;
    void DismissCloseQuestion() override;
    void Repaint(int controlId) override;
    void SetProgress(int value) override;
    std::optional<std::string> ChooseFile(const FileChoice& choice) override;
    void CloseGate() override;
    std::thread StartThread(std::function<void()> body) override;

private:
    std::shared_ptr<CWindowGate> m_gate;
    ThreadStarter m_threadStarter;
    CWindowModel m_model;

public:
    // ---- Members ----
    QProgressBar* m_pProgress = nullptr;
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
    void OnPaint(QPaintEvent* event);

    std::map<int, QWidget*> m_controls;
    int m_nTimerId = 0;
    // The percentage text last logged.
    QString m_strShownPercent;
    QSocketNotifier* m_notifier = nullptr;
    QPointer<QMessageBox> m_pWorkerMessageBox;
    // The close question while it is open.
    QPointer<QMessageBox> m_pCloseQuestion;
    bool m_bShutDown = false;
};
