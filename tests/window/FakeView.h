// SPDX-License-Identifier: MIT
// A view that draws nothing: it keeps what the window would show, answers the
// check box and the chooser as told, and can hold a box open or refuse threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window/WindowView.h"

class CFakeView : public IWindowView {
public:
    // How StartThread answers: a real thread, a failure as when the system
    // has none, or a thread that is never run (the body is kept).
    enum class Threads { Run, Fail, Keep };

    // The controls as the template builds them: its texts, all visible.
    CFakeView();

    // ---- What the window shows ----
    std::string Text(int controlId) const;
    // Every text the control was given, in order.
    std::vector<std::string> Texts(int controlId) const;
    bool Visible(int controlId) const;
    int Progress() const;
    int Repaints(int controlId) const;
    std::vector<WindowBox> Boxes() const;
    // How often the close question was dismissed; `probe` runs at each dismissal.
    int Dismissals() const;
    void OnDismiss(std::function<void()> probe);
    bool GateClosed() const;

    // ---- What the person does ----
    void SetChecked(bool checked);
    // Boxes stay open until CloseBox() (or the gate closes); else they close at once.
    void HoldBoxes(bool hold);
    // Waits until `count` boxes have been opened (false after a hang guard).
    bool WaitForBoxes(size_t count);
    void CloseBox();
    // The chooser's answer and what it was offered.
    void AnswerChooser(std::optional<std::string> path);
    std::vector<FileChoice> Choices() const;
    void SetThreads(Threads threads);
    int ThreadRequests() const;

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
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<int, std::vector<std::string>> m_texts;
    std::map<int, bool> m_visible;
    std::map<int, int> m_repaints;
    int m_progress = 0;
    bool m_checked = false;
    bool m_holdBoxes = false;
    bool m_boxOpen = false;
    std::vector<WindowBox> m_boxes;
    int m_dismissals = 0;
    std::function<void()> m_dismissProbe;
    std::optional<std::string> m_chooserAnswer;
    std::vector<FileChoice> m_choices;
    Threads m_threads = Threads::Run;
    int m_threadRequests = 0;
    std::vector<std::function<void()>> m_keptBodies;
    bool m_gateClosed = false;
};
