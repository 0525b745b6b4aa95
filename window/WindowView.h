// SPDX-License-Identifier: MIT
// What the window model needs from whatever draws the window. A toolkit's
// view implements it: Qt with CWindowGate, Win32 with SendMessage and
// PostMessage. Controls are named by their template ids (res/resource.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

// A message box with one OK button.
struct WindowBox {
    std::string caption;
    std::string text;
    std::string informative;  // below the text; may be empty
};

// What the file chooser offers: an existing file, its filter, and the
// extension added to a name typed without one.
struct FileChoice {
    std::string initialPath;       // empty: none
    std::string filter;            // "Flash Programmer File (*.bin)"
    std::string defaultExtension;  // "bin"
};

class IWindowView {
public:
    virtual ~IWindowView() = default;

    // ---- From any thread. Each returns once the window has done it, as a
    // sent message does; false, with nothing done, once the window is going.

    // A static text's or a button's text.
    virtual bool SetText(int controlId, const std::string& text) = 0;
    virtual bool Show(int controlId, bool visible) = 0;
    // A check box's state; none once the window is going.
    virtual std::optional<bool> IsChecked(int controlId) = 0;
    // Opens the box and returns once it is closed; the window goes on
    // meanwhile. False when the window goes first.
    virtual bool ShowBox(const WindowBox& box) = 0;
    // The question asked before closing mid-write no longer applies: the
    // view closes it, when it is open, as its No does, and the window stays.
    virtual void DismissCloseQuestion() = 0;

    // ---- From the window thread.

    // Paints the control again, though its text may not have changed.
    virtual void Repaint(int controlId) = 0;
    // The progress bar's position, 0 to 100.
    virtual void SetProgress(int value) = 0;
    // Runs the chooser; the file taken, or none when it was cancelled.
    virtual std::optional<std::string> ChooseFile(const FileChoice& choice) = 0;
    // The window is going: every call above that waits returns false now,
    // and later ones return false at once.
    virtual void CloseGate() = 0;

    // ---- Threads.

    // Starts a thread running `body`. Throws std::system_error when the
    // system has none to give.
    virtual std::thread StartThread(std::function<void()> body) = 0;
};
