// SPDX-License-Identifier: MIT
// Window benchmarks, offscreen:
//  1. start to first paint, and peak RSS, of the upgrade window against a bare
//     QDialog with a dozen controls, each started as a fresh child process;
//  2. arrival to worker start on the virtual bus.
// Prints figures and the goals (time <= 1.3x, RSS <= 1.2x, arrival < 50 ms).
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "common/Subprocess.h"
#include "device/Clock.h"
#include "device/hid/hidraw/HidrawPlatform.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "ui/RQ5170_UPGRADEDlg.h"
#include "ui/demo/DemoDongle.h"
#include "window/UpgradeState.h"

namespace {
// Reads CLOCK_MONOTONIC as whole nanoseconds. Parent and child both use this clock, so a time the
// child prints can be subtracted from a time the parent took. For example, tv_sec 2 and tv_nsec
// 500 give 2000000500.
uint64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Prints the time of the first paint of `window` and ends the event loop.
class CFirstPaint : public QObject {
public:
    // The filter only watches: it returns false so the paint still happens. m_done keeps later
    // paints from printing, so the parent reads exactly one paint time before the RSS line.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            std::printf("%llu\n", static_cast<unsigned long long>(MonotonicNs()));
            std::fflush(stdout);
            // Quitting through a zero-delay single shot lets the current paint event finish before
            // app.exec() returns.
            QTimer::singleShot(0, qApp, &QApplication::quit);
        }
        return false;
    }

private:
    bool m_done = false;
};

// The process's peak resident set, in KiB, as its last line: what its parent
// would read from wait4().
int PrintPeakRss(int rc)
{
    // Called after app.exec() returns, so the RSS line always comes after the paint time. On
    // Linux, ru_maxrss is given in kilobytes.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
    std::fflush(stdout);
    return rc;
}

// The reference window has eight labels stacked 30 pixels apart from y=10, plus a progress bar, a
// line edit, a button and a check box: twelve controls in all, in a dialog of fixed size.
int RunBare(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dlg;
    dlg.setFixedSize(777, 399);
    const char* texts[] = {"Gamepad Upgrade Tool", "No device",        "Dongle", "0%",
                           "Tool Version: ",       "Device Version: ", "V1.12",  ""};
    int y = 10;
    for (const char* t : texts) {
        auto* l = new QLabel(QString::fromUtf8(t), &dlg);
        l->setGeometry(20, y, 300, 24);
        y += 30;
    }
    (new QProgressBar(&dlg))->setGeometry(60, 250, 590, 40);
    (new QLineEdit(&dlg))->setGeometry(60, 210, 590, 24);
    (new QPushButton(QStringLiteral("Select"), &dlg))->setGeometry(670, 205, 54, 30);
    (new QCheckBox(QStringLiteral("Read Version"), &dlg))->setGeometry(60, 320, 100, 20);
    CFirstPaint probe;
    dlg.installEventFilter(&probe);
    dlg.show();
    return PrintPeakRss(app.exec());
}

// Uses the same probe and the same output as RunBare, so the two children differ only in the
// window they build. This one runs over the hidraw platform and a precise clock.
int RunTool(int argc, char** argv)
{
    QApplication app(argc, argv);
    CHidrawPlatform platform;
    CPreciseClock clock;
    CRQ5170_UPGRADEDlg dlg(platform, clock);
    CFirstPaint probe;
    dlg.installEventFilter(&probe);
    dlg.show();
    return PrintPeakRss(app.exec());
}

// The result of one child: the time from launch to first paint in milliseconds, and the child's
// peak resident set in KiB.
struct ChildResult {
    double ms;
    long rssKb;
};

// Starts this program again in `mode`; the child prints its first-paint time,
// then its peak RSS as it ends.
bool RunChild(const char* self, const char* mode, ChildResult& out)
{
    // Taken before the launch, so the figure includes process start, Qt setup and window
    // construction, not just the paint.
    const uint64_t start = MonotonicNs();
    const SubprocessResult child = RunProgram(self, {mode});
    if (child.exitCode != 0)
        return false;
    // The child's output must hold two whitespace-separated numbers: the paint time, then the peak
    // RSS. A paint time earlier than start is refused, so the unsigned subtraction below cannot
    // wrap.
    std::istringstream lines(child.out);
    unsigned long long painted = 0;
    long rssKb = 0;
    if (!(lines >> painted >> rssKb) || painted < start)
        return false;
    // For example, start at 1000000000 ns and a paint at 1085000000 ns give 85.0 ms.
    out.ms = static_cast<double>(painted - start) / 1e6;
    out.rssKb = rssKb;
    return true;
}

