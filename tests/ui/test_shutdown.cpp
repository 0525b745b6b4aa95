// SPDX-License-Identifier: MIT
// Closing the window while a worker runs: the close returns, the worker is
// joined before the dialog and its downloader go, and nothing is touched after.
// Built twice: plain, and with AddressSanitizer and UBSan.
#include <chrono>
#include <cstdio>

#include <QMessageBox>

#include "WindowFixture.h"

using WorkerEvent = CRQ5170_UPGRADEDlg::WorkerEvent;

namespace {
// Closes the window as the user does and destroys it; prints how long it took.
void CloseAndDestroy(std::unique_ptr<CRQ5170_UPGRADEDlg>& dlg, const char* what)
{
    const auto start = std::chrono::steady_clock::now();
    dlg->reject();
    dlg.reset();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ close    ] %s: %lld ms\n", what, static_cast<long long>(ms));
}
}  // namespace

class ShutdownTest : public WindowTest {};

TEST_F(ShutdownTest, ClosingMidStreamOnTheRealClock)
{
    Open(&realClock);
    auto dongle = Plug();
    ASSERT_TRUE(WaitFor([] { return g_nPercent.load() >= 5; }, 30000)) << "the stream never got going";
    ASSERT_GT(dongle->Model().DataReportCount(), 0u);

    CloseAndDestroy(dlg, "mid-stream");
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 0u);
    EXPECT_LT(dongle->Model().DataReportCount(), 803u) << "the stream went on after the close";
    EXPECT_EQ(bus.OpenHandleCount(), 0u) << "the downloader closed the device";
    EXPECT_EQ(g_hStatusText.load(), nullptr) << "no label handle outlives the window";
    EXPECT_EQ(g_hDeviceVersion.load(), nullptr);
}

TEST_F(ShutdownTest, ClosingWithTheMessageBoxUp)
{
    Open();
    dlg->OnDeviceChange(DBT_DEVICEARRIVAL, DonglePath().c_str());
    ASSERT_TRUE(WaitFor([&] { return dlg->WorkerMessageBox() && dlg->WorkerMessageBox()->isVisible(); }));
    QPointer<QMessageBox> box = dlg->WorkerMessageBox();

    CloseAndDestroy(dlg, "message box up");
    EXPECT_TRUE(box.isNull()) << "the worker's message box outlived the window";
    EXPECT_EQ(Events(WorkerEvent::RunEnd), 1);
}

TEST_F(ShutdownTest, ClosingWhileAReadIsBlocked)
{
    Open();
    DongleFaultPlan faults;
    faults.replies[DongleCommand::BeginDownload].silent = true;  // the OK reply never comes
    auto dongle = Plug(DongleVariant::Dongle05C1, faults);
    ASSERT_TRUE(WaitFor([&] { return bus.BlockedReads() == 1; })) << "the worker never blocked in a read";

    CloseAndDestroy(dlg, "blocked read");
    EXPECT_EQ(bus.BlockedReads(), 0u);
    EXPECT_EQ(Events(WorkerEvent::RunEnd), 1);
    EXPECT_FALSE(dongle->Model().StreamStarted());
}

TEST_F(ShutdownTest, ClosingWhileTheWorkerWaitsOnTheWindow)
{
    Open();
    Plug();
    // The worker asks the window for the check box; the window closes without
    // ever handling that request. A blocking call would deadlock the join.
    const std::string path = bus.PathsOf(1).at(0);
    ASSERT_TRUE(WaitFor([&] { return dlg->WorkersStarted() == 1; }));
    CloseAndDestroy(dlg, "pending window call");
    EXPECT_LE(Events(WorkerEvent::RunEnd), 1);
}

TEST_F(ShutdownTest, ClosingWithASecondWorkerWaitingForTheFirst)
{
    held.HoldAt(60, 1);
    Open(&held);
    auto first = Plug();
    ASSERT_TRUE(held.WaitUntilHeld(20000));
    bus.UnplugAll();
    auto second = Plug();
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::Started) == 2; }));

    CloseAndDestroy(dlg, "two workers");
    EXPECT_EQ(Events(WorkerEvent::RunBegin), 1) << "the waiting worker must not start a run after the close";
    EXPECT_EQ(second->Model().Timeline().size(), 0u) << "nothing was sent to the second dongle";
    EXPECT_EQ(bus.OpenHandleCount(), 0u);
}
