// SPDX-License-Identifier: MIT
#include "window/WindowModel.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "device/HidDevice.h"
#include "device/Presence.h"
#include "protocol/Version.h"

namespace {
std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}
}  // namespace

CWindowModel::CWindowModel(IHidPlatform& platform, IClock& clock, IWindowView& view, std::string historyPath,
                           FirmwareImage image)
    : m_view(view),
      m_platform(platform),
      m_clock(clock),
      m_downloader(platform, clock, m_runObserver),
      m_history(historyPath)
{
    if (!m_downloader.UseImage(std::move(image)))
        throw std::invalid_argument("the image is not the size of the dongle's firmware");
    m_history.SetStamp(TEXT_TOOL_VERSION, DefaultOperator());
    // The factory's server, when this computer names one, takes the runs as the command line's; the
    // window says nothing of it (a settings file that cannot be used is the station's to report).
    std::string ignored;
    m_sync = StartBackgroundSync(historyPath, std::nullopt, ignored);
}

CWindowModel::~CWindowModel()
{
    Shutdown();
}

bool CWindowModel::OnInitDialog()
{
    // In the order start-up needs: each label handle exists before anything
    // writes through it, and the "Plug again" check writes the status, so it
    // comes last. The monitor is made before that check, so that a dongle
    // plugged in between is an arrival and not lost; its notifications are
    // handled only from the event loop, after this returns.
    m_view.SetText(IDC_TOOL_VERSION, TEXT_TOOL_VERSION);
    m_monitor = m_platform.CreateMonitor();
    g_hTitleText = &m_titleLabel;
    m_view.Show(IDC_DONGLE, false);
    SetLabelText(g_hTitleText, g_StatusTexts[TEXT_TITLE]);
    g_hStatusText = &m_statusLabel;
    g_hDeviceVersion = &m_deviceVersionLabel;
    m_view.Show(IDC_PERCENT, false);
    m_view.SetText(IDC_READ_VERSION, TEXT_READ_VERSION);
    m_view.SetText(IDC_TOOL_VERSION_LABEL, TEXT_TOOL_VERSION_LABEL);
    m_view.SetText(IDC_DEVICE_VERSION_LABEL, TEXT_DEVICE_VERSION_LABEL);
    AskForReplugIfPresent();
    return true;
}

void CWindowModel::OnPaint()
{
    m_view.Show(IDC_PATH, false);
    m_view.Show(IDC_SELECT, false);
}

// ---- Colours and progress ----------------------------------------------------------

std::optional<TextColor> CWindowModel::OnCtlColor(int controlId, int32_t status)
{
    if (controlId == IDC_TITLE)
        return COLOR_TITLE;
    if (controlId == IDC_DONGLE)
        return COLOR_DONGLE;
    if (controlId != IDC_STATUS && controlId != IDC_PERCENT)
        return std::nullopt;
    switch (status) {
    case STATUS_OK: return COLOR_STATUS_OK;
    case STATUS_FAIL: return COLOR_STATUS_FAIL;
    case STATUS_BUSY: return COLOR_STATUS_BUSY;
    default: return COLOR_STATUS_OTHER;
    }
}

void CWindowModel::OnTimer(uintptr_t nIDEvent)
{
    if (nIDEvent != TIMER_PROGRESS)
        return;
    m_view.SetProgress(g_nPercent.load());
    m_view.SetText(IDC_PERCENT, g_strPercent.Get());
    // A new text repaints itself; the colour must follow the status code too.
    // The repaint asked for here reads the code when it paints, so it shows
    // this code or a later one, and a later one is caught next tick.
    const int32_t status = g_nStatus.load();
    if (m_nPercentPaintedStatus != status) {
        m_nPercentPaintedStatus = status;
        m_view.Repaint(IDC_PERCENT);
    }
}

// ---- Device monitoring ------------------------------------------------------------

bool CWindowModel::HasDonglePathPattern(const std::string& path)
{
    return Upper(path).find(DONGLE_PATH_PATTERN) != std::string::npos;
}

int CWindowModel::MonitorFd() const
{
    return m_monitor ? m_monitor->Fd() : -1;
}

std::vector<HidNotification> CWindowModel::TakeNotifications()
{
    return m_monitor ? m_monitor->TakeNotifications() : std::vector<HidNotification>{};
}

void CWindowModel::OnMonitorReadable()
{
    for (const HidNotification& n : TakeNotifications())
        OnDeviceChange(NotificationEvent(n), n.path.c_str());
}

uint32_t CWindowModel::NotificationEvent(const HidNotification& n)
{
    return n.kind == HidNotification::Kind::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
}

