// SPDX-License-Identifier: MIT
// The native window under a real window system (Wine with Xvfb in CI), driven
// by a simulated dongle on the virtual bus: what it shows is read back from
// its controls, as a person would see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/Clock.h"
#include "device/hid/ForwardingPlatform.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "device/hid/win/WinHidPlatform.h"
#include "sim/VirtualDongle.h"
#include "win32/Win32Window.h"
#include "window/UpgradeState.h"
#include "window/WindowModel.h"

#include <windows.h>

#include <commctrl.h>
#include <dbt.h>

namespace {

std::string ControlText(HWND dialog, int id)
{
    wchar_t buffer[256] = {};
    GetDlgItemTextW(dialog, id, buffer, 256);
    std::string out;
    for (const wchar_t* p = buffer; *p; ++p)
        out.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    return out;
}

// Pumps the window's messages until `done`, or for `limitMs` of real time.
bool PumpUntil(const std::function<bool()>& done, int limitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

// Holds every walk of the list while closed, and notes the threads it holds.
class CGatedList : public CForwardingPlatform {
public:
    using CForwardingPlatform::CForwardingPlatform;
    HidInterfaceList ListInterfaces() override
    {
        std::unique_lock lock(m_mutex);
        if (m_closed) {
            m_held.push_back(std::this_thread::get_id());
            // A guard against a hang of the whole test, not a limit on speed.
            m_opened.wait_for(lock, std::chrono::seconds(20), [&] { return !m_closed; });
        }
        lock.unlock();
        return CForwardingPlatform::ListInterfaces();
    }
    void Close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    void Open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = false;
        }
        m_opened.notify_all();
    }
    std::vector<std::thread::id> Held()
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    // Windows' own monitor: a rescan of this list, as CWinHidPlatform makes it.
    std::unique_ptr<IHidMonitor> CreateMonitor() override
    {
        return CWinHidPlatform::CreateRescanMonitor([this] { return ListInterfaces(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_closed = false;
    std::vector<std::thread::id> m_held;
};

// The window, with every status text the model gives it kept in order.
class CRecordingWindow : public CWin32Window {
public:
    using CWin32Window::CWin32Window;
    bool SetText(int controlId, const std::string& text) override
    {
        if (controlId == IDC_STATUS) {
            std::lock_guard lock(m_mutex);
            m_statusTexts.push_back(text);
        }
        return CWin32Window::SetText(controlId, text);
    }
    int StatusTextsSet(const std::string& text)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count(m_statusTexts.begin(), m_statusTexts.end(), text));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_statusTexts;
};

class Win32WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetUpgradeState();
        m_history = std::filesystem::temp_directory_path() / ("q7-win32-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::remove_all(m_history);
        Create();
    }
    void Create() { Create(m_bus); }
    void Create(IHidPlatform& platform)
    {
        m_window.reset();
        ResetUpgradeState();
        m_window = std::make_unique<CRecordingWindow>(platform, m_clock, (m_history / "history.sqlite3").string());
        if (!m_window->CreateModeless())
            GTEST_SKIP() << "no window system (run under Xvfb)";
        m_hwnd = static_cast<HWND>(m_window->Handle());
    }
    void TearDown() override
    {
        m_window.reset();
        m_bus.UnplugAll();
        std::filesystem::remove_all(m_history);
        ResetUpgradeState();
    }

    // Every status text the window shows while `done` is awaited. On virtual
    // time a run outpaces any look at the window, so after each of its waits
    // the worker holds until the window has been looked at once more.
    std::vector<std::string> WatchStatus(const std::function<bool()>& done, int limitMs)
    {
        std::atomic<uint64_t> looks{0};
        m_clock.SetOnDelay([&](uint64_t) {
            const uint64_t at = looks.load();
            for (int i = 0; i < 2000 && looks.load() <= at; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        std::vector<std::string> seen;
        PumpUntil(
            [&] {
                const std::string text = ControlText(m_hwnd, IDC_STATUS);
                if (seen.empty() || seen.back() != text)
                    seen.push_back(text);
                ++looks;
                return done();
            },
            limitMs);
        m_clock.SetOnDelay(nullptr);
        return seen;
    }

    CVirtualHidBus m_bus;
    CGatedList m_gated{m_bus};  // the bus, with walks of its list held when asked
    CVirtualClock m_clock;
    std::filesystem::path m_history;
    std::unique_ptr<CRecordingWindow> m_window;
    HWND m_hwnd = nullptr;
};

TEST_F(Win32WindowTest, StartsAsTheTemplateSays)
{
    EXPECT_EQ(ControlText(m_hwnd, IDC_TITLE), "Gamepad Upgrade Tool");
    EXPECT_EQ(ControlText(m_hwnd, IDC_STATUS), "No device");
    EXPECT_EQ(ControlText(m_hwnd, IDC_TOOL_VERSION), "V1.12");
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(m_hwnd, IDC_PERCENT)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(m_hwnd, IDC_DONGLE)));
    wchar_t caption[128] = {};
    GetWindowTextW(m_hwnd, caption, 128);
    EXPECT_EQ(std::wstring(caption), L"Firmware Upgrade Tool Q7 Dongle V2.09");
    // The About entry sits in the system menu.
    HMENU menu = GetSystemMenu(m_hwnd, FALSE);
    ASSERT_NE(menu, nullptr);
    wchar_t entry[64] = {};
    EXPECT_GT(GetMenuStringW(menu, IDM_ABOUTBOX, entry, 64, MF_BYCOMMAND), 0);
    EXPECT_EQ(std::wstring(entry), L"关于 RQ5170_UPGRADE(&A)...");
}

TEST_F(Win32WindowTest, ADonglePluggedInIsUpgradedToPass)
{
    auto dongle = PlugDongle(m_bus, DongleVariant::Dongle05C1);
    const auto seen = WatchStatus([&] { return ControlText(m_hwnd, IDC_STATUS) == "PASS"; }, 60000);
    ASSERT_EQ(ControlText(m_hwnd, IDC_STATUS), "PASS") << "the run never ended";
    const std::vector<std::string> want = {"No device", "Connected", "Checking", "PASS"};
    EXPECT_EQ(seen, want);
    PumpUntil([&] { return ControlText(m_hwnd, IDC_PERCENT) == "100%"; }, 2000);
    EXPECT_EQ(ControlText(m_hwnd, IDC_PERCENT), "100%");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(m_hwnd, IDC_PERCENT)));
    EXPECT_EQ(ControlText(m_hwnd, IDC_DEVICE_VERSION), "0001.0209");
    // The bar follows the value on the next timer tick.
    PumpUntil([&] { return SendDlgItemMessageW(m_hwnd, IDC_PROGRESS, PBM_GETPOS, 0, 0) == 100; }, 2000);
    EXPECT_EQ(SendDlgItemMessageW(m_hwnd, IDC_PROGRESS, PBM_GETPOS, 0, 0), 100);
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);
    EXPECT_EQ(g_nStatus.load(), STATUS_OK);
}

