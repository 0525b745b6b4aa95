// SPDX-License-Identifier: MIT
// Our headers come before <windows.h>: several of our constants (IDOK,
// SC_CLOSE, INVALID_HANDLE_VALUE, DBT_*) share their names with its macros,
// which then take over only below this point.
#include "win32/Win32Window.h"

#include "device/WinText.h"
#include "device/hid/HidPlatform.h"
#include "res/DialogTemplates.h"
#include "win32/DialogBytes.h"
#include "window/UpgradeState.h"
#include "window/WindowModel.h"

#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>

#include <initguid.h>

#include <hidclass.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr UINT WM_APP_RUN_PENDING = WM_APP + 1;
constexpr UINT WM_APP_SCANNED = WM_APP + 2;
constexpr UINT WM_DPICHANGED_MESSAGE = 0x02E0;  // WM_DPICHANGED, where the headers are older
// The list is looked at once a second as well: a notification may never come.
constexpr auto RESCAN_EVERY = std::chrono::seconds(1);

std::wstring Wide(const std::string& utf8)
{
    const std::u16string u = Utf16Of(utf8);
    return std::wstring(u.begin(), u.end());
}

// String 101 of the program's resources; empty when it has none.
std::wstring AboutEntryText()
{
    const wchar_t* text = nullptr;
    const int n = LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUTBOX, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 ? std::wstring(text, static_cast<size_t>(n)) : std::wstring();
}

HWND Hwnd(void* p)
{
    return static_cast<HWND>(p);
}

INT_PTR CALLBACK MainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG)
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    auto* window = reinterpret_cast<CWin32Window*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    return window ? window->OnMessage(hwnd, message, wParam, lParam) : FALSE;
}

// Puts `window` in the middle of `area`, kept inside `bounds` (a monitor's work area).
void CentreIn(HWND window, const RECT& area, const RECT& bounds)
{
    RECT r;
    if (!GetWindowRect(window, &r))
        return;
    const LONG w = r.right - r.left, h = r.bottom - r.top;
    LONG x = area.left + (area.right - area.left - w) / 2;
    LONG y = area.top + (area.bottom - area.top - h) / 2;
    x = std::max(bounds.left, std::min(x, bounds.right - w));
    y = std::max(bounds.top, std::min(y, bounds.bottom - h));
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

RECT WorkAreaOf(HMONITOR monitor)
{
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    return info.rcWork;
}

// The main window opens in the middle of the screen the mouse is on, where the person looks.
void CentreOnMouseScreen(HWND window)
{
    POINT cursor{};
    GetCursorPos(&cursor);
    const RECT work = WorkAreaOf(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY));
    CentreIn(window, work, work);
}

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
    }
    if (message == WM_INITDIALOG) {
        // Over the middle of the window that opened it, as Windows' own dialogs open.
        if (HWND owner = GetWindow(hwnd, GW_OWNER)) {
            RECT ownerRect;
            GetWindowRect(owner, &ownerRect);
            CentreIn(hwnd, ownerRect, WorkAreaOf(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST)));
        }
        return TRUE;
    }
    return FALSE;
}

struct QuestionSearch {
    HWND owner;
    std::wstring caption;
    HWND found = nullptr;
};

BOOL CALLBACK IsCloseQuestion(HWND w, LPARAM p)
{
    auto* search = reinterpret_cast<QuestionSearch*>(p);
    wchar_t className[16] = {};
    wchar_t caption[128] = {};
    GetClassNameW(w, className, 16);
    GetWindowTextW(w, caption, 128);
    if (GetWindow(w, GW_OWNER) != search->owner || std::wstring(className) != L"#32770" || caption != search->caption)
        return TRUE;
    search->found = w;
    return FALSE;
}

// A message box gives its caller no window to hold: the close question is
// the dialog of this thread that `owner` owns and that bears its caption.
HWND FindCloseQuestion(HWND owner)
{
    QuestionSearch search{owner, Wide(CLOSE_QUESTION_CAPTION), nullptr};
    EnumThreadWindows(GetCurrentThreadId(), IsCloseQuestion, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

CWin32Window::CWin32Window(IHidPlatform& platform, IClock& clock, std::string historyPath, FirmwareImage image)
    : m_platform(platform),
      m_model(std::make_unique<CWindowModel>(platform, clock, *this, std::move(historyPath), std::move(image))),
      m_template(BuildDialogBytes(MAIN_DIALOG, IDR_MAINFRAME))
{
}

CWin32Window::~CWin32Window()
{
    Close();
    StopScanner();
    if (m_hwnd)
        DestroyWindow(Hwnd(m_hwnd));
    for (void* font : {m_statusFont, m_titleFont})
        if (font)
            DeleteObject(static_cast<HFONT>(font));
    for (void* icon : {m_icon, m_smallIcon})
        if (icon)
            DestroyIcon(static_cast<HICON>(icon));
}

int CWin32Window::RunModal()
{
    m_windowThread = std::this_thread::get_id();
    m_bModal = true;
    const INT_PTR result =
        DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(m_template.data()),
                                nullptr, MainProc, reinterpret_cast<LPARAM>(this));
    m_hwnd = nullptr;
    return static_cast<int>(result);
}

bool CWin32Window::CreateModeless()
{
    m_windowThread = std::this_thread::get_id();
    HWND hwnd =
        CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(m_template.data()),
                                   nullptr, MainProc, reinterpret_cast<LPARAM>(this));
    if (!hwnd)
        return false;
    ShowWindow(hwnd, SW_SHOW);
    return true;
}

