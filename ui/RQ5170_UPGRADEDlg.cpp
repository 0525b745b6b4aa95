// SPDX-License-Identifier: MIT
#include "ui/RQ5170_UPGRADEDlg.h"

#include <cstdio>
#include <system_error>

#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>

#include "protocol/Version.h"
#include "res/DialogTemplates.h"
#include "ui/AboutDlg.h"
#include "ui/Controls.h"
#include "ui/Label.h"
#include "ui/UiLog.h"
#include "ui/WindowGate.h"

std::optional<QFont> g_fontStatus;

namespace {
constexpr char CLOSE_QUESTION_CAPTION[] = "Upgrade in progress";
constexpr char CLOSE_QUESTION_TEXT[] =
    "The dongle is being written right now. If the tool closes, the dongle is left half written "
    "and will need a new upgrade before it works again.\n\nClose anyway?";
}  // namespace

QColor ColorOf(COLORREF color)
{
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

CRQ5170_UPGRADEDlg::CRQ5170_UPGRADEDlg(IHidPlatform& platform, IClock& clock, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_downloader(platform, clock, m_runObserver),
      m_hIcon(AppIcon()),
      m_platform(platform),
      m_gate(CWindowGate::Create(this))
{
    m_controls = BuildDialog(*this, MAIN_DIALOG, [this](int id) { return OnCtlColor(id); });
    OnInitDialog();
}

CRQ5170_UPGRADEDlg::~CRQ5170_UPGRADEDlg()
{
    Shutdown();
}

QWidget* CRQ5170_UPGRADEDlg::GetDlgItem(int id) const
{
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

bool CRQ5170_UPGRADEDlg::OnInitDialog()
{
    // In the order start-up needs: each label handle exists, and the title and
    // status have their fonts, before anything writes through them; the "Plug
    // again" check writes the status, so it comes last. The monitor's notifier
    // fires only from the event loop, after this returns, so no worker starts
    // before the controls and handles it reaches are in place.
    setWindowIcon(m_hIcon);
    setWindowTitle(QString::fromUtf8(TEXT_CAPTION));
    static_cast<QLabel*>(GetDlgItem(IDC_TOOL_VERSION))->setText(QString::fromUtf8(TEXT_TOOL_VERSION));
    m_monitor = m_platform.CreateMonitor();
    if (m_monitor && m_monitor->Fd() >= 0) {
        m_notifier = new QSocketNotifier(m_monitor->Fd(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { OnMonitorReadable(); });
    }
    m_fontTitle = font();
    m_fontTitle.setPointSizeF(TITLE_FONT_POINT_TENTHS / 10.0);
    auto* title = static_cast<QLabel*>(GetDlgItem(IDC_TITLE));
    title->setFont(m_fontTitle);
    m_titleLabel = std::make_unique<CQtLabel>(title, m_gate, "title");
    g_hTitleText = m_titleLabel.get();
    GetDlgItem(IDC_DONGLE)->hide();
    SetLabelText(g_hTitleText, g_StatusTexts[TEXT_TITLE]);
    m_statusLabel = std::make_unique<CQtLabel>(static_cast<QLabel*>(GetDlgItem(IDC_STATUS)), m_gate, "status");
    g_hStatusText = m_statusLabel.get();
    g_fontStatus.emplace(QStringLiteral("monospace"));
    g_fontStatus->setStyleHint(QFont::Monospace);
    g_fontStatus->setFixedPitch(true);
    g_fontStatus->setWeight(static_cast<QFont::Weight>(STATUS_FONT_WEIGHT));
    g_fontStatus->setPixelSize(PixelSizeForCellHeight(*g_fontStatus, STATUS_FONT_HEIGHT_PX));
    GetDlgItem(IDC_STATUS)->setFont(*g_fontStatus);
    GetDlgItem(IDC_PERCENT)->setFont(*g_fontStatus);
    m_pProgress = static_cast<QProgressBar*>(GetDlgItem(IDC_PROGRESS));
    m_pProgress->setRange(0, 100);
    m_pProgress->setValue(0);
    m_nTimerId = startTimer(TIMER_PROGRESS_MS);
    m_deviceVersionLabel =
        std::make_unique<CQtLabel>(static_cast<QLabel*>(GetDlgItem(IDC_DEVICE_VERSION)), m_gate, "version");
    g_hDeviceVersion = m_deviceVersionLabel.get();
    GetDlgItem(IDC_PERCENT)->hide();
    static_cast<QCheckBox*>(GetDlgItem(IDC_READ_VERSION))->setText(QString::fromUtf8(TEXT_READ_VERSION));
    static_cast<QLabel*>(GetDlgItem(IDC_TOOL_VERSION_LABEL))->setText(QString::fromUtf8(TEXT_TOOL_VERSION_LABEL));
    static_cast<QLabel*>(GetDlgItem(IDC_DEVICE_VERSION_LABEL))->setText(QString::fromUtf8(TEXT_DEVICE_VERSION_LABEL));
    AskForReplugIfPresent();
    return true;
}

// ---- Painting -------------------------------------------------------------------

QPoint CRQ5170_UPGRADEDlg::IconOrigin(QSize client, QSize icon)
{
    // C++ division truncates toward zero, as the platform's does: -1 / 2 is 0.
    return QPoint((client.width() - icon.width() + 1) / 2, (client.height() - icon.height() + 1) / 2);
}

void CRQ5170_UPGRADEDlg::paintEvent(QPaintEvent* event)
{
    OnPaint(event);
}

void CRQ5170_UPGRADEDlg::OnPaint(QPaintEvent* event)
{
    if (isMinimized()) {
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        const QSize iconSize(ICON_SIZE, ICON_SIZE);
        painter.drawPixmap(IconOrigin(size(), iconSize), m_hIcon.pixmap(iconSize));
        return;
    }
    QDialog::paintEvent(event);
    // The path field and its button are never shown once the window has painted.
    GetDlgItem(IDC_PATH)->hide();
    GetDlgItem(IDC_SELECT)->hide();
}

// ---- Colours and progress ----------------------------------------------------------

std::optional<QColor> CRQ5170_UPGRADEDlg::OnCtlColor(int controlId) const
{
    std::optional<QColor> color;
    if (controlId == IDC_TITLE)
        color = ColorOf(COLOR_TITLE);
    else if (controlId == IDC_DONGLE)
        color = ColorOf(COLOR_DONGLE);
    if (controlId == IDC_STATUS || controlId == IDC_PERCENT) {
        switch (g_nStatus.load()) {
        case STATUS_OK: color = ColorOf(COLOR_STATUS_OK); break;
        case STATUS_FAIL: color = ColorOf(COLOR_STATUS_FAIL); break;
        case STATUS_BUSY: color = ColorOf(COLOR_STATUS_BUSY); break;
        default: color = ColorOf(COLOR_STATUS_OTHER); break;
        }
    }
    return color;
}

void CRQ5170_UPGRADEDlg::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_nTimerId)
        OnTimer(TIMER_PROGRESS);
    else
        QDialog::timerEvent(event);
}

void CRQ5170_UPGRADEDlg::OnTimer(uintptr_t nIDEvent)
{
    if (nIDEvent != TIMER_PROGRESS)
        return;
    const int percent = g_nPercent.load();
    m_pProgress->setValue(percent);
    const QString text = QString::fromStdString(g_strPercent.Get());
    auto* percentLabel = static_cast<QLabel*>(GetDlgItem(IDC_PERCENT));
    percentLabel->setText(text);
    // setText repaints only a changed text; the colour must follow the status
    // code too. The repaint asked for here reads the code when it paints, so
    // it shows this code or a later one, and a later one is caught next tick.
    const int32_t status = g_nStatus.load();
    if (m_nPercentPaintedStatus != status) {
        m_nPercentPaintedStatus = status;
        percentLabel->update();
    }
    if (text != m_strShownPercent) {
        m_strShownPercent = text;
        qCDebug(lcUi, "percent: %s", qUtf8Printable(text));
    }
}

// ---- Device monitoring ------------------------------------------------------------

void CRQ5170_UPGRADEDlg::OnMonitorReadable()
{
    if (!m_monitor)
        return;
    for (const HidNotification& n : m_monitor->TakeNotifications())
        OnDeviceChange(n.kind == HidNotification::Kind::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                       n.path.c_str());
}

bool CRQ5170_UPGRADEDlg::OnDeviceChange(uint32_t nEventType, const char* path)
{
    if (nEventType != DBT_DEVICEARRIVAL && nEventType != DBT_DEVICEREMOVECOMPLETE)
        return true;
    if (!path)  // no interface record
        return true;
    std::string upper(path);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (upper.find(DONGLE_PATH_PATTERN) == std::string::npos)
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
        GetDlgItem(IDC_PERCENT)->hide();
        g_strPercent.Set(PercentText(0));
        g_bWorkerStarted = false;
    }
    return true;
}

// ---- Worker --------------------------------------------------------------------

void CRQ5170_UPGRADEDlg::SetWorkerObserver(std::function<void(WorkerEvent)> observer)
{
    std::lock_guard lock(m_observerMutex);
    m_observer = std::move(observer);
}

void CRQ5170_UPGRADEDlg::Notify(WorkerEvent event)
{
    std::lock_guard lock(m_observerMutex);
    if (m_observer)
        m_observer(event);
}

void CRQ5170_UPGRADEDlg::ReapWorkers()
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void CRQ5170_UPGRADEDlg::StartWorker()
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
        w->thread = m_threadStarter ? m_threadStarter(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error&) {
        // No thread, no run: the arrival stays handled (g_bWorkerStarted is
        // set) and nothing is shown. An exception must not leave a Qt handler.
        return;
    }
    ++m_nWorkersStarted;
    m_workers.push_back(std::move(worker));
}