TEST_F(Win32WindowTest, ClosingWhileWritingAsksAndNoKeepsTheRun)
{
    // A dongle that never confirms the transfer keeps the run writing.
    DongleFaultPlan faults;
    faults.replies[DongleCommand::Complete].silent = true;
    auto dongle = PlugDongle(m_bus, DongleVariant::Dongle05C1, faults);
    ASSERT_TRUE(PumpUntil([&] { return m_window->Model().AsksBeforeClosing(); }, 60000));
    // Answer the question from another thread, as a person would: No.
    std::atomic<bool> asked{false};
    std::thread answer([&] {
        for (int i = 0; i < 2000 && !asked; ++i) {
            if (HWND box = FindWindowW(nullptr, L"Upgrade in progress")) {
                asked = true;
                PostMessageW(box, WM_COMMAND, IDNO, 0);
            }
            Sleep(5);
        }
    });
    SendMessageW(m_hwnd, WM_CLOSE, 0, 0);
    answer.join();
    EXPECT_TRUE(asked) << "closing while writing asked nothing";
    EXPECT_TRUE(IsWindow(m_hwnd)) << "No keeps the window";
    EXPECT_TRUE(m_window->Model().AsksBeforeClosing());
    m_bus.UnplugAll();
}

TEST_F(Win32WindowTest, TheCloseQuestionGoesWhenTheWritingEnds)
{
    // The worker waits at its first pause of the stream until the question is up.
    std::atomic<bool> questionUp{false};
    m_clock.SetOnDelay([&](uint64_t) {
        for (int i = 0; i < 20000 && m_window->Model().AsksBeforeClosing() && !questionUp; ++i)
            Sleep(1);
    });
    auto dongle = PlugDongle(m_bus, DongleVariant::Dongle05C1);
    ASSERT_TRUE(PumpUntil([&] { return m_window->Model().AsksBeforeClosing(); }, 60000));
    // The person leaves the question unanswered; only against a hang does
    // this thread answer it, after the run has long ended.
    std::atomic<bool> leftOpen{false};
    std::thread watch([&] {
        HWND box = nullptr;
        for (int i = 0; i < 4000 && !box; ++i, Sleep(5))
            box = FindWindowW(nullptr, L"Upgrade in progress");
        questionUp = true;
        for (int i = 0; i < 4000 && box && IsWindow(box); ++i)
            Sleep(5);
        if (box && IsWindow(box)) {
            leftOpen = true;
            PostMessageW(box, WM_COMMAND, IDNO, 0);
        }
    });
    SendMessageW(m_hwnd, WM_CLOSE, 0, 0);
    watch.join();
    m_clock.SetOnDelay(nullptr);
    EXPECT_FALSE(leftOpen) << "the question outlived the writing it asked about";
    EXPECT_TRUE(IsWindow(m_hwnd)) << "an unanswered question closes nothing";
    PumpUntil([&] { return ControlText(m_hwnd, IDC_STATUS) == "PASS"; }, 60000);
    EXPECT_EQ(ControlText(m_hwnd, IDC_STATUS), "PASS");
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);
}