// ---- The gate: workers reach the window thread and wait, as a sent message does ----

bool CWin32Window::OnWindowThread(std::function<void()> work)
{
    if (std::this_thread::get_id() == m_windowThread) {
        work();
        return true;
    }
    auto pending = std::make_shared<Pending>();
    pending->work = std::move(work);
    std::unique_lock lock(m_gateMutex);
    if (m_bGateClosed || !m_hwnd)
        return false;
    m_pending.push_back(pending);
    // The message carries nothing: the window takes what is queued here, so
    // a message that comes after the gate closed finds nothing to run.
    PostMessageW(Hwnd(m_hwnd), WM_APP_RUN_PENDING, 0, 0);
    m_gateDone.wait(lock, [&] { return pending->done || m_bGateClosed; });
    return pending->done;
}

void CWin32Window::RunPending()
{
    for (;;) {
        std::shared_ptr<Pending> next;
        {
            std::lock_guard lock(m_gateMutex);
            if (m_pending.empty() || m_bGateClosed)
                return;
            next = m_pending.front();
            m_pending.pop_front();
        }
        // Outside the lock: a box runs a loop of its own, in which more calls come.
        next->work();
        {
            std::lock_guard lock(m_gateMutex);
            next->done = true;
        }
        m_gateDone.notify_all();
    }
}

void CWin32Window::CloseGate()
{
    {
        std::lock_guard lock(m_gateMutex);
        m_bGateClosed = true;
        m_pending.clear();
    }
    m_gateDone.notify_all();
}

// ---- IWindowView ----

bool CWin32Window::SetText(int controlId, const std::string& text)
{
    return OnWindowThread([&] { SetDlgItemTextW(Hwnd(m_hwnd), controlId, Wide(text).c_str()); });
}

bool CWin32Window::Show(int controlId, bool visible)
{
    return OnWindowThread([&] { ShowWindow(GetDlgItem(Hwnd(m_hwnd), controlId), visible ? SW_SHOW : SW_HIDE); });
}

std::optional<bool> CWin32Window::IsChecked(int controlId)
{
    bool checked = false;
    if (!OnWindowThread([&] { checked = IsDlgButtonChecked(Hwnd(m_hwnd), controlId) == BST_CHECKED; }))
        return std::nullopt;
    return checked;
}

bool CWin32Window::ShowBox(const WindowBox& box)
{
    std::string text = box.text;
    if (!box.informative.empty())
        text += "\n\n" + box.informative;
    return OnWindowThread([&] { MessageBoxW(Hwnd(m_hwnd), Wide(text).c_str(), Wide(box.caption).c_str(), MB_OK); });
}

void CWin32Window::DismissCloseQuestion()
{
    // Runs on the window thread, where WM_CLOSE asks: the question is either
    // up now, inside its own message loop that runs this, or not asked at all.
    OnWindowThread([&] {
        if (HWND box = FindCloseQuestion(Hwnd(m_hwnd)))
            EndDialog(box, IDNO);
    });
}

void CWin32Window::Repaint(int controlId)
{
    InvalidateRect(GetDlgItem(Hwnd(m_hwnd), controlId), nullptr, TRUE);
}