unsigned UpgradeThreadProc(void* param)
{
    auto* dlg = static_cast<CRQ5170_UPGRADEDlg*>(param);
    dlg->Notify(CRQ5170_UPGRADEDlg::WorkerEvent::Started);
    // A worker started by a re-arrival waits here for the one still running:
    // they share the downloader, the report buffer and m_bReadVersionOnly.
    std::lock_guard run(dlg->m_runMutex);
    if (dlg->m_gate->IsClosed())
        return 0;
    dlg->Notify(CRQ5170_UPGRADEDlg::WorkerEvent::RunBegin);
    struct RunEnd {
        CRQ5170_UPGRADEDlg* dlg;
        ~RunEnd() { dlg->Notify(CRQ5170_UPGRADEDlg::WorkerEvent::RunEnd); }
    } runEnd{dlg};

    // The box is read once, when the run begins; later clicks affect the next worker.
    bool checked = false;
    if (!dlg->m_gate->Call([&] { checked = static_cast<QCheckBox*>(dlg->GetDlgItem(IDC_READ_VERSION))->isChecked(); }))
        return 0;
    if (checked) {
        dlg->m_bReadVersionOnly = true;
    } else {
        dlg->m_bReadVersionOnly = false;
        dlg->m_gate->Call([&] { dlg->GetDlgItem(IDC_PERCENT)->show(); });
    }
    dlg->RunUpgrade();
    return 0;
}

