// SPDX-License-Identifier: MIT
// Seeded random lifecycles of the real window on the virtual bus: plug-ins
// (some dongles leave by themselves mid-stream, some cannot be opened),
// removals, Read Version toggles, answers to the worker's box, and a close at
// a random moment. After each: runs settle after a removal, the window closes,
// and no handle, blocked read or unfinished run is left behind.
//
// Q7_SCHEDULES=N runs N schedules (seeds Q7_SCHEDULE_FIRST.., default 1..20);
// Q7_SCHEDULE_SEED=S runs only seed S. A seed fixes the schedule, not the
// threads' interleaving, so a replay may need a few runs to show a failure.
// Built twice: plain, and with AddressSanitizer and UBSan.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <QMessageBox>
#include <QPushButton>

#include "WindowFixture.h"

using WorkerEvent = CRQ5170_UPGRADEDlg::WorkerEvent;

namespace {

constexpr int kSettleMs = 5000;  // hang guard, not a speed limit
constexpr int kCloseMs = 5000;

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

enum class Kind { Plug, PlugLeaving, PlugSilent, PlugLocked, Unplug, Toggle, Answer, Pause };

struct Action {
    Kind kind;
    uint32_t arg = 0;  // PlugLeaving: data report it leaves at; Pause, Answer: ms
};

struct Schedule {
    uint32_t seed = 0;
    uint32_t paceUs = 0;          // real time each virtual wait takes, so actions land mid-run
    std::vector<Action> actions;  // the close follows the last one

    std::string Describe() const
    {
        std::ostringstream s;
        s << "seed " << seed << ", pace " << paceUs << " us/wait:";
        for (const Action& a : actions) {
            switch (a.kind) {
            case Kind::Plug: s << " plug"; break;
            case Kind::PlugLeaving: s << " plug(leaves-at-data=" << a.arg << ")"; break;
            case Kind::PlugSilent: s << " plug(complete=silent)"; break;
            case Kind::PlugLocked: s << " plug(no-permission)"; break;
            case Kind::Unplug: s << " unplug"; break;
            case Kind::Toggle: s << " toggle-read-version"; break;
            case Kind::Answer: s << " answer-box(" << a.arg << "ms)"; break;
            case Kind::Pause: s << " pause(" << a.arg << "ms)"; break;
            }
        }
        s << " close";
        return s.str();
    }
};

Schedule MakeSchedule(uint32_t seed)
{
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    Schedule s;
    s.seed = seed;
    const uint32_t paces[] = {0, 0, 20, 100, 300};
    s.paceUs = paces[pick(0, 4)];
    const uint32_t steps = pick(2, 16);
    for (uint32_t i = 0; i < steps; ++i) {
        const uint32_t r = pick(0, 99);
        if (r < 20)
            s.actions.push_back({Kind::Plug});
        else if (r < 32)
            s.actions.push_back({Kind::PlugLeaving, pick(0, 802)});
        else if (r < 36)
            s.actions.push_back({Kind::PlugSilent});
        else if (r < 41)
            s.actions.push_back({Kind::PlugLocked});
        else if (r < 63)
            s.actions.push_back({Kind::Unplug});
        else if (r < 70)
            s.actions.push_back({Kind::Toggle});
        else if (r < 80)
            s.actions.push_back({Kind::Answer, pick(0, 50)});
        else
            s.actions.push_back({Kind::Pause, pick(0, 80)});
    }
    return s;
}

// A dongle whose interface refuses to open, as without the udev rule.
class CLockedDongle : public CDemoDongle {
public:
    using CDemoDongle::CDemoDongle;
    std::vector<VirtualInterfaceInfo> Interfaces() const override
    {
        auto interfaces = CDemoDongle::Interfaces();
        for (auto& i : interfaces)
            i.openError = EACCES;
        return interfaces;
    }
};

// Ends the process with the schedule printed when a close never returns: a
// hung join would otherwise hang the test without saying which seed did it.
class CHangGuard {
public:
    CHangGuard(int ms, std::string what)
        : m_thread([this, ms, what = std::move(what)] {
              std::unique_lock lock(m_mutex);
              if (!m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_done; })) {
                  std::fprintf(stderr, "HANG: %s\n", what.c_str());
                  std::fflush(stderr);
                  std::abort();
              }
          })
    {
    }
    ~CHangGuard()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done = false;
    std::thread m_thread;
};

// What the schedules got up to, so a run that exercised nothing shows as such.
struct Tally {
    int runs = 0, answered = 0, closedMidRun = 0, closedWithBox = 0;
};