void CWin32Window::SetProgress(int value)
{
    SendDlgItemMessageW(Hwnd(m_hwnd), IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

std::optional<std::string> CWin32Window::ChooseFile(const FileChoice& choice)
{
    wchar_t file[MAX_PATH * 4] = {};
    const std::wstring initial = Wide(choice.initialPath);
    wcsncpy(file, initial.c_str(), std::size(file) - 1);
    // "Description\0pattern\0\0": the pattern is the one the description names.
    std::wstring filter = Wide(choice.filter);
    filter.push_back(L'\0');
    filter += L"*." + Wide(choice.defaultExtension);
    filter.push_back(L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = Hwnd(m_hwnd);
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = file;
    ofn.nMaxFile = static_cast<DWORD>(std::size(file));
    // No default extension and no "must exist": whatever name is chosen or
    // typed reaches the model as it is, which refuses one that is not a .bin.
    ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
    if (!GetOpenFileNameW(&ofn))
        return std::nullopt;
    return Utf8FromWide(file);
}

std::thread CWin32Window::StartThread(std::function<void()> body)
{
    return std::thread(std::move(body));
}

// ---- The window's messages ----

void CWin32Window::OnInit()
{
    HWND hwnd = Hwnd(m_hwnd);
    SetWindowTextW(hwnd, Wide(TEXT_CAPTION).c_str());
    CentreOnMouseScreen(hwnd);
    // The About entry goes below the system menu's own, behind a separator,
    // with its text from string 101; without that text, no entry at all.
    const std::wstring about = AboutEntryText();
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    if (menu && !about.empty()) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about.c_str());
    }
    MakeFontsAndIcons();
    SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETRANGE32, 0, 100);
    SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, 0, 0);

    m_model->OnInitDialog();
    // The dongles here now are the rescan's baseline: the rescan reports
    // their removal, and the window must show it.
    for (const HidInterfaceInfo& i : m_platform.ListInterfaces().interfaces)
        if (CWindowModel::HasDonglePathPattern(i.path))
            m_present.insert(i.path);
    SetTimer(hwnd, TIMER_PROGRESS, TIMER_PROGRESS_MS, nullptr);
    StartScanner();
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_HID;
    m_notification = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void CWin32Window::OnDeviceChange(uint32_t event, const std::string& path)
{
    const bool arrival = event == DBT_DEVICEARRIVAL;
    if (CWindowModel::HasDonglePathPattern(path)) {
        // Told twice (a notification, then the rescan) is one change.
        if (arrival ? !m_present.insert(path).second : m_present.erase(path) == 0)
            return;
    }
    m_model->OnDeviceChange(event, path.c_str());
}

// ---- The window's DPI ----

unsigned CWin32Window::Dpi() const
{
    // Windows 10 1607 and later; the system's DPI before that, as everything else there.
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    UINT dpi = getDpi ? getDpi(Hwnd(m_hwnd)) : 0;
    if (dpi == 0) {
        HDC dc = GetDC(Hwnd(m_hwnd));
        dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSY));
        ReleaseDC(Hwnd(m_hwnd), dc);
    }
    return dpi ? dpi : 96;
}

// The title in the dialog's face at 15 points and the status and percentage in
// a heavy fixed-pitch face whose cell is 20 pixels high at 96 dpi, both at the
// window's DPI; each icon loaded at the size it is shown at. Again whenever the
// window moves to a screen of another DPI.
void CWin32Window::MakeFontsAndIcons()
{
    HWND hwnd = Hwnd(m_hwnd);
    const int dpi = static_cast<int>(Dpi());
    LOGFONTW dialogFont{};
    if (HFONT current = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)))
        GetObjectW(current, sizeof dialogFont, &dialogFont);
    dialogFont.lfHeight = -MulDiv(TITLE_FONT_POINT_TENTHS, dpi, 720);
    HFONT title = CreateFontIndirectW(&dialogFont);
    HFONT status = CreateFontW(MulDiv(STATUS_FONT_HEIGHT_PX, dpi, 96), 0, 0, 0, STATUS_FONT_WEIGHT, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                               FIXED_PITCH | FF_MODERN, L"Courier New");
    SendDlgItemMessageW(hwnd, IDC_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(title), TRUE);
    for (int id : {IDC_STATUS, IDC_PERCENT})
        SendDlgItemMessageW(hwnd, id, WM_SETFONT, reinterpret_cast<WPARAM>(status), TRUE);
    for (void* font : {m_statusFont, m_titleFont})
        if (font)
            DeleteObject(static_cast<HFONT>(font));
    m_titleFont = title;
    m_statusFont = status;

    const HINSTANCE module = GetModuleHandleW(nullptr);
    auto load = [&](int size) {
        return LoadImageW(module, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
    };
    void* big = load(MulDiv(32, dpi, 96));
    void* small = load(MulDiv(16, dpi, 96));
    if (big)
        SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (small)
        SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    for (void* icon : {m_icon, m_smallIcon})
        if (icon)
            DestroyIcon(static_cast<HICON>(icon));
    m_icon = big;
    m_smallIcon = small;
}

// ---- The list, off the window thread ----

void CWin32Window::StartScanner()
{
    m_scanner = std::thread([this] { ScanLoop(); });
}

void CWin32Window::StopScanner()
{
    {
        std::lock_guard lock(m_scanMutex);
        m_bScanStop = true;
    }
    m_scanWake.notify_all();
    if (m_scanner.joinable())
        m_scanner.join();
}

void CWin32Window::RequestScan()
{
    {
        std::lock_guard lock(m_scanMutex);
        ++m_scansAsked;
    }
    m_scanWake.notify_all();
}