void CRQ5170_UPGRADEDlg::CRunObserver::OnStage(RunStage stage)
{
    if (stage == RunStage::Connected)
        g_nProductId = m_dlg.m_downloader.m_device.Variant().productId;
}

void CRQ5170_UPGRADEDlg::CRunObserver::OnStatus(std::optional<int32_t> code, StatusTextId text)
{
    // The code goes first: the label is coloured by it when it repaints.
    if (code)
        g_nStatus = *code;
    SetLabelText(g_hStatusText, g_StatusTexts[text]);
}

void CRQ5170_UPGRADEDlg::CRunObserver::OnPercent(int value)
{
    g_nPercent = value;
}

void CRQ5170_UPGRADEDlg::CRunObserver::OnPercentText(int value)
{
    g_strPercent.Set(PercentText(value));
}

void CRQ5170_UPGRADEDlg::CRunObserver::OnVersion(VersionWhen, const std::string& text)
{
    SetLabelText(g_hDeviceVersion, text);
}

void CRQ5170_UPGRADEDlg::RunUpgrade()
{
    const std::string startUtc = WallClockIso(std::chrono::system_clock::now());
    const auto start = std::chrono::steady_clock::now();
    m_downloader.OpenDevice();
    if (m_downloader.m_device.m_hDevice.load() == INVALID_HANDLE_VALUE) {
        // The fixed texts stay; the reason, when a dongle was there, goes beside them.
        const auto& failure = m_downloader.m_device.LastOpenFailure();
        ShowWorkerBox(QString::fromUtf8(TEXT_CANT_OPEN_CAPTION), QString::fromUtf8(TEXT_CANT_OPEN),
                      failure ? QString::fromStdString(DescribeOpenFailure(*failure)) : QString());
        return;
    }
    uint8_t version[4] = {};
    const bool ok = m_downloader.Download(m_bReadVersionOnly, version);
    const std::string failedStep = ok ? std::string() : StepName(m_downloader.FailedStep());

    if (m_bReadVersionOnly) {
        // The device stays open: the next open, or the dialog's end, closes it.
        const std::string text = ok ? FormatVersionText(version) : std::string(TEXT_READ_FAIL);
        SetLabelText(m_deviceVersionLabel.get(), text);
        RecordRun(startUtc, start, text, failedStep);
        return;
    }
    if (m_downloader.Refused()) {
        g_nStatus = STATUS_FAIL;
        SetLabelText(g_hStatusText, g_StatusTexts[TEXT_FAIL]);
        RecordRun(startUtc, start, g_StatusTexts[TEXT_FAIL], failedStep);
        m_downloader.m_device.Close();
        ShowWorkerBox(QString::fromUtf8(PLACEHOLDER_REFUSAL_CAPTION), QString::fromUtf8(PLACEHOLDER_REFUSAL_TEXT),
                      QString::fromUtf8(PLACEHOLDER_REFUSAL_ADVICE));
        return;
    }
    if (g_nProductId.load() == PID_2217) {
        g_bBeginSent = ok;
    } else {
        // The code goes first: the label is coloured by it when it repaints.
        g_nStatus = ok ? STATUS_OK : STATUS_FAIL;
        SetLabelText(g_hStatusText, g_StatusTexts[ok ? TEXT_PASS : TEXT_FAIL]);
    }
    RecordRun(startUtc, start, g_StatusTexts[ok ? TEXT_PASS : TEXT_FAIL], failedStep);
    m_downloader.m_device.Close();
}