// ---- Device notifications -------------------------------------------------------------

// What Windows names a HID interface in WM_DEVICECHANGE: upper case, while
// SetupAPI lists it in lower case (the bus below lists LISTED_PATH).
constexpr char LISTED_PATH[] = "\\\\?\\hid#vid_1d79&pid_05c1#7&2f8a5c1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr wchar_t NOTIFIED_PATH[] =
    L"\\\\?\\HID#VID_1D79&PID_05C1#7&2F8A5C1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

class CListedAsWindowsDoes : public CVirtualDongle {
public:
    using CVirtualDongle::CVirtualDongle;
    std::vector<VirtualInterfaceInfo> Interfaces() const override
    {
        auto interfaces = CVirtualDongle::Interfaces();
        interfaces.front().path = LISTED_PATH;
        return interfaces;
    }
};

// Sends the window the message Windows broadcasts: a DEV_BROADCAST_DEVICEINTERFACE_W
// with the name inside the structure, its size counting the name.
void SendDeviceChange(HWND hwnd, WPARAM event, const std::wstring& name)
{
    std::vector<uint8_t> bytes(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                               (name.size() + 1) * sizeof(wchar_t));
    auto* message = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    message->dbcc_size = static_cast<DWORD>(bytes.size());
    message->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // {4d1e55b2-f16f-11cf-88cb-001111000030}, GUID_DEVINTERFACE_HID
    message->dbcc_classguid = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    std::copy(name.begin(), name.end(), message->dbcc_name);
    SendMessageW(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(message));
}

