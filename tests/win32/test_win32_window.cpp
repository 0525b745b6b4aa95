// SPDX-License-Identifier: MIT
// The native window under a real window system (Wine with Xvfb in CI), driven
// by a simulated dongle on the virtual bus: what it shows is read back from
// its controls, as a person would see it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/Clock.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "sim/VirtualDongle.h"
#include "win32/Win32Window.h"
#include "window/UpgradeState.h"
#include "window/WindowModel.h"

#include <windows.h>

#include <commctrl.h>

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

class Win32WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetUpgradeState();
        m_history = std::filesystem::temp_directory_path() / ("q7-win32-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::remove_all(m_history);
        m_window = std::make_unique<CWin32Window>(m_bus, m_clock, (m_history / "history.sqlite3").string());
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
    CVirtualClock m_clock;
    std::filesystem::path m_history;
    std::unique_ptr<CWin32Window> m_window;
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
    ASSERT_TRUE(PumpUntil([&] { return m_window->Model().m_downloader.Writing(); }, 60000));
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
    EXPECT_TRUE(m_window->Model().m_downloader.Writing());
    m_bus.UnplugAll();
}

TEST_F(Win32WindowTest, TheCloseQuestionGoesWhenTheWritingEnds)
{
    // The worker waits at its first pause of the stream until the question is up.
    std::atomic<bool> questionUp{false};
    m_clock.SetOnDelay([&](uint64_t) {
        for (int i = 0; i < 20000 && m_window->Model().m_downloader.Writing() && !questionUp; ++i)
            Sleep(1);
    });
    auto dongle = PlugDongle(m_bus, DongleVariant::Dongle05C1);
    ASSERT_TRUE(PumpUntil([&] { return m_window->Model().m_downloader.Writing(); }, 60000));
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

}  // namespace