void CRQ5170_UPGRADEDlg::RecordRun(const std::string& startUtc, std::chrono::steady_clock::time_point start,
                                   const std::string& result, const std::string& failedStep)
{
    CHidDevice& device = m_downloader.m_device;
    RunRecord record;
    record.startUtc = startUtc;
    record.endUtc = WallClockIso(std::chrono::system_clock::now());
    record.node = m_platform.NodeOf(device.m_szDevicePath);
    m_platform.GetSerial(device.m_hDevice, record.serial);
    char variant[16];
    std::snprintf(variant, sizeof variant, "%04X:%04X", device.m_Attributes.VendorID, device.m_Attributes.ProductID);
    record.variant = variant;
    const auto& versions = m_downloader.VersionsRead();
    record.versionBefore = versions.empty() ? std::string() : versions.front();
    record.versionAfter = versions.size() > 1 ? versions.back() : std::string();
    record.imageSha256 = m_downloader.Image().sha256;
    record.result = result;
    record.failedStep = failedStep;
    record.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    record.frontEnd = "window";
    m_history.Record(record);
}

void CRQ5170_UPGRADEDlg::ShowWorkerBox(const QString& caption, const QString& text, const QString& informative)
{
    QString line = caption + QStringLiteral(" | ") + text + QStringLiteral(" | ") + informative;
    line.replace(u'\n', u' ');
    qCDebug(lcUi, "box: %s", qUtf8Printable(line));
    // Shown on the window thread without a nested event loop; the worker waits
    // until the user closes it, or until the window closes.
    m_gate->CallAndWait([&](std::function<void()> done) {
        auto* box = new QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
        box->setInformativeText(informative);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, box, [done] { done(); });
        m_pWorkerMessageBox = box;
        box->open();
    });
}

QMessageBox* CRQ5170_UPGRADEDlg::WorkerMessageBox() const
{
    return m_pWorkerMessageBox.data();
}

// ---- Shutdown ----------------------------------------------------------------------

void CRQ5170_UPGRADEDlg::done(int result)
{
    Shutdown();
    QDialog::done(result);
}

void CRQ5170_UPGRADEDlg::Shutdown()
{
    if (m_bShutDown)
        return;
    m_bShutDown = true;
    if (m_nTimerId)
        killTimer(m_nTimerId);
    m_nTimerId = 0;
    if (m_notifier)
        m_notifier->setEnabled(false);
    // Release a worker waiting on the window, and make its later calls no-ops...
    m_gate->Close();
    delete m_pWorkerMessageBox.data();
    // ...wake a blocked read or wait, and make the rest of its run fail at once...
    m_downloader.Stop();
    // ...then wait for every worker before the downloader and the labels go.
    for (auto& w : m_workers)
        if (w->thread.joinable())
            w->thread.join();
    m_workers.clear();
    if (g_hStatusText.load() == m_statusLabel.get())
        g_hStatusText = nullptr;
    if (g_hDeviceVersion.load() == m_deviceVersionLabel.get())
        g_hDeviceVersion = nullptr;
    if (g_hTitleText.load() == m_titleLabel.get())
        g_hTitleText = nullptr;
}

