// SPDX-License-Identifier: MIT
// The upgrade window as a native Win32 dialog, made from the same template as
// the Qt one and driven by the same toolkit-free model: this view only draws
// and forwards input. No Windows header here, so the model's names and the
// system's never meet outside Win32Window.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/DevicePath.h"
#include "device/hid/HidPlatform.h"
#include "protocol/Firmware.h"
#include "window/WindowView.h"

class CWindowModel;
class IClock;
class IHidPlatform;

class CWin32Window : public IWindowView {
public:
    // `image`: what every upgrade writes; CWindowModel says which it takes.
    CWin32Window(IHidPlatform& platform, IClock& clock, std::string historyPath,
                 FirmwareImage image = BuiltInFirmware());
    ~CWin32Window() override;
    CWin32Window(const CWin32Window&) = delete;
    CWin32Window& operator=(const CWin32Window&) = delete;

    // Runs the window until it is closed (the tool's main loop).
    int RunModal();
    // Makes the window without a loop of its own, for a caller that pumps
    // messages (tests); false when no window could be made.
    bool CreateModeless();
    // The dialog's HWND, or null.
    void* Handle() const { return m_hwnd; }
    CWindowModel& Model() { return *m_model; }

    // IWindowView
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

    // Looks at the list of interfaces now, off the window thread as always,
    // and hands what changed to the model before it returns. For tests, on
    // the window thread.
    void ScanNowAndWait();

    // The window procedure's work, by message; public for the procedure only.
    intptr_t OnMessage(void* hwnd, unsigned message, uintptr_t wParam, intptr_t lParam);

private:
    // A call from a worker that the window thread runs, like a sent message.
    struct Pending {
        std::function<void()> work;
        bool done = false;
    };
    // Runs `work` on the window thread and waits for it; false once the gate is closed.
    bool OnWindowThread(std::function<void()> work);
    void RunPending();
    void OnInit();
    void OnDeviceChange(uint32_t event, const std::string& path);
    unsigned Dpi() const;
    void MakeFontsAndIcons();
    // The scanner thread: a walk of the list when asked, and once a second
    // in case no notification comes (Wine sends none). What changed goes to
    // the window thread, which hands it to the model.
    void StartScanner();
    void StopScanner();
    void ScanLoop();
    void RequestScan();
    void DeliverScanned();
    void Close();
    void ShowAbout();

    IHidPlatform& m_platform;
    std::unique_ptr<CWindowModel> m_model;
    void* m_hwnd = nullptr;
    bool m_bModal = false;
    bool m_bClosed = false;
    std::thread::id m_windowThread;
    void* m_statusFont = nullptr;
    void* m_titleFont = nullptr;
    void* m_icon = nullptr;
    void* m_smallIcon = nullptr;
    void* m_notification = nullptr;
    std::vector<uint8_t> m_template;
    // Dongle paths present as the window knows them: a notification and the
    // rescan both report a change, and the model hears of it once. Windows'
    // paths are case-insensitive, and the two spell them differently.
    std::set<std::string, DevicePathLess> m_present;

    std::thread m_scanner;
    std::mutex m_scanMutex;
    std::condition_variable m_scanWake;
    bool m_bScanStop = false;
    uint64_t m_scansAsked = 0;               // requests so far
    uint64_t m_scansBegun = 0;               // the requests the scan under way answers
    uint64_t m_scansDone = 0;                // the requests answered
    std::vector<HidNotification> m_scanned;  // for the window thread

    std::mutex m_gateMutex;
    std::condition_variable m_gateDone;
    std::deque<std::shared_ptr<Pending>> m_pending;
    bool m_bGateClosed = false;
};