// One plug is one arrival, one worker and one removal, however the window
// hears of it: Windows' message in its own case, and the rescan's lower-case
// list, in either order.
TEST_F(Win32WindowTest, APlugNotifiedAndRescannedIsOneArrivalOneWorkerOneRemoval)
{
    for (bool notifiedFirst : {true, false}) {
        SCOPED_TRACE(notifiedFirst ? "notified, then rescanned" : "rescanned, then notified");
        Create();
        auto dongle = std::make_shared<CListedAsWindowsDoes>(DongleVariant::Dongle05C1);
        m_bus.Plug(dongle);
        if (notifiedFirst) {
            SendDeviceChange(m_hwnd, DBT_DEVICEARRIVAL, NOTIFIED_PATH);
            m_window->ScanNowAndWait();
        } else {
            m_window->ScanNowAndWait();
            SendDeviceChange(m_hwnd, DBT_DEVICEARRIVAL, NOTIFIED_PATH);
        }
        ASSERT_TRUE(PumpUntil([&] { return ControlText(m_hwnd, IDC_STATUS) == "PASS"; }, 60000))
            << ControlText(m_hwnd, IDC_STATUS);
        m_window->ScanNowAndWait();
        EXPECT_EQ(m_window->Model().WorkersStarted(), 1);
        EXPECT_EQ(m_window->StatusTextsSet("Connected"), 1);
        EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);

        m_bus.UnplugAll();
        if (notifiedFirst) {
            SendDeviceChange(m_hwnd, DBT_DEVICEREMOVECOMPLETE, NOTIFIED_PATH);
            m_window->ScanNowAndWait();
        } else {
            m_window->ScanNowAndWait();
            SendDeviceChange(m_hwnd, DBT_DEVICEREMOVECOMPLETE, NOTIFIED_PATH);
        }
        PumpUntil([&] { return ControlText(m_hwnd, IDC_STATUS) == "Disconnected"; }, 5000);
        EXPECT_EQ(ControlText(m_hwnd, IDC_STATUS), "Disconnected");
        EXPECT_EQ(m_window->StatusTextsSet("Disconnected"), 1);
        EXPECT_EQ(m_window->StatusTextsSet("Connected"), 1);
        EXPECT_EQ(m_window->Model().WorkersStarted(), 1);
    }
}

// A dongle that was in when the window opened asks to be plugged again; taking
// it out shows "Disconnected", as the Qt window does.
TEST_F(Win32WindowTest, ADonglePresentAtStartShowsDisconnectedWhenUnplugged)
{
    auto dongle = PlugDongle(m_bus, DongleVariant::Dongle05C1);
    Create();
    EXPECT_EQ(ControlText(m_hwnd, IDC_STATUS), "Plug again");
    m_bus.UnplugAll();
    m_window->ScanNowAndWait();
    PumpUntil([&] { return ControlText(m_hwnd, IDC_STATUS) == "Disconnected"; }, 5000);
    EXPECT_EQ(ControlText(m_hwnd, IDC_STATUS), "Disconnected");
    EXPECT_EQ(m_window->Model().WorkersStarted(), 0);
}

// ---- The walk of the list -----------------------------------------------------------