// ---- System menu, About box, file chooser -----------------------------------------------

QMenu* CRQ5170_UPGRADEDlg::CreateSystemMenu()
{
    auto* menu = new QMenu(this);
    menu->addAction(tr("Minimize"), this, [this] { OnSysCommand(SC_MINIMIZE, 0); });
    menu->addAction(tr("Close"), this, [this] { OnSysCommand(SC_CLOSE, 0); });
    const QString about = QString::fromUtf8(STR_ABOUTBOX);
    if (!about.isEmpty()) {
        menu->addSeparator();
        menu->addAction(about, this, [this] { OnSysCommand(IDM_ABOUTBOX, 0); });
    }
    return menu;
}

void CRQ5170_UPGRADEDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = CreateSystemMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void CRQ5170_UPGRADEDlg::OnSysCommand(uint32_t nID, intptr_t /*lParam*/)
{
    if ((nID & SC_COMMAND_MASK) == IDM_ABOUTBOX) {
        CAboutDlg about(this, QString::fromStdString(DescribeImage(m_downloader.Image())));
        about.exec();
        return;
    }
    switch (nID & SC_COMMAND_MASK) {
    case SC_CLOSE: close(); break;
    case SC_MINIMIZE: showMinimized(); break;
    case SC_RESTORE: showNormal(); break;
    default: break;
    }
}

bool CRQ5170_UPGRADEDlg::IsFirmwareFileName(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1);
    return ext.toLower() == QLatin1String("bin");
}

void CRQ5170_UPGRADEDlg::OnBnClickedSelect()
{
    QFileDialog chooser(this, QString(), QString::fromStdString(g_strFirmwarePath),
                        QString::fromUtf8(TEXT_FILE_FILTER));
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    chooser.setFileMode(QFileDialog::ExistingFile);
    // "*.bin" names the extension; the chooser wants it without "*.".
    const QString defaultExt = QString::fromUtf8(TEXT_DEFAULT_EXT);
    chooser.setDefaultSuffix(defaultExt.mid(defaultExt.lastIndexOf(u'.') + 1));
    if (!g_strFirmwarePath.empty())
        chooser.selectFile(QString::fromStdString(g_strFirmwarePath));
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    const QString path = chooser.selectedFiles().constFirst();
    // Remembered before the test, so a rejected file is the next initial name.
    g_strFirmwarePath = path.toStdString();
    if (IsFirmwareFileName(path))
        return;
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(TEXT_WRONG_FILE_CAPTION),
                    QString::fromUtf8(TEXT_WRONG_FILE_BOX), QMessageBox::Ok, this);
    box.exec();
    m_strMessage = QString::fromUtf8(TEXT_WRONG_FILE_TITLE);
    static_cast<QLabel*>(GetDlgItem(IDC_TITLE))->setText(m_strMessage);
}

void CRQ5170_UPGRADEDlg::AskForReplugIfPresent()
{
    for (const HidInterfaceInfo& entry : m_platform.ListInterfaces().interfaces) {
        std::string upper(entry.path);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        if (upper.find(DONGLE_PATH_PATTERN) != std::string::npos) {
            g_nStatus = STATUS_BUSY;
            SetLabelText(g_hStatusText, g_StatusTexts[TEXT_PLUG_AGAIN]);
            return;
        }
    }
}

QMessageBox* CRQ5170_UPGRADEDlg::CreateCloseQuestion(QWidget* parent)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(CLOSE_QUESTION_CAPTION),
                                QString::fromUtf8(CLOSE_QUESTION_TEXT), QMessageBox::Yes | QMessageBox::No, parent);
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    return box;
}

void CRQ5170_UPGRADEDlg::closeEvent(QCloseEvent* event)
{
    if (m_downloader.Writing()) {
        std::unique_ptr<QMessageBox> question(CreateCloseQuestion(this));
        qCDebug(lcUi, "box: %s | %s", CLOSE_QUESTION_CAPTION, CLOSE_QUESTION_TEXT);
        if (question->exec() != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    QDialog::closeEvent(event);
}

void CRQ5170_UPGRADEDlg::keyPressEvent(QKeyEvent* event)
{
    // A stray key must not cut a flash short: the dongle would be left half written.
    const int key = event->key();
    if (m_downloader.Writing() && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
        event->accept();
        return;
    }
    // Enter ends the tool as Esc and Close do; the template has no OK button to press.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