// v is taken by value, so sorting leaves the caller's vector alone. For an even size this picks
// the upper middle: with 4 values it takes index 2. The vector must not be empty.
template <typename T>
T Median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int StartupBench(const char* self, int runs)
{
    std::vector<double> bareMs, toolMs;
    std::vector<long> bareKb, toolKb;
    // Each run launches a bare child and then a tool child, so drift over the runs touches both
    // alike. One failed child ends the whole benchmark.
    for (int i = 0; i < runs; ++i) {
        ChildResult bare{}, tool{};
        if (!RunChild(self, "--bare-dialog", bare) || !RunChild(self, "--tool-dialog", tool)) {
            std::fprintf(stderr, "a child process failed\n");
            return 1;
        }
        bareMs.push_back(bare.ms);
        toolMs.push_back(tool.ms);
        bareKb.push_back(bare.rssKb);
        toolKb.push_back(tool.rssKb);
    }
    // Each column's median is taken on its own, so a reported time and RSS may come from different
    // runs.
    const double bt = Median(bareMs), tt = Median(toolMs);
    const long br = Median(bareKb), tr = Median(toolKb);
    std::printf("start to first paint (median of %d fresh processes, offscreen)\n", runs);
    std::printf("  bare QDialog, 12 controls : %8.1f ms   peak RSS %7ld KiB\n", bt, br);
    std::printf("  upgrade window            : %8.1f ms   peak RSS %7ld KiB\n", tt, tr);
    // Both ratios are tool over bare: 130 ms against 100 ms prints 1.30x.
    std::printf("  ratio                     : %8.2fx (goal <= 1.30)   %6.2fx (goal <= 1.20)\n", tt / bt,
                static_cast<double>(tr) / static_cast<double>(br));
    return 0;
}

// Runs in one process over a virtual bus and a virtual clock. It times each plug-in, from the
// moment the dongle is plugged to the worker's Started event.
int ArrivalBench(int argc, char** argv, int runs)
{
    QApplication app(argc, argv);
    ResetUpgradeState();
    CVirtualHidBus bus;
    CVirtualClock clock;
    CRQ5170_UPGRADEDlg dlg(bus, clock);
    // These are shared between the worker observer and the polling loop. Atomics let the observer
    // set them from whichever thread reports worker events.
    std::atomic<uint64_t> startedNs{0};
    std::atomic<int> ended{0};
    dlg.SetWorkerObserver([&](CRQ5170_UPGRADEDlg::WorkerEvent e) {
        if (e == CRQ5170_UPGRADEDlg::WorkerEvent::Started)
            startedNs = MonotonicNs();
        else if (e == CRQ5170_UPGRADEDlg::WorkerEvent::RunEnd)
            ++ended;
    });
    dlg.show();
    // Pumps events in 1 ms slices until pred holds or 20 s pass. It returns pred's final value, so
    // a timeout returns false.
    auto spin = [&](auto pred) {
        QElapsedTimer t;
        t.start();
        while (!pred() && t.elapsed() < 20000)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        return pred();
    };
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        // Clearing startedNs and recording the RunEnd count make each run wait for its own Started
        // and RunEnd, not an earlier run's.
        startedNs = 0;
        const int endedBefore = ended.load();
        const uint64_t plugged = MonotonicNs();
        auto dongle = PlugDemoDongle(bus, DongleVariant::Dongle05C1);
        // Waiting for RunEnd as well as Started keeps the next plug-in from landing while this run
        // is still going.
        if (!spin([&] { return startedNs.load() != 0; }) || !spin([&] { return ended.load() > endedBefore; })) {
            std::fprintf(stderr, "run %d: no worker\n", i);
            return 1;
        }
        ms.push_back(static_cast<double>(startedNs.load() - plugged) / 1e6);
        bus.UnplugAll();
        // After the unplug, waits for g_bWorkerStarted to clear before the next plug-in. Its
        // result is not checked.
        spin([] { return !g_bWorkerStarted.load(); });
    }
    // After sorting, the median sits at index runs/2 and p90 at index runs*9/10. With 50 runs
    // those are indices 25 and 45.
    std::sort(ms.begin(), ms.end());
    std::printf("arrival to worker start on the virtual bus (%d plug-ins)\n", runs);
    std::printf("  median %.3f ms   p90 %.3f ms   max %.3f ms   (goal < 50 ms)\n", ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], ms.back());
    dlg.Shutdown();
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    // The offscreen platform is used unless the caller chose one. Each child runs main too, so it
    // applies the same default.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The child modes are checked first, so children return before the temporary state directory
    // and the benchmarks.
    if (argc > 1 && std::strcmp(argv[1], "--bare-dialog") == 0)
        return RunBare(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--tool-dialog") == 0)
        return RunTool(argc, argv);
    // The window records each plug-in's run: into a history of its own, not the user's.
    const std::string state = MakeTempDir("q7-bench-ui-state");
    // If the temporary directory cannot be made, XDG_STATE_HOME stays as it was.
    if (!state.empty())
        setenv("XDG_STATE_HOME", state.c_str(), 1);
    // argv[1] is the run count. A non-number gives 0 from atoi and is clamped to 1; with no
    // argument the count is 15.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const char* self = "/proc/self/exe";
    char path[4096];
    // Resolves /proc/self/exe to an absolute path for the children. readlink writes no terminator,
    // so one byte is kept free for it. If readlink fails, the link itself is passed.
    const ssize_t len = readlink(self, path, sizeof path - 1);
    if (len > 0) {
        path[len] = '\0';
        self = path;
    }
    if (const int rc = StartupBench(self, runs))
        return rc;
    // When a count was given, argc becomes 1, so QApplication never sees the count. The arrival
    // benchmark always makes 50 plug-ins.
    return ArrivalBench(argc > 1 ? 1 : argc, argv, 50);
}
