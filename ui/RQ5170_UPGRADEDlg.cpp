// SPDX-License-Identifier: MIT
#include "ui/RQ5170_UPGRADEDlg.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>

#include "res/DialogTemplates.h"
#include "ui/AboutDlg.h"
#include "ui/Controls.h"
#include "ui/UiLog.h"
#include "ui/WindowGate.h"

// Empty until OnInitDialog creates it. Run resets it after the dialog has closed, while
// QApplication still exists.
std::optional<QFont> g_fontStatus;

namespace {
// The debug channel's name for the texts of a control; none for the others.
const char* LogNameOf(int controlId)
{
    // Only these three controls log under a name. The percentage is logged separately in SetText,
    // and other controls are not logged at all.
    switch (controlId) {
    case IDC_TITLE: return "title";
    case IDC_STATUS: return "status";
    case IDC_DEVICE_VERSION: return "version";
    default: return nullptr;
    }
}
}  // namespace

QColor ColorOf(TextColor color)
{
    // TextColor holds red in the low byte, green in the next byte and blue in bits 16 to 23. For
    // example, 0x00FF00 gives pure green and 0x0000FF gives pure red.
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

CRQ5170_UPGRADEDlg::CRQ5170_UPGRADEDlg(IHidPlatform& platform, IClock& clock, FirmwareImage image, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_gate(CWindowGate::Create(this)),
      m_model(platform, clock, *this, DefaultHistoryPath(), std::move(image)),
      m_hIcon(AppIcon())
{
    // The controls exist only after BuildDialog, so OnInitDialog must follow it. The callback lets
    // each control ask OnCtlColor for its text colour.
    m_controls = BuildDialog(*this, MAIN_DIALOG, [this](int id) { return OnCtlColor(id); });
    OnInitDialog();
}

CRQ5170_UPGRADEDlg::~CRQ5170_UPGRADEDlg()
{
    // Shutdown guards itself, so if done() already ran it, this call does nothing more.
    Shutdown();
}

QWidget* CRQ5170_UPGRADEDlg::GetDlgItem(int id) const
{
    // An id the template did not build gives null.
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

bool CRQ5170_UPGRADEDlg::OnInitDialog()
{
    // The title and status get their fonts before the model writes through
    // them. The monitor's notifier fires only from the event loop, after this
    // returns, so no worker starts before the controls it reaches are in place.
    setWindowIcon(m_hIcon);
    setWindowTitle(QString::fromUtf8(TEXT_CAPTION));
    m_fontTitle = font();
    // The constant is in tenths of a point: 120 would give 12.0 points.
    m_fontTitle.setPointSizeF(TITLE_FONT_POINT_TENTHS / 10.0);
    GetDlgItem(IDC_TITLE)->setFont(m_fontTitle);
    // The same font object is set on the status and percentage labels below, so both draw in one
    // fixed-pitch font.
    g_fontStatus.emplace(QStringLiteral("monospace"));
    g_fontStatus->setStyleHint(QFont::Monospace);
    g_fontStatus->setFixedPitch(true);
    g_fontStatus->setWeight(static_cast<QFont::Weight>(STATUS_FONT_WEIGHT));
    g_fontStatus->setPixelSize(PixelSizeForCellHeight(*g_fontStatus, STATUS_FONT_HEIGHT_PX));
    GetDlgItem(IDC_STATUS)->setFont(*g_fontStatus);
    GetDlgItem(IDC_PERCENT)->setFont(*g_fontStatus);
    // static_cast does not check the type; the template is relied on to make IDC_PROGRESS a
    // QProgressBar.
    m_pProgress = static_cast<QProgressBar*>(GetDlgItem(IDC_PROGRESS));
    m_pProgress->setRange(0, 100);
    m_pProgress->setValue(0);
    m_model.OnInitDialog();
    // A negative descriptor gets no notifier, so OnMonitorReadable is never called from here.
    if (m_model.MonitorFd() >= 0) {
        // Parented to the dialog, so Qt deletes it with the window; Shutdown only disables it.
        m_notifier = new QSocketNotifier(m_model.MonitorFd(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { m_model.OnMonitorReadable(); });
    }
    // The id is kept so timerEvent can tell this timer from others and Shutdown can stop it.
    m_nTimerId = startTimer(TIMER_PROGRESS_MS);
    return true;
}

// ---- The view: what the model asks the window to show -------------------------------

bool CRQ5170_UPGRADEDlg::SetText(int controlId, const std::string& text)
{
    // On the window thread the lambda runs at once. From a worker it runs on the window thread
    // while the worker waits, so the references it captures stay valid. Returns false, showing
    // nothing, once the gate is closed.
    return m_gate->Call([&] {
        const QString qtext = QString::fromStdString(text);
        QWidget* control = GetDlgItem(controlId);
        // Labels and buttons take the text. Any other control shows nothing but is still logged.
        if (auto* label = qobject_cast<QLabel*>(control))
            label->setText(qtext);
        else if (auto* button = qobject_cast<QAbstractButton*>(control))
            button->setText(qtext);
        if (const char* name = LogNameOf(controlId)) {
            qCDebug(lcUi, "%s: %s", name, text.c_str());
        } else if (controlId == IDC_PERCENT && qtext != m_strShownPercent) {
            // Set every tick; said only when it changes.
            m_strShownPercent = qtext;
            qCDebug(lcUi, "percent: %s", text.c_str());
        }
    });
}

bool CRQ5170_UPGRADEDlg::Show(int controlId, bool visible)
{
    // Returns false when the gate is closed, and the control's visibility is left as it was.
    return m_gate->Call([&] { GetDlgItem(controlId)->setVisible(visible); });
}

std::optional<bool> CRQ5170_UPGRADEDlg::IsChecked(int controlId)
{
    bool checked = false;
    // Returns nullopt rather than false when the gate is closed, so the caller can tell a closed
    // window from an unticked box.
    if (!m_gate->Call([&] { checked = static_cast<QCheckBox*>(GetDlgItem(controlId))->isChecked(); }))
        return std::nullopt;
    return checked;
}

bool CRQ5170_UPGRADEDlg::ShowBox(const WindowBox& box)
{
    const QString caption = QString::fromStdString(box.caption);
    const QString text = QString::fromStdString(box.text);
    const QString informative = QString::fromStdString(box.informative);
    // The box is joined into one line so the debug channel logs it on a single line.
    QString line = caption + QStringLiteral(" | ") + text + QStringLiteral(" | ") + informative;
    line.replace(u'\n', u' ');
    qCDebug(lcUi, "box: %s", qUtf8Printable(line));
    // On the window thread the box is modal with its own event loop, unless the gate is already
    // closed.
    if (QThread::currentThread() == thread()) {
        if (m_gate->IsClosed())
            return false;
        QMessageBox modal(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
        modal.setInformativeText(informative);
        modal.exec();
        return true;
    }
    // A worker's box opens without a nested event loop; the worker waits
    // until the user closes it, or until the window closes.
    return m_gate->CallAndWait([&](std::function<void()> done) {
        // No local owns the box: WA_DeleteOnClose frees it when it closes, and the QPointer then
        // reads null. Its finished signal calls done, which lets CallAndWait return true to the
        // worker.
        auto* worker = new QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
        worker->setInformativeText(informative);
        worker->setAttribute(Qt::WA_DeleteOnClose);
        connect(worker, &QMessageBox::finished, worker, [done] { done(); });
        // Kept so CloseGate can delete a box still open at shutdown and WorkerMessageBox can
        // report it.
        m_pWorkerMessageBox = worker;
        worker->open();
    });
}

void CRQ5170_UPGRADEDlg::DismissCloseQuestion()
{
    // On the window thread, where the question is asked: either it is open
    // now, or it was not asked yet and will not be, since the model says so.
    m_gate->Call([this] {
        // m_pCloseQuestion reads null once closeEvent's box is destroyed, so a question already
        // answered is left alone.
        if (m_pCloseQuestion) {
            qCDebug(lcUi, "box closed: %s", CLOSE_QUESTION_CAPTION);
            // Answering No makes exec in closeEvent return No, so the close event is ignored and
            // the window stays open.
            m_pCloseQuestion->done(QMessageBox::No);
        }
    });
}

void CRQ5170_UPGRADEDlg::Repaint(int controlId)
{
    GetDlgItem(controlId)->update();
}

void CRQ5170_UPGRADEDlg::SetProgress(int value)
{
    m_pProgress->setValue(value);
}

std::optional<std::string> CRQ5170_UPGRADEDlg::ChooseFile(const FileChoice& choice)
{
    const QString initial = QString::fromStdString(choice.initialPath);
    QFileDialog chooser(this, QString(), initial, QString::fromStdString(choice.filter));
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    // Any name, as typed: no extension is added and the file need not exist,
    // so the model sees what was chosen and refuses what is not a .bin.
    chooser.setFileMode(QFileDialog::AnyFile);
    if (!initial.isEmpty())
        chooser.selectFile(initial);
    // Returns nullopt when the user cancels or nothing is selected. Otherwise it returns the first
    // selected path exactly as typed or picked.
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return std::nullopt;
    return chooser.selectedFiles().constFirst().toStdString();
}

void CRQ5170_UPGRADEDlg::CloseGate()
{
    // Closing first releases every worker waiting in CallAndWait with false. Then the box a worker
    // waited on is deleted if still open; when it is already gone the QPointer is null and the
    // delete does nothing.
    m_gate->Close();
    delete m_pWorkerMessageBox.data();
}

std::thread CRQ5170_UPGRADEDlg::StartThread(std::function<void()> body)
{
    // A plain std::thread is used unless SetThreadStarter supplied another starter.
    return m_threadStarter ? m_threadStarter(std::move(body)) : std::thread(std::move(body));
}

QMessageBox* CRQ5170_UPGRADEDlg::WorkerMessageBox() const
{
    return m_pWorkerMessageBox.data();
}

// ---- Painting, colours, timer ---------------------------------------------------------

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
    // When minimised, only the icon is drawn, centred on the window background. The dialog's own
    // painting and the model's OnPaint are both skipped.
    if (isMinimized()) {
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        const QSize iconSize(ICON_SIZE, ICON_SIZE);
        painter.drawPixmap(IconOrigin(size(), iconSize), m_hIcon.pixmap(iconSize));
        return;
    }
    QDialog::paintEvent(event);
    // The model's OnPaint runs only after the dialog has painted.
    m_model.OnPaint();
}

std::optional<QColor> CRQ5170_UPGRADEDlg::OnCtlColor(int controlId) const
{
    // g_nStatus is loaded on every call, so the colour follows the status current at each paint.
    const std::optional<TextColor> color = CWindowModel::OnCtlColor(controlId, g_nStatus.load());
    return color ? std::optional<QColor>(ColorOf(*color)) : std::nullopt;
}

void CRQ5170_UPGRADEDlg::timerEvent(QTimerEvent* event)
{
    // Only this dialog's timer reaches the model, always as TIMER_PROGRESS. Any other timer goes
    // to QDialog.
    if (event->timerId() == m_nTimerId)
        OnTimer(TIMER_PROGRESS);
    else
        QDialog::timerEvent(event);
}

// ---- Shutdown ----------------------------------------------------------------------

void CRQ5170_UPGRADEDlg::done(int result)
{
    // Shutdown runs before QDialog::done, so the workers are stopped and waited for before exec
    // returns.
    Shutdown();
    QDialog::done(result);
}

void CRQ5170_UPGRADEDlg::Shutdown()
{
    // done() and the destructor both call this; the flag makes the second call return at once.
    if (m_bShutDown)
        return;
    m_bShutDown = true;
    // With the timer killed and the notifier disabled, no new tick or monitor read reaches the
    // model while it shuts down.
    if (m_nTimerId)
        killTimer(m_nTimerId);
    m_nTimerId = 0;
    if (m_notifier)
        m_notifier->setEnabled(false);
    m_model.Shutdown();
}

// ---- System menu, About box, keys, closing -----------------------------------------------

QMenu* CRQ5170_UPGRADEDlg::CreateSystemMenu()
{
    // Each action goes through OnSysCommand, so the model decides a menu choice exactly as it
    // decides a system command.
    auto* menu = new QMenu(this);
    menu->addAction(tr("Minimize"), this, [this] { OnSysCommand(SC_MINIMIZE, 0); });
    menu->addAction(tr("Close"), this, [this] { OnSysCommand(SC_CLOSE, 0); });
    const QString about = QString::fromUtf8(STR_ABOUTBOX);
    // An empty About text leaves out both the separator and the About entry.
    if (!about.isEmpty()) {
        menu->addSeparator();
        menu->addAction(about, this, [this] { OnSysCommand(IDM_ABOUTBOX, 0); });
    }
    return menu;
}

void CRQ5170_UPGRADEDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = CreateSystemMenu();
    // popup does not block, so the menu deletes itself when it closes rather than at the end of
    // this handler.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void CRQ5170_UPGRADEDlg::OnSysCommand(uint32_t nID, intptr_t /*lParam*/)
{
    switch (m_model.OnSysCommand(nID)) {
    case SysAction::About: {
        // The About box describes the image the model holds.
        CAboutDlg about(this, QString::fromStdString(DescribeImage(m_model.Image())));
        about.exec();
        break;
    }
    // close() goes through closeEvent, so the question is still asked when the model requires it.
    case SysAction::Close: close(); break;
    case SysAction::Minimize: showMinimized(); break;
    case SysAction::Restore: showNormal(); break;
    case SysAction::None: break;
    }
}

QMessageBox* CRQ5170_UPGRADEDlg::CreateCloseQuestion(QWidget* parent)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(CLOSE_QUESTION_CAPTION),
                                QString::fromUtf8(CLOSE_QUESTION_TEXT), QMessageBox::Yes | QMessageBox::No, parent);
    // No is both the default and the escape button, so Enter or Esc on the question keeps the
    // window open.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    return box;
}

void CRQ5170_UPGRADEDlg::closeEvent(QCloseEvent* event)
{
    if (m_model.AsksBeforeClosing()) {
        // The box is owned here and deleted on return, after which m_pCloseQuestion reads null.
        std::unique_ptr<QMessageBox> question(CreateCloseQuestion(this));
        qCDebug(lcUi, "box: %s | %s", CLOSE_QUESTION_CAPTION, CLOSE_QUESTION_TEXT);
        m_pCloseQuestion = question.get();
        // Anything but Yes ignores the event and keeps the window, including the No sent by
        // DismissCloseQuestion.
        if (question->exec() != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    QDialog::closeEvent(event);
}

void CRQ5170_UPGRADEDlg::keyPressEvent(QKeyEvent* event)
{
    DialogKey key = DialogKey::Other;
    // The main Return key and the keypad Enter both count as Enter; every other key is Other.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        key = DialogKey::Enter;
    else if (event->key() == Qt::Key_Escape)
        key = DialogKey::Escape;
    switch (m_model.OnKey(key)) {
    // Accepting the event here keeps QDialog from acting on the key, such as pressing the default
    // button or rejecting on Esc.
    case KeyAction::Ignore: event->accept(); break;
    case KeyAction::Accept: accept(); break;
    // Default falls back to QDialog's own handling of the key.
    case KeyAction::Default: QDialog::keyPressEvent(event); break;
    }
}