// However long a walk of SetupAPI takes, the window goes on: the walk that a
// notification asks for, and the one a second, run on a thread of their own.
TEST_F(Win32WindowTest, AWalkOfTheListNeverHoldsTheWindowThread)
{
    CGatedList& gated = m_gated;
    Create(gated);
    gated.Close();
    // What Windows sends when a device node came or went, without saying which.
    SendMessageW(m_hwnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    const bool held = PumpUntil([&] { return !gated.Held().empty(); }, 10000);
    const auto threads = gated.Held();
    gated.Open();
    ASSERT_TRUE(held) << "no walk of the list came";
    for (const std::thread::id& t : threads)
        EXPECT_NE(t, std::this_thread::get_id()) << "the window thread walked the list";

    // And a dongle the walk finds is heard of.
    auto dongle = PlugDongle(m_bus, DongleVariant::Dongle05C1);
    SendMessageW(m_hwnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    EXPECT_TRUE(PumpUntil([&] { return ControlText(m_hwnd, IDC_STATUS) == "PASS"; }, 60000))
        << ControlText(m_hwnd, IDC_STATUS);
}

// ---- Placement ------------------------------------------------------------------------

RECT WorkAreaUnderMouse()
{
    POINT cursor{};
    GetCursorPos(&cursor);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.rcWork;
}

LONG Middle(LONG a, LONG b)
{
    return a + (b - a) / 2;
}

// The window opens in the middle of the screen the mouse is on, and the About
// box over the middle of the window, as Windows' own dialogs do.
TEST_F(Win32WindowTest, OpensInTheMiddleOfTheScreenAndTheAboutBoxOverIt)
{
    const RECT work = WorkAreaUnderMouse();
    RECT window{};
    ASSERT_TRUE(GetWindowRect(m_hwnd, &window));
    if (window.right - window.left > work.right - work.left || window.bottom - window.top > work.bottom - work.top)
        GTEST_SKIP() << "the screen is smaller than the window";
    EXPECT_NEAR(Middle(window.left, window.right), Middle(work.left, work.right), 1);
    EXPECT_NEAR(Middle(window.top, window.bottom), Middle(work.top, work.bottom), 1);

    RECT about{};
    std::atomic<bool> found{false};
    std::thread watch([&] {
        for (int i = 0; i < 4000 && !found; ++i, Sleep(5))
            // Once it shows: the dialog manager sends WM_INITDIALOG to a hidden box first.
            if (HWND box = FindWindowW(nullptr, L"关于 RQ5170_UPGRADE"); box && IsWindowVisible(box)) {
                GetWindowRect(box, &about);
                found = true;
                PostMessageW(box, WM_COMMAND, IDOK, 0);
            }
    });
    SendMessageW(m_hwnd, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    watch.join();
    ASSERT_TRUE(found) << "no About box";
    EXPECT_NEAR(Middle(about.left, about.right), Middle(window.left, window.right), 1);
    EXPECT_NEAR(Middle(about.top, about.bottom), Middle(window.top, window.bottom), 1);
}

// ---- DPI -----------------------------------------------------------------------------

// Fonts and icons at the window's DPI (HKCU\\Control Panel\\Desktop LogPixels
// under Wine): the status word's cell is 20 pixels at 96 dpi and grows with
// the window, the title is 15 points, and the small icon is drawn at its own size.
TEST_F(Win32WindowTest, FontsAndIconsFollowTheWindowsDpi)
{
    HDC dc = GetDC(m_hwnd);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(m_hwnd, dc);
    // tests/win32/run-at-dpi.sh names the DPI its prefix was given: without
    // this the test would pass at 96 whatever the prefix said.
    if (const char* want = std::getenv("Q7_EXPECT_DPI")) {
        ASSERT_EQ(dpi, std::atoi(want)) << "the prefix's LogPixels did not reach the window";
    }
    auto fontOf = [&](int id) {
        LOGFONTW f{};
        GetObjectW(reinterpret_cast<HFONT>(SendDlgItemMessageW(m_hwnd, id, WM_GETFONT, 0, 0)), sizeof f, &f);
        return f;
    };
    const LOGFONTW status = fontOf(IDC_STATUS);
    EXPECT_EQ(status.lfHeight, MulDiv(20, dpi, 96)) << dpi << " dpi";
    EXPECT_EQ(fontOf(IDC_PERCENT).lfHeight, status.lfHeight);
    EXPECT_EQ(fontOf(IDC_TITLE).lfHeight, -MulDiv(150, dpi, 720)) << dpi << " dpi";
    RECT control{};
    GetWindowRect(GetDlgItem(m_hwnd, IDC_STATUS), &control);
    EXPECT_LE(status.lfHeight, control.bottom - control.top) << "the word fits its control";
    // The word grows with its control, and the control with the window: at
    // any DPI the word fills more than half its control's height, and the
    // control keeps its share of the window's.
    RECT window{};
    GetClientRect(m_hwnd, &window);
    EXPECT_GT(2 * status.lfHeight, control.bottom - control.top) << "the word is small in its control";
    std::printf("dpi %d: status font %ld px, its control %ld px high, window %ld x %ld px\n", dpi, status.lfHeight,
                control.bottom - control.top, window.right, window.bottom);
    const double share = double(control.bottom - control.top) / window.bottom;
    EXPECT_NEAR(share, 16.0 / 213, 0.01) << "the template's 16 of 213 dialog units, at every DPI";
    RecordProperty("dpi", dpi);
    RecordProperty("status_font_px", status.lfHeight);
    RecordProperty("status_control_px", static_cast<int>(control.bottom - control.top));

    for (const auto& [which, size] : {std::pair{ICON_SMALL, 16}, std::pair{ICON_BIG, 32}}) {
        const auto icon = reinterpret_cast<HICON>(SendMessageW(m_hwnd, WM_GETICON, which, 0));
        ASSERT_NE(icon, nullptr);
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bitmap{};
        GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, MulDiv(size, dpi, 96)) << (which == ICON_SMALL ? "small" : "big") << " icon";
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
    }
}

}  // namespace