bool CWindowModel::OnDeviceChange(uint32_t nEventType, const char* path)
{
    if (nEventType != DBT_DEVICEARRIVAL && nEventType != DBT_DEVICEREMOVECOMPLETE)
        return true;
    if (!path)  // no interface record
        return true;
    if (!HasDonglePathPattern(path))
        return true;

    if (nEventType == DBT_DEVICEARRIVAL) {
        const char* text;
        if (g_nProductId.load() == PID_2217) {
            g_nStatus = STATUS_BUSY;
            text = g_StatusTexts[g_bBeginSent.load() ? TEXT_DOWNLOADING : TEXT_PLUG_AGAIN];
        } else {
            g_nStatus = STATUS_OK;
            text = g_StatusTexts[TEXT_CONNECTED];
        }
        SetLabelText(g_hStatusText, text);
        if (!g_bWorkerStarted.load()) {
            g_bWorkerStarted = true;
            StartWorker();
        }
    } else {
        g_nStatus = STATUS_FAIL;
        SetLabelText(g_hStatusText, g_StatusTexts[TEXT_DISCONNECTED]);
        m_view.Show(IDC_PERCENT, false);
        g_strPercent.Set(PercentText(0));
        g_bWorkerStarted = false;
    }
    return true;
}

void CWindowModel::AskForReplugIfPresent()
{
    for (const HidInterfaceInfo& entry : m_platform.ListInterfaces().interfaces) {
        if (HasDonglePathPattern(entry.path)) {
            g_nStatus = STATUS_BUSY;
            SetLabelText(g_hStatusText, g_StatusTexts[TEXT_PLUG_AGAIN]);
            return;
        }
    }
}

// ---- Worker --------------------------------------------------------------------

void CWindowModel::SetWorkerObserver(std::function<void(WorkerEvent)> observer)
{
    std::lock_guard lock(m_observerMutex);
    m_observer = std::move(observer);
}

void CWindowModel::Notify(WorkerEvent event)
{
    std::lock_guard lock(m_observerMutex);
    if (m_observer)
        m_observer(event);
}

void CWindowModel::ReapWorkers()
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if ((*it)->finished.load()) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void CWindowModel::StartWorker()
{
    if (m_bShutDown)
        return;
    ReapWorkers();
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    std::function<void()> body = [this, w] {
        UpgradeThreadProc(this);
        w->finished = true;
    };
    try {
        w->thread = m_view.StartThread(std::move(body));
    } catch (const std::system_error&) {
        // No thread, no run: the arrival stays handled (g_bWorkerStarted is
        // set) and nothing is shown. An exception must not leave a handler.
        return;
    }
    ++m_nWorkersStarted;
    m_workers.push_back(std::move(worker));
}

unsigned UpgradeThreadProc(void* param)
{
    auto* model = static_cast<CWindowModel*>(param);
    model->Notify(CWindowModel::WorkerEvent::Started);
    // A worker started by a re-arrival waits here for the one still running:
    // they share the downloader, its report buffer and m_bReadVersionOnly.
    std::lock_guard run(model->m_runMutex);
    if (model->m_bClosing.load())
        return 0;
    model->Notify(CWindowModel::WorkerEvent::RunBegin);
    struct RunEnd {
        CWindowModel* model;
        ~RunEnd() { model->Notify(CWindowModel::WorkerEvent::RunEnd); }
    } runEnd{model};

    // The box is read once, when the run begins; later clicks affect the next worker.
    const std::optional<bool> checked = model->m_view.IsChecked(IDC_READ_VERSION);
    if (!checked)
        return 0;
    model->m_bReadVersionOnly = *checked;
    if (!*checked)
        model->m_view.Show(IDC_PERCENT, true);
    model->RunUpgrade();
    return 0;
}

void CWindowModel::CRunObserver::OnConnected(const OpenedInterface& device)
{
    m_model.m_runDevice = device;
    g_nProductId = device.variant->productId;
}

void CWindowModel::CRunObserver::OnStage(RunStage stage)
{
    if (stage == RunStage::Downloading)
        m_model.m_bWroteThisRun = true;
}

void CWindowModel::CRunObserver::OnStatus(std::optional<int32_t> code, StatusTextId text)
{
    // The code goes first: the label is coloured by it when it repaints.
    if (code)
        g_nStatus = *code;
    SetLabelText(g_hStatusText, g_StatusTexts[text]);
}

void CWindowModel::CRunObserver::OnPercent(int value)
{
    g_nPercent = value;
}

void CWindowModel::CRunObserver::OnPercentText(int value)
{
    g_strPercent.Set(PercentText(value));
}