// Runs one schedule on a bus, clock and window of its own; returns what went wrong.
std::vector<std::string> RunSchedule(const Schedule& s, Tally& tally)
{
    std::vector<std::string> problems;
    ResetUpgradeState();
    CVirtualHidBus bus;
    CVirtualClock clock;
    if (s.paceUs)
        clock.SetOnDelay([pace = s.paceUs](uint64_t) { std::this_thread::sleep_for(std::chrono::microseconds(pace)); });
    std::atomic<int> begins{0}, ends{0};
    auto dlg = std::make_unique<CRQ5170_UPGRADEDlg>(bus, clock);
    dlg->SetWorkerObserver([&](WorkerEvent e) {
        if (e == WorkerEvent::RunBegin)
            ++begins;
        else if (e == WorkerEvent::RunEnd)
            ++ends;
    });
    dlg->show();
    if (!WaitFor([&] { return !dlg->GetDlgItem(IDC_PATH)->isVisible(); }, 20000))
        problems.push_back("the window never painted");

    auto boxUp = [&] { return dlg->WorkerMessageBox() && dlg->WorkerMessageBox()->isVisible(); };
    auto now = [&clock] { return clock.NowMs(); };
    auto plug = [&](std::shared_ptr<CDemoDongle> d) { d->AttachTo(bus, bus.Plug(d)); };
    const std::array<uint8_t, 4> version{0x09, 0x02, 0x01, 0x00};

    for (size_t i = 0; i < s.actions.size(); ++i) {
        const Action& a = s.actions[i];
        switch (a.kind) {
        case Kind::Plug:
            plug(std::make_shared<CDemoDongle>(DongleVariant::Dongle05C1, version, DongleFaultPlan{}, now));
            break;
        case Kind::PlugLeaving: {
            DongleFaultPlan faults;
            faults.unplugAtDataReport = a.arg;
            plug(std::make_shared<CDemoDongle>(DongleVariant::Dongle05C1, version, faults, now));
            break;
        }
        case Kind::PlugSilent: {
            DongleFaultPlan faults;
            faults.replies[DongleCommand::Complete].silent = true;
            plug(std::make_shared<CDemoDongle>(DongleVariant::Dongle05C1, version, faults, now));
            break;
        }
        case Kind::PlugLocked:
            plug(std::make_shared<CLockedDongle>(DongleVariant::Dongle05C1, version, DongleFaultPlan{}, now));
            break;
        case Kind::Unplug:
            bus.UnplugAll();
            // Every run ends once its dongle is gone, or waits on the box for the person.
            if (!WaitFor([&] { return begins.load() == ends.load() || boxUp(); }, kSettleMs))
                problems.push_back("step " + std::to_string(i + 1) +
                                   ": a run did not settle within 5 s of the unplug (" + std::to_string(begins.load()) +
                                   " begun, " + std::to_string(ends.load()) + " ended)");
            break;
        case Kind::Toggle: {
            auto* box = static_cast<QCheckBox*>(dlg->GetDlgItem(IDC_READ_VERSION));
            box->setChecked(!box->isChecked());
            break;
        }
        case Kind::Answer:
            WaitFor(boxUp, static_cast<int>(a.arg));
            if (boxUp()) {
                dlg->WorkerMessageBox()->button(QMessageBox::Ok)->click();
                ++tally.answered;
            }
            break;
        case Kind::Pause: WaitFor([] { return false; }, static_cast<int>(a.arg)); break;
        }
    }

    tally.closedMidRun += begins.load() != ends.load();
    tally.closedWithBox += boxUp();
    {
        CHangGuard guard(kCloseMs, "the window did not close within 5 s: " + s.Describe());
        dlg->reject();
        dlg.reset();
    }
    if (bus.OpenHandleCount() != 0)
        problems.push_back(std::to_string(bus.OpenHandleCount()) + " handle(s) open after the close");
    if (bus.BlockedReads() != 0)
        problems.push_back(std::to_string(bus.BlockedReads()) + " read(s) blocked after the close");
    if (begins.load() != ends.load())
        problems.push_back("unfinished run: " + std::to_string(begins.load()) + " begun, " +
                           std::to_string(ends.load()) + " ended");
    tally.runs += begins.load();
    bus.UnplugAll();
    ResetUpgradeState();
    return problems;
}

}  // namespace

TEST(WindowSchedules, RandomLifecyclesSettleCloseAndLeaveNothingBehind)
{
    std::vector<uint32_t> seeds;
    if (const int one = EnvInt("Q7_SCHEDULE_SEED", -1); one >= 0) {
        seeds.push_back(static_cast<uint32_t>(one));
    } else {
        const int first = EnvInt("Q7_SCHEDULE_FIRST", 1);
        const int count = EnvInt("Q7_SCHEDULES", 20);
        for (int i = 0; i < count; ++i)
            seeds.push_back(static_cast<uint32_t>(first + i));
    }
    int failed = 0;
    Tally tally;
    for (uint32_t seed : seeds) {
        const Schedule s = MakeSchedule(seed);
        const auto problems = RunSchedule(s, tally);
        for (const std::string& p : problems)
            ADD_FAILURE() << p << "\n  replay: Q7_SCHEDULE_SEED=" << seed << "\n  " << s.Describe();
        failed += !problems.empty();
    }
    std::printf(
        "[ schedules] %zu run, %d failed; %d worker runs, %d boxes answered, closed %d times mid-run "
        "(%d with the box up)\n",
        seeds.size(), failed, tally.runs, tally.answered, tally.closedMidRun, tally.closedWithBox);
}
