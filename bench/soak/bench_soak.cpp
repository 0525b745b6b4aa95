// SPDX-License-Identifier: MIT
// Soak: open fds, threads and resident memory of this process before, during
// and after (a) real-clock upgrades through CDownloader on the virtual bus and
// (b) window upgrades on the virtual clock (one window, plug / PASS / unplug
// each time). Flat figures are the goal; it prints, it does not judge.
// Usage: bench_soak [real-clock upgrades, default 200] [window upgrades, default 1000]
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>

#include "protocol/Downloader.h"
#include "sim/VirtualDongle.h"
#include "ui/RQ5170_UPGRADEDlg.h"
#include "ui/demo/DemoDongle.h"
#include "window/UpgradeState.h"

namespace {

int OpenFds()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        --n;  // the directory's own fd
    }
    return n;
}

// A "Name:   value" line of /proc/self/status, as a number.
long StatusField(const char* name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    return -1;
}

void Print(const char* phase, int done)
{
    std::printf("%-22s %5d runs  fds %3d  threads %3ld  rss %7ld kB\n", phase, done, OpenFds(), StatusField("Threads"),
                StatusField("VmRSS"));
    std::fflush(stdout);
}

bool Pump(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (timer.elapsed() > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int RealClockUpgrades(int runs)
{
    int passed = 0;
    Print("real clock: before", 0);
    for (int i = 0; i < runs; ++i) {
        CVirtualHidBus bus;
        CPreciseClock clock;
        CQuietObserver quiet;
        auto dongle = PlugDongle(bus, DongleVariant::Dongle05C1);
        CDownloader downloader(bus, clock, quiet);
        uint8_t version[4] = {};
        passed +=
            downloader.OpenDevice() && downloader.Download(false, version) && dongle->Model().FileIsOkCount() == 1;
        if ((i + 1) % std::max(1, runs / 5) == 0 && i + 1 < runs)
            Print("real clock: during", i + 1);
    }
    Print("real clock: after", runs);
    return passed;
}

int WindowUpgrades(int runs)
{
    ResetUpgradeState();
    CVirtualHidBus bus;
    CVirtualClock clock;
    std::atomic<int> ends{0};
    int passed = 0;
    Print("window: before open", 0);
    {
        CRQ5170_UPGRADEDlg dlg(bus, clock);
        dlg.SetWorkerObserver(
            [&](CRQ5170_UPGRADEDlg::WorkerEvent e) { ends += e == CRQ5170_UPGRADEDlg::WorkerEvent::RunEnd; });
        dlg.show();
        auto* status = static_cast<QLabel*>(dlg.GetDlgItem(IDC_STATUS));
        Pump([] { return false; }, 200);
        Print("window: open", 0);
        for (int i = 0; i < runs; ++i) {
            auto dongle = PlugDemoDongle(bus, DongleVariant::Dongle05C1, {}, [&clock] { return clock.NowMs(); });
            if (!Pump([&] { return ends.load() == i + 1; }, 20000)) {
                std::printf("run %d never ended; stopping\n", i + 1);
                break;
            }
            passed += status->text() == QLatin1String("PASS") && dongle->Model().FileIsOkCount() == 1;
            bus.UnplugAll();
            Pump([&] { return status->text() == QLatin1String("Disconnected"); }, 20000);
            // The test clock logs every wait (~830 a run); that log is not the window's memory.
            clock.ClearWaits();
            if (i == 0 || ((i + 1) % std::max(1, runs / 5) == 0 && i + 1 < runs))
                Print("window: during", i + 1);
        }
        Print("window: after runs", runs);
        dlg.reject();
    }
    Print("window: after close", runs);
    return passed;
}

}  // namespace

int main(int argc, char** argv)
{
    const int realRuns = argc > 1 ? std::max(0, std::atoi(argv[1])) : 200;
    const int windowRuns = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1000;
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The window records each run: into a history of its own, not the user's.
    char state[] = "/tmp/q7-soak-state-XXXXXX";
    if (mkdtemp(state))
        setenv("XDG_STATE_HOME", state, 1);
    QApplication app(argc, argv);

    Print("start", 0);
    const int realPassed = RealClockUpgrades(realRuns);
    std::printf("real clock: %d of %d passed\n", realPassed, realRuns);
    const int windowPassed = WindowUpgrades(windowRuns);
    std::printf("window: %d of %d passed\n", windowPassed, windowRuns);
    Print("end", realRuns + windowRuns);
    std::printf("history of this soak: %s\n", state);
    return 0;
}