void CWindowModel::CRunObserver::OnVersion(VersionWhen, const std::string& text)
{
    SetLabelText(g_hDeviceVersion, text);
}

void CWindowModel::RunUpgrade()
{
    const std::string startUtc = WallClockIso(std::chrono::system_clock::now());
    const auto start = std::chrono::steady_clock::now();
    m_runDevice = {};
    if (!m_downloader.OpenDevice()) {
        // The fixed texts stay; the reason, when a dongle was there, goes beside them.
        const auto& failure = m_downloader.LastOpenFailure();
        // Recorded before the box, which waits for the person.
        if (failure)
            RecordOpenFailure(startUtc, start, *failure);
        if (!m_view.ShowBox({TEXT_CANT_OPEN_CAPTION, TEXT_CANT_OPEN, failure ? DescribeOpenFailure(*failure) : ""}))
            return;
        // A run that could not even open the dongle failed: no word of success stays.
        ShowFail();
        return;
    }
    uint8_t version[4] = {};
    m_bWroteThisRun = false;
    const bool ok = m_downloader.Download(m_bReadVersionOnly, version);
    // Writing() is false from here on, so a close asked for now asks nothing;
    // a question asked while the dongle was written goes.
    if (m_bWroteThisRun)
        m_view.DismissCloseQuestion();

    if (m_bReadVersionOnly) {
        // The device stays open: the next open, or the window's end, closes it.
        SetLabelText(&m_deviceVersionLabel, ok ? FormatVersionText(version) : std::string(TEXT_READ_FAIL));
        RecordRun(startUtc, start, RunKind::ReadVersion, ok ? Outcome::Pass : Outcome::Fail);
        return;
    }
    const RunKind kind = g_nProductId.load() == PID_2217 ? RunKind::BeginDownload : RunKind::Upgrade;
    if (m_downloader.Refused()) {
        ShowFail();
        RecordRun(startUtc, start, kind, Outcome::Fail);
        m_downloader.Close();
        m_view.ShowBox({PLACEHOLDER_REFUSAL_CAPTION, PLACEHOLDER_REFUSAL_TEXT, PLACEHOLDER_REFUSAL_ADVICE});
        return;
    }
    if (kind == RunKind::BeginDownload) {
        g_bBeginSent = ok;
        // A gamepad that got no Begin Download is not downloading.
        if (!ok)
            ShowFail();
    } else {
        // The code goes first: the label is coloured by it when it repaints.
        g_nStatus = ok ? STATUS_OK : STATUS_FAIL;
        SetLabelText(g_hStatusText, g_StatusTexts[ok ? TEXT_PASS : TEXT_FAIL]);
    }
    // As the command line has it: a gamepad that took Begin Download switched (it is
    // upgraded as the dongle), and a dongle that left mid-run left, it did not fail.
    const bool deviceError = !m_downloader.TimedOut() && m_downloader.Result().cause.code != 0;
    const Outcome outcome = ok ? (kind == RunKind::BeginDownload ? Outcome::Switched : Outcome::Pass)
                            : LeftDuringRun(m_platform, m_runDevice.path, deviceError, m_clock) ? Outcome::Left
                                                                                                : Outcome::Fail;
    RecordRun(startUtc, start, kind, outcome);
    m_downloader.Close();
}

void CWindowModel::ShowFail()
{
    // The code goes first: the label is coloured by it when it repaints.
    g_nStatus = STATUS_FAIL;
    SetLabelText(g_hStatusText, g_StatusTexts[TEXT_FAIL]);
}

RunEnd CWindowModel::RunEndOf(const std::string& startUtc, std::chrono::steady_clock::time_point start, RunKind kind,
                              Outcome outcome) const
{
    RunEnd run;
    run.frontEnd = FrontEnd::Window;
    run.outcome = outcome;
    run.kind = kind;
    run.image = RecordedImageOf(m_downloader.Image());
    run.startUtc = startUtc;
    run.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Only the window's closing stops a run.
    run.stopped = m_bClosing.load();
    return run;
}

void CWindowModel::RecordRun(const std::string& startUtc, std::chrono::steady_clock::time_point start, RunKind kind,
                             Outcome outcome)
{
    RunEnd run = RunEndOf(startUtc, start, kind, outcome);
    run.node = m_runDevice.node;
    run.serial = m_runDevice.serial;
    run.port = m_runDevice.port;
    run.variant = VariantText(m_runDevice.variant->vendorId, m_runDevice.variant->productId);
    // A version read alone is the version before.
    const auto& versions = m_downloader.VersionsRead();
    run.versionBefore = versions.empty() ? std::string() : versions.front();
    run.versionAfter = versions.size() > 1 ? versions.back() : std::string();
    run.failedStep = StepName(m_downloader.FailedStep());
    run.cause = DescribeError(m_downloader.Result().cause);
    // The recorder's own thread writes it: a history another program holds
    // locked neither delays the run's end nor keeps the window from closing.
    m_history.RecordLater(RecordOf(run, WallClockIso(std::chrono::system_clock::now())));
}

