// SPDX-License-Identifier: MIT
#include "FakeView.h"

#include <chrono>
#include <system_error>

#include "res/DialogTemplates.h"

namespace {
// Long enough for any run on the virtual clock; only a hang reaches it.
constexpr auto kHangGuard = std::chrono::seconds(20);
}  // namespace

// Each control in MAIN_DIALOG starts with its template text as the first entry of its text history
// and is marked visible. Text() therefore reports the template text until the model sets another,
// and Texts() always begins with it.
CFakeView::CFakeView()
{
    for (const ControlTemplate& c : MAIN_DIALOG.controls) {
        m_texts[c.id].push_back(c.text);
        m_visible[c.id] = true;
    }
}

std::string CFakeView::Text(int controlId) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_texts.find(controlId);
    // Gives the latest text a control was given. It gives an empty string for a control never seen
    // or one with an empty history.
    return it == m_texts.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> CFakeView::Texts(int controlId) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_texts.find(controlId);
    return it == m_texts.end() ? std::vector<std::string>{} : it->second;
}

bool CFakeView::Visible(int controlId) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_visible.find(controlId);
    // A control that was never shown or hidden counts as not visible.
    return it != m_visible.end() && it->second;
}

int CFakeView::Progress() const
{
    std::lock_guard lock(m_mutex);
    return m_progress;
}

int CFakeView::Repaints(int controlId) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_repaints.find(controlId);
    return it == m_repaints.end() ? 0 : it->second;
}

std::vector<WindowBox> CFakeView::Boxes() const
{
    std::lock_guard lock(m_mutex);
    return m_boxes;
}

bool CFakeView::GateClosed() const
{
    std::lock_guard lock(m_mutex);
    return m_gateClosed;
}

void CFakeView::SetChecked(bool checked)
{
    std::lock_guard lock(m_mutex);
    m_checked = checked;
}

void CFakeView::HoldBoxes(bool hold)
{
    std::lock_guard lock(m_mutex);
    m_holdBoxes = hold;
}

bool CFakeView::WaitForBoxes(size_t count)
{
    std::unique_lock lock(m_mutex);
    // wait_for with a predicate returns the predicate's last value, so this is false only when
    // fewer than `count` boxes arrive within the hang guard. The count covers every box ever
    // shown, closed ones included.
    return m_cond.wait_for(lock, kHangGuard, [&] { return m_boxes.size() >= count; });
}

void CFakeView::CloseBox()
{
    {
        std::lock_guard lock(m_mutex);
        m_boxOpen = false;
    }
    // Notifying after the lock is dropped wakes a ShowBox() blocked on a held box.
    m_cond.notify_all();
}

void CFakeView::AnswerChooser(std::optional<std::string> path)
{
    std::lock_guard lock(m_mutex);
    m_chooserAnswer = std::move(path);
}

std::vector<FileChoice> CFakeView::Choices() const
{
    std::lock_guard lock(m_mutex);
    return m_choices;
}

void CFakeView::SetThreads(Threads threads)
{
    std::lock_guard lock(m_mutex);
    m_threads = threads;
}

int CFakeView::ThreadRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_threadRequests;
}

bool CFakeView::SetText(int controlId, const std::string& text)
{
    std::lock_guard lock(m_mutex);
    // Once CloseGate() has run, every view call that reports success refuses the write and returns
    // false or nullopt.
    if (m_gateClosed)
        return false;
    m_texts[controlId].push_back(text);
    return true;
}

bool CFakeView::Show(int controlId, bool visible)
{
    std::lock_guard lock(m_mutex);
    if (m_gateClosed)
        return false;
    m_visible[controlId] = visible;
    return true;
}

std::optional<bool> CFakeView::IsChecked(int)
{
    std::lock_guard lock(m_mutex);
    if (m_gateClosed)
        return std::nullopt;
    return m_checked;
}

bool CFakeView::ShowBox(const WindowBox& box)
{
    std::unique_lock lock(m_mutex);
    if (m_gateClosed)
        return false;
    m_boxes.push_back(box);
    // When boxes are not held, m_boxOpen is false, so the wait below ends at once and ShowBox()
    // returns true.
    m_boxOpen = m_holdBoxes;
    // Wakes WaitForBoxes(), which counts m_boxes.
    m_cond.notify_all();
    // The wait releases the mutex, so the test thread can call CloseBox() or CloseGate(). If
    // CloseBox() ends the wait, the result is true. If the gate closes instead, m_boxOpen is still
    // true and the result is false.
    m_cond.wait(lock, [&] { return !m_boxOpen || m_gateClosed; });
    return !m_boxOpen;
}

void CFakeView::DismissCloseQuestion()
{
    // The probe is copied under the lock and run outside it. A probe that calls back into this
    // view, such as Dismissals() or Text(), would otherwise deadlock on the non-recursive mutex.
    std::function<void()> probe;
    {
        std::lock_guard lock(m_mutex);
        ++m_dismissals;
        probe = m_dismissProbe;
    }
    if (probe)
        probe();
}

int CFakeView::Dismissals() const
{
    std::lock_guard lock(m_mutex);
    return m_dismissals;
}

void CFakeView::OnDismiss(std::function<void()> probe)
{
    std::lock_guard lock(m_mutex);
    m_dismissProbe = std::move(probe);
}

void CFakeView::Repaint(int controlId)
{
    std::lock_guard lock(m_mutex);
    // operator[] creates a zero count for a new control before incrementing it.
    ++m_repaints[controlId];
}

void CFakeView::SetProgress(int value)
{
    std::lock_guard lock(m_mutex);
    m_progress = value;
}

std::optional<std::string> CFakeView::ChooseFile(const FileChoice& choice)
{
    std::lock_guard lock(m_mutex);
    // Each request is recorded, even when the answer is nullopt. The same answer is returned on
    // every call until AnswerChooser() changes it.
    m_choices.push_back(choice);
    return m_chooserAnswer;
}

void CFakeView::CloseGate()
{
    {
        std::lock_guard lock(m_mutex);
        m_gateClosed = true;
    }
    // Wakes a ShowBox() waiting on a held box so it can return false.
    m_cond.notify_all();
}

std::thread CFakeView::StartThread(std::function<void()> body)
{
    std::lock_guard lock(m_mutex);
    // The request is counted before the switch, so requests that throw or are kept are counted
    // too.
    ++m_threadRequests;
    switch (m_threads) {
    case Threads::Run: return std::thread(std::move(body));
    // This is the error std::thread raises when the system cannot start a thread. The lock_guard
    // is released as the exception unwinds.
    case Threads::Fail: throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // The body is stored and never run. The returned thread is default-constructed, so it is not
    // joinable.
    case Threads::Keep: m_keptBodies.push_back(std::move(body)); return std::thread();
    }
    // Reached only for a value outside the enum.
    return std::thread();
}