void CWin32Window::ScanLoop()
{
    std::unique_lock lock(m_scanMutex);
    while (!m_bScanStop) {
        m_scanWake.wait_for(lock, RESCAN_EVERY, [&] { return m_scansAsked > m_scansBegun || m_bScanStop; });
        if (m_bScanStop)
            break;
        m_scansBegun = m_scansAsked;
        lock.unlock();
        // SetupAPI and the configuration manager take as long as they take
        // on a PC with many devices: the window goes on meanwhile.
        std::vector<HidNotification> changes = m_model->TakeNotifications();
        lock.lock();
        const bool any = !changes.empty();
        m_scanned.insert(m_scanned.end(), changes.begin(), changes.end());
        m_scansDone = m_scansBegun;
        m_scanWake.notify_all();
        if (any)
            PostMessageW(Hwnd(m_hwnd), WM_APP_SCANNED, 0, 0);
    }
}

void CWin32Window::DeliverScanned()
{
    std::vector<HidNotification> changes;
    {
        std::lock_guard lock(m_scanMutex);
        changes.swap(m_scanned);
    }
    for (const HidNotification& n : changes)
        OnDeviceChange(CWindowModel::NotificationEvent(n), n.path);
}

void CWin32Window::ScanNowAndWait()
{
    {
        std::unique_lock lock(m_scanMutex);
        const uint64_t asked = ++m_scansAsked;
        m_scanWake.notify_all();
        m_scanWake.wait(lock, [&] { return m_scansDone >= asked || m_bScanStop; });
    }
    DeliverScanned();
}

void CWin32Window::ShowAbout()
{
    const std::vector<uint8_t> about = BuildDialogBytes(ABOUT_DIALOG, IDR_MAINFRAME);
    DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(about.data()), Hwnd(m_hwnd),
                            AboutProc, 0);
}

void CWin32Window::Close()
{
    if (!m_hwnd || m_bClosed)
        return;
    m_bClosed = true;
    HWND hwnd = Hwnd(m_hwnd);
    KillTimer(hwnd, TIMER_PROGRESS);
    StopScanner();
    if (m_notification) {
        UnregisterDeviceNotification(m_notification);
        m_notification = nullptr;
    }
    // Releases a waiting worker, stops the run and joins every worker.
    m_model->Shutdown();
}

intptr_t CWin32Window::OnMessage(void* window, unsigned message, uintptr_t wParam, intptr_t lParam)
{
    HWND hwnd = Hwnd(window);
    switch (message) {
    case WM_INITDIALOG:
        m_hwnd = hwnd;
        OnInit();
        return TRUE;
    case WM_APP_RUN_PENDING: RunPending(); return TRUE;
    case WM_PAINT: m_model->OnPaint(); return FALSE;  // the dialog paints; the path field stays hidden
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
        if (const auto color = CWindowModel::OnCtlColor(id, g_nStatus.load())) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, *color);
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
        }
        return FALSE;
    }
    case WM_TIMER: m_model->OnTimer(wParam); return TRUE;
    case WM_APP_SCANNED: DeliverScanned(); return TRUE;
    case WM_DPICHANGED_MESSAGE: {
        // Moved to a screen of another DPI: fonts and icons at the new one, and
        // the place and size Windows suggests for it.
        MakeFontsAndIcons();
        const auto* r = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return TRUE;
    }
    case WM_DEVICECHANGE: {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && header &&
            header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
            OnDeviceChange(static_cast<uint32_t>(wParam), Utf8FromWide(iface->dbcc_name));
        }
        // Something changed: the list says what, at once, rather than at the next tick.
        if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE || wParam == DBT_DEVNODES_CHANGED)
            RequestScan();
        return TRUE;
    }
    case WM_SYSCOMMAND:
        switch (m_model->OnSysCommand(static_cast<uint32_t>(wParam))) {
        case SysAction::About: ShowAbout(); return TRUE;
        default: return FALSE;  // the system's own handling
        }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_SELECT: m_model->OnBnClickedSelect(); return TRUE;
        case IDOK:
        case IDCANCEL: {
            const KeyAction action = m_model->OnKey(LOWORD(wParam) == IDOK ? DialogKey::Enter : DialogKey::Escape);
            if (action != KeyAction::Ignore)
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
            return TRUE;
        }
        default: return FALSE;
        }
    case WM_CLOSE:
        if (m_model->AsksBeforeClosing() &&
            MessageBoxW(hwnd, Wide(CLOSE_QUESTION_TEXT).c_str(), Wide(CLOSE_QUESTION_CAPTION).c_str(),
                        MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
            return TRUE;
        Close();
        if (m_bModal) {
            EndDialog(hwnd, IDCANCEL);
        } else {
            DestroyWindow(hwnd);
            m_hwnd = nullptr;
        }
        return TRUE;
    default: return FALSE;
    }
}