void CWindowModel::RecordOpenFailure(const std::string& startUtc, std::chrono::steady_clock::time_point start,
                                     const OpenFailure& failure)
{
    HidInterfaceInfo listed;
    const bool found = FindListed(m_platform, failure.path, listed);
    const RunKind kind = m_bReadVersionOnly                      ? RunKind::ReadVersion
                         : found && listed.productId == PID_2217 ? RunKind::BeginDownload
                                                                 : RunKind::Upgrade;
    RunEnd run = RunEndOf(startUtc, start, kind,
                          KindOf(failure) == OpenFailureKind::NoPermission ? Outcome::NoPermission : Outcome::Fail);
    run.node = m_platform.NodeOf(failure.path);
    if (found) {
        run.port = listed.port;
        run.serial = listed.serial;
        run.variant = VariantText(listed.vendorId, listed.productId);
    }
    run.failedStep = "open";
    run.cause = DescribeError(SystemFailure(m_platform, "open", failure.error.code));
    m_history.RecordLater(RecordOf(run, WallClockIso(std::chrono::system_clock::now())));
}

// ---- Shutdown ----------------------------------------------------------------------

void CWindowModel::Shutdown()
{
    if (m_bShutDown)
        return;
    m_bShutDown = true;
    // A worker still waiting for the run lock starts no run...
    m_bClosing = true;
    // ...one waiting on the window is released, and its later calls do nothing...
    m_view.CloseGate();
    // ...a blocked read or wait wakes, and the rest of the run fails at once...
    m_downloader.Stop();
    // ...a record being written gives up and waits in the spool for the next write...
    m_history.Cancel();
    // ...then every worker is waited for before the downloader and the labels go.
    for (auto& w : m_workers)
        if (w->thread.joinable())
            w->thread.join();
    m_workers.clear();
    if (g_hStatusText.load() == &m_statusLabel)
        g_hStatusText = nullptr;
    if (g_hDeviceVersion.load() == &m_deviceVersionLabel)
        g_hDeviceVersion = nullptr;
    if (g_hTitleText.load() == &m_titleLabel)
        g_hTitleText = nullptr;
}

// ---- Keys, closing, system menu, file chooser -------------------------------------------

KeyAction CWindowModel::KeyRule(DialogKey key, bool writing)
{
    // A stray key must not cut a flash short: the dongle would be left half written.
    if (writing && key != DialogKey::Other)
        return KeyAction::Ignore;
    // Enter ends the tool as Esc and Close do; the template has no OK button to press.
    return key == DialogKey::Enter ? KeyAction::Accept : KeyAction::Default;
}

KeyAction CWindowModel::OnKey(DialogKey key) const
{
    return KeyRule(key, m_downloader.Writing());
}

bool CWindowModel::AsksBeforeClosing() const
{
    return m_downloader.Writing();
}

SysAction CWindowModel::OnSysCommand(uint32_t nID) const
{
    switch (nID & SC_COMMAND_MASK) {
    case IDM_ABOUTBOX: return SysAction::About;
    case SC_CLOSE: return SysAction::Close;
    case SC_MINIMIZE: return SysAction::Minimize;
    case SC_RESTORE: return SysAction::Restore;
    default: return SysAction::None;
    }
}

bool CWindowModel::IsFirmwareFileName(const std::string& path)
{
    // Only the file name counts: a dot in a folder's name is no extension.
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext == "bin";
}

void CWindowModel::OnBnClickedSelect()
{
    // "*.bin" names the extension; the chooser wants it without "*.".
    const std::string pattern = TEXT_DEFAULT_EXT;
    const std::optional<std::string> path =
        m_view.ChooseFile({g_strFirmwarePath, TEXT_FILE_FILTER, pattern.substr(pattern.rfind('.') + 1)});
    if (!path)
        return;
    // Remembered before the test, so a rejected file is the next initial name.
    g_strFirmwarePath = *path;
    if (IsFirmwareFileName(*path))
        return;
    m_view.ShowBox({TEXT_WRONG_FILE_CAPTION, TEXT_WRONG_FILE_BOX, ""});
    m_strMessage = TEXT_WRONG_FILE_TITLE;
    m_view.SetText(IDC_TITLE, m_strMessage);
}
