// SPDX-License-Identifier: MIT
// The Qt view of the upgrade window on the virtual bus, as drawn: start state,
// fonts and places, colours and progress, the worker's outcomes, About box and
// file chooser. The decisions behind them are the model's (tests/window).
#include <system_error>
#include <thread>

#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "WindowFixture.h"
#include "history/History.h"
#include "res/DialogTemplates.h"
#include "ui/AboutDlg.h"
#include "ui/Controls.h"

using WorkerEvent = CRQ5170_UPGRADEDlg::WorkerEvent;

namespace {
// The window's status colours come from ColorOf of the status colour codes, and the same lookup
// serves here, so every colour check below compares against that palette rather than against
// literal RGB values.
const QColor GREEN = ColorOf(COLOR_STATUS_OK);
const QColor RED = ColorOf(COLOR_STATUS_FAIL);
const QColor ORANGE = ColorOf(COLOR_STATUS_BUSY);
const QColor DARK_GREEN = ColorOf(COLOR_STATUS_OTHER);

// Of the status colours, the one most pixels of `image` have; an invalid colour when none shows.
QColor StatusColorIn(const QImage& image)
{
    // best stays a default, invalid QColor unless some colour has at least one pixel, because a
    // count must beat zero to be taken. The comparison is strict, so on a tie the earlier colour
    // in the list wins: with GREEN 0, RED 40 and ORANGE 40 pixels the result is RED.
    QColor best;
    int bestCount = 0;
    for (const QColor& c : {GREEN, RED, ORANGE, DARK_GREEN}) {
        const int n = CountPixels(image, c);
        if (n > bestCount) {
            best = c;
            bestCount = n;
        }
    }
    return best;
}

// The colour a label is drawn in when it paints now.
QColor DrawnStatusColor(QWidget* label)
{
    // grab() renders the widget into a fresh pixmap at the time of the call, so this shows what
    // the next paint would produce, not what the screen holds now.
    return StatusColorIn(label->grab().toImage());
}

// The colour a label has on screen (its window's backing store). grab() paints
// the widget anew, so it cannot see a label that was not repainted.
QColor ShownStatusColor(QWidget* label)
{
    // grabWindow takes a rectangle relative to the window given by winId, so the label's top-left
    // corner is first mapped from its own coordinates into the window's.
    QWidget* window = label->window();
    const QPoint at = label->mapTo(window, QPoint(0, 0));
    return StatusColorIn(
        window->screen()->grabWindow(window->winId(), at.x(), at.y(), label->width(), label->height()).toImage());
}

std::string Name(const QColor& c)
{
    // Colours are compared by name so a failing expectation prints readable hex strings; an
    // invalid colour prints "none", so a label with no status colour at all shows up as such.
    return c.isValid() ? c.name().toStdString() : "none";
}
}  // namespace

// ---- Start state --------------------------------------------------------------------

TEST_F(WindowTest, StartStateShowsTheTemplateAndInitialTexts)
{
    Open();
    EXPECT_EQ(dlg->windowTitle(), "Firmware Upgrade Tool Q7 Dongle V2.09");
    EXPECT_EQ(Text(IDC_TITLE), "Gamepad Upgrade Tool");
    EXPECT_EQ(Text(IDC_STATUS), "No device");
    EXPECT_EQ(Text(IDC_TOOL_VERSION), "V1.12");
    EXPECT_EQ(Text(IDC_DEVICE_VERSION), "");
    EXPECT_EQ(Text(IDC_TOOL_VERSION_LABEL), "Tool Version: ") << "the label ends in one space";
    EXPECT_EQ(Text(IDC_DEVICE_VERSION_LABEL), "Device Version: ") << "the label ends in one space";
    EXPECT_EQ(Text(IDC_READ_VERSION), "Read Version");
    EXPECT_FALSE(ReadVersionBox()->isChecked());

    EXPECT_EQ(dlg->m_pProgress->minimum(), 0);
    EXPECT_EQ(dlg->m_pProgress->maximum(), 100);
    EXPECT_EQ(dlg->m_pProgress->value(), 0);

    EXPECT_TRUE(Visible(IDC_TITLE));
    EXPECT_TRUE(Visible(IDC_STATUS));
    EXPECT_TRUE(Visible(IDC_PROGRESS));
    EXPECT_TRUE(Visible(IDC_READ_VERSION));
    for (int hidden : {IDC_PERCENT, IDC_PATH, IDC_SELECT, IDC_DONGLE})
        EXPECT_FALSE(Visible(hidden)) << "control " << hidden << " must not be visible";

    // Open must have published these atomic label handles; SetLabelText is later called with
    // g_hStatusText directly.
    EXPECT_EQ(g_hTitleText.load() != nullptr, true);
    EXPECT_EQ(g_hStatusText.load() != nullptr, true);
    EXPECT_EQ(g_hDeviceVersion.load() != nullptr, true);
}

TEST_F(WindowTest, FontsOfTitleStatusAndPercentage)
{
    Open();
    // The title is checked in points, while the status and percentage labels are checked by their
    // measured cell height.
    EXPECT_DOUBLE_EQ(Label(IDC_TITLE)->font().pointSizeF(), 15.0);
    for (int id : {IDC_STATUS, IDC_PERCENT}) {
        const QFont f = Label(id)->font();
        // The cell, ascent + descent, is 20 pixels: not the em that a pixel size sets.
        const QFontMetrics metrics(f);
        // The message prints ascent, descent and pixel size, since a different face can give the
        // same pixel size a different cell height.
        EXPECT_EQ(metrics.height(), 20) << "control " << id << ": ascent " << metrics.ascent() << ", descent "
                                        << metrics.descent() << " at pixel size " << f.pixelSize();
        // 900 is QFont::Black, the heaviest standard weight.
        EXPECT_EQ(f.weight(), 900) << "control " << id;
        EXPECT_TRUE(f.fixedPitch()) << "control " << id;
        // Measured, not asked: fontconfig gives some monospace faces no spacing
        // value, and Qt then calls them proportional.
        const int narrow = metrics.horizontalAdvance(QStringLiteral("i"));
        const int wide = metrics.horizontalAdvance(QStringLiteral("W"));
        // Equal advances for "i" and "W" are what the test takes as proof of a fixed-pitch face.
        EXPECT_EQ(narrow, wide) << "control " << id << " got a proportional face ("
                                << QFontInfo(f).family().toStdString() << ")";
    }
}

TEST_F(WindowTest, ControlsArePlacedByDialogUnitsOfTheDialogFont)
{
    Open();
    // CDialogUnits is built from the dialog's own font; a zero base would collapse every mapped
    // rectangle, so the test stops before comparing geometry.
    const CDialogUnits units(dlg->font());
    ASSERT_GT(units.BaseX(), 0);
    ASSERT_GT(units.BaseY(), 0);
    // The dialog's size is the template's width and height mapped from the origin, so it scales
    // with the font exactly as the controls do.
    EXPECT_EQ(dlg->size(), units.Map(0, 0, MAIN_DIALOG.w, MAIN_DIALOG.h).size());
    for (const ControlTemplate& c : MAIN_DIALOG.controls)
        EXPECT_EQ(dlg->GetDlgItem(c.id)->geometry(), units.Map(c.x, c.y, c.w, c.h)) << "control " << c.id;
}

TEST(DialogUnits, MapsAQuarterOfTheAverageWidthAndAnEighthOfTheHeight)
{
    struct Case {
        int baseX, baseY;
        int x, y, w, h;
        QRect expected;
    };
    // The expected rectangles follow x * baseX / 4 and y * baseY / 8, rounded to the nearest
    // pixel. With base 6x13, x 143 gives 143 * 6 / 4 = 214.5 and becomes 215, and h 18 gives 18 *
    // 13 / 8 = 29.25 and becomes 29. With base 4x8 the mapping is the identity.
    const Case cases[] = {
        {4, 8, 143, 16, 156, 18, QRect(143, 16, 156, 18)},
        {8, 16, 10, 10, 20, 20, QRect(20, 20, 40, 40)},
        {6, 13, 143, 16, 156, 18, QRect(215, 26, 234, 29)},  // 214.5 rounds up, 29.25 down
        {7, 15, 444, 213, 1, 1, QRect(777, 399, 2, 2)},      // 1.75 and 1.875 round up
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDialogUnits(c.baseX, c.baseY).Map(c.x, c.y, c.w, c.h), c.expected)
            << "base " << c.baseX << "x" << c.baseY;
}

TEST_F(WindowTest, PaintHidesPathAndSelectAgainWhateverShowedThem)
{
    Open();
    // Both controls are shown behind the window's back; only the paint handler run by update() can
    // hide them again, which is what the wait checks.
    dlg->GetDlgItem(IDC_PATH)->show();
    dlg->GetDlgItem(IDC_SELECT)->show();
    dlg->update();
    EXPECT_TRUE(WaitFor([&] { return !Visible(IDC_PATH) && !Visible(IDC_SELECT); }))
        << "a repaint must hide the path field and the select button";
}

TEST(IconOrigin, CentresWithTruncationTowardZero)
{
    // The expected origins follow (outer - icon + 1) / 2 in C++ integer division: 36 gives 5 / 2 =
    // 2, 37 gives 6 / 2 = 3, 30 gives -1 / 2 = 0 and 20 gives -11 / 2 = -5.
    EXPECT_EQ(CRQ5170_UPGRADEDlg::IconOrigin({36, 36}, {32, 32}), QPoint(2, 2));
    EXPECT_EQ(CRQ5170_UPGRADEDlg::IconOrigin({30, 30}, {32, 32}), QPoint(0, 0)) << "-1 / 2 truncates to 0";
    EXPECT_EQ(CRQ5170_UPGRADEDlg::IconOrigin({37, 100}, {32, 32}), QPoint(3, 34));
    EXPECT_EQ(CRQ5170_UPGRADEDlg::IconOrigin({20, 20}, {32, 32}), QPoint(-5, -5));
}

TEST_F(WindowTest, StartColoursOnTheDrawnLabels)
{
    Open();
    // At start the status code selects the fallback colour, so "No device" must be drawn in the
    // same dark green as any unlisted code.
    EXPECT_EQ(Name(DrawnStatusColor(Label(IDC_STATUS))), Name(DARK_GREEN)) << "\"No device\" is drawn in 0,128,0";
    EXPECT_GT(CountPixels(Label(IDC_TITLE)->grab().toImage(), ColorOf(COLOR_TITLE)), 0)
        << "the title is drawn in 50,50,100";
}

// ---- Colour rule --------------------------------------------------------------------

TEST_F(WindowTest, ColourRuleFollowsTheStatusCodeOnEveryPaint)
{
    Open();
    struct Case {
        int32_t status;
        QColor expected;
    };
    // Codes 7 and -1 belong to no named status, so they must fall back to dark green just as
    // STATUS_NONE does.
    const Case cases[] = {{STATUS_NONE, DARK_GREEN}, {STATUS_OK, GREEN}, {STATUS_FAIL, RED},
                          {STATUS_BUSY, ORANGE},     {7, DARK_GREEN},    {-1, DARK_GREEN}};
    // The percentage label is shown so that its drawn colour can be checked against the same
    // status code as the status label's.
    dlg->GetDlgItem(IDC_PERCENT)->show();
    for (const Case& c : cases) {
        // Only the code changes here, with no new text, so the colour must come from g_nStatus as
        // read at paint time.
        g_nStatus = c.status;
        EXPECT_EQ(Name(*dlg->OnCtlColor(IDC_STATUS)), Name(c.expected)) << "status code " << c.status;
        EXPECT_EQ(Name(DrawnStatusColor(Label(IDC_STATUS))), Name(c.expected)) << "status code " << c.status;
        EXPECT_EQ(Name(DrawnStatusColor(Label(IDC_PERCENT))), Name(c.expected)) << "status code " << c.status;
        EXPECT_EQ(Name(*dlg->OnCtlColor(IDC_TITLE)), Name(ColorOf(COLOR_TITLE))) << "status code " << c.status;
        // The dongle label's colour is the same for every status code.
        EXPECT_EQ(Name(*dlg->OnCtlColor(IDC_DONGLE)), "#150af5") << "status code " << c.status;
        // An empty optional means OnCtlColor leaves that control's colours alone.
        EXPECT_FALSE(dlg->OnCtlColor(IDC_DEVICE_VERSION).has_value()) << "other controls keep their colour";
    }
}

TEST_F(WindowTest, PercentageIsShownInTheStatusColourAfterEveryStatusChange)
{
    Open();
    // The timer tick copies "100%" into the label before it is shown, so the first wait sees a
    // real percentage in the starting dark green on the screen.
    g_strPercent.Set("100%");
    dlg->OnTimer(TIMER_PROGRESS);
    dlg->GetDlgItem(IDC_PERCENT)->show();
    ASSERT_TRUE(WaitFor([&] { return ShownStatusColor(Label(IDC_PERCENT)) == DARK_GREEN; }))
        << "the percentage never reached the screen";
    struct Change {
        int32_t status;
        const char* text;
        QColor expected;
    };
    // The percentage text stays "100%" throughout: only the code changes.
    const Change changes[] = {
        {STATUS_OK, "Connected", GREEN},      {STATUS_FAIL, "FAIL", RED},           {STATUS_FAIL, "Disconnected", RED},
        {STATUS_BUSY, "Plug again", ORANGE},  {STATUS_BUSY, "Downloading", ORANGE}, {STATUS_OK, "PASS", GREEN},
        {STATUS_BUSY, "Downloading", ORANGE},
    };
    for (const Change& c : changes) {
        // The code is set before the text, so the repaint that SetLabelText triggers already sees
        // the new code.
        g_nStatus = c.status;
        SetLabelText(g_hStatusText, c.text);
        // A render elsewhere (a screenshot) is no repaint of the screen.
        EXPECT_EQ(Name(DrawnStatusColor(Label(IDC_PERCENT))), Name(c.expected)) << c.text;
        // Up to 10 seconds are allowed because the window's backing store is updated only by the
        // event loop.
        ASSERT_TRUE(WaitFor(
            [&] {
                return ShownStatusColor(Label(IDC_STATUS)) == c.expected &&
                       ShownStatusColor(Label(IDC_PERCENT)) == c.expected;
            },
            10000))
            << c.text << ": status shown in " << Name(ShownStatusColor(Label(IDC_STATUS))) << ", percentage in "
            << Name(ShownStatusColor(Label(IDC_PERCENT))) << ", expected " << Name(c.expected);
        EXPECT_EQ(Text(IDC_PERCENT), "100%");
    }
}

// ---- Timer --------------------------------------------------------------------------

TEST_F(WindowTest, TimerCopiesPercentOnlyForItsOwnId)
{
    Open();
    g_nPercent = 42;
    g_strPercent.Set("42%");
    // Timer id 2 is not TIMER_PROGRESS, so neither the bar nor the label may take the new 42.
    dlg->OnTimer(2);
    EXPECT_NE(dlg->m_pProgress->value(), 42) << "a foreign timer id moves nothing";
    EXPECT_NE(Text(IDC_PERCENT), "42%");
    dlg->OnTimer(TIMER_PROGRESS);
    EXPECT_EQ(dlg->m_pProgress->value(), 42);
    EXPECT_EQ(Text(IDC_PERCENT), "42%") << "copied even while the label is hidden";
    // Exactly one percentage line is logged, the one from the TIMER_PROGRESS tick; the foreign
    // tick logged nothing.
    EXPECT_EQ(CUiLog::With("percent: "), std::vector<std::string>{"42%"});
    // No OnTimer call follows, so only the window's own running timer can copy 43 into the bar and
    // the label.
    g_nPercent = 43;
    g_strPercent.Set("43%");
    EXPECT_TRUE(WaitFor([&] { return dlg->m_pProgress->value() == 43 && Text(IDC_PERCENT) == "43%"; }))
        << "the 100 ms timer does not run";
}

// ---- Plug-in to PASS, removal, re-arrival -------------------------------------------

TEST_F(WindowTest, PlugInRunsTheUpgradeToPass)
{
    Open();
    auto dongle = Plug();
    ASSERT_TRUE(WaitStatus("PASS")) << "status stays " << Text(IDC_STATUS).toStdString();
    EXPECT_EQ(g_nStatus.load(), STATUS_OK);
    EXPECT_EQ(Text(IDC_DEVICE_VERSION), "0001.0209");
    // The percentage label was hidden at start, so its being visible shows the worker ran in
    // upgrade mode.
    EXPECT_TRUE(Visible(IDC_PERCENT)) << "shown by the worker in upgrade mode";
    EXPECT_TRUE(WaitFor([&] { return dlg->m_pProgress->value() == 100 && Text(IDC_PERCENT) == "100%"; }))
        << "bar " << dlg->m_pProgress->value() << ", label " << Text(IDC_PERCENT).toStdString();
    EXPECT_EQ(Name(DrawnStatusColor(Label(IDC_STATUS))), Name(GREEN));
    EXPECT_EQ(Name(DrawnStatusColor(Label(IDC_PERCENT))), Name(GREEN));

    EXPECT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
    // No handle may stay open on the virtual bus once the upgrade run has ended.
    EXPECT_EQ(bus.OpenHandleCount(), 0u) << "the device is closed after an upgrade";
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);
    EXPECT_EQ(dlg->WorkersStarted(), 1);
    EXPECT_TRUE(g_bWorkerStarted.load()) << "only a removal clears the flag";

    // A successful upgrade logs exactly these three status texts, in this order.
    EXPECT_EQ(CUiLog::With("status: "), (std::vector<std::string>{"Connected", "Checking", "PASS"}));
    // The version is logged twice, and both times it reads the same as the image.
    EXPECT_EQ(CUiLog::With("version: "), (std::vector<std::string>{"0001.0209", "0001.0209"}));
    const auto percents = CUiLog::With("percent: ");
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), "100%");
}

TEST_F(WindowTest, EveryRunIsRecordedInTheHistorySharedWithTheCommandLine)
{
    // The count before the runs starts at zero when the query fails, so the test checks only the
    // two records these runs add.
    CHistory history(DefaultHistoryPath());
    std::string error;
    const size_t before = history.Query(std::nullopt, error).value_or(std::vector<RunRecord>{}).size();
    Open();
    Plug();
    ASSERT_TRUE(WaitStatus("PASS"));
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
    bus.UnplugAll();
    // Ticking the box before the second arrival makes that run a version-only read.
    ReadVersionBox()->setChecked(true);
    // The version bytes are shown as bytes 3 and 2, a dot, then bytes 1 and 0 in hex, so {0x34,
    // 0x12, 0xCD, 0xAB} reads "abcd.1234", as the last expectation requires.
    Plug(DongleVariant::Dongle05C1, {}, {0x34, 0x12, 0xCD, 0xAB});
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 2; }));
    // History writes can land after RunEnd, so the test waits up to 20 seconds for them before
    // querying.
    ASSERT_TRUE(dlg->Model().DrainHistory(std::chrono::seconds(20)));

    const auto runs = history.Query(std::nullopt, error);
    ASSERT_TRUE(runs) << error;
    ASSERT_EQ(runs->size(), before + 2);
    // The records are expected in run order: the upgrade comes first after the earlier ones, then
    // the read.
    const RunRecord& upgrade = (*runs)[before];
    EXPECT_EQ(upgrade.frontEnd, "window");
    EXPECT_EQ(upgrade.result, "PASS");
    EXPECT_EQ(upgrade.variant, "1D79:05C1");
    EXPECT_EQ(upgrade.versionBefore, "0001.0209");
    EXPECT_EQ(upgrade.versionAfter, "0001.0209");
    EXPECT_EQ(upgrade.imageSha256, BuiltInFirmware().sha256);
    EXPECT_TRUE(upgrade.node.starts_with("virtual")) << "the bus's node name, not " << upgrade.node;
    EXPECT_EQ(upgrade.kind, RunKind::Upgrade);
    EXPECT_EQ(upgrade.cause, "");
    EXPECT_EQ(upgrade.exitCode, std::nullopt) << "a window has no exit code per run";
    const RunRecord& read = (*runs)[before + 1];
    EXPECT_EQ(read.kind, RunKind::ReadVersion);
    EXPECT_EQ(read.result, "PASS");
    EXPECT_EQ(read.versionBefore, "abcd.1234") << "a version-only run records what it read";
}

TEST_F(WindowTest, RemovalAfterPassThenANewArrivalStartsANewWorker)
{
    Open();
    Plug();
    ASSERT_TRUE(WaitStatus("PASS"));
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1 && dlg->m_pProgress->value() == 100; }));

    bus.UnplugAll();
    ASSERT_TRUE(WaitStatus("Disconnected"));
    EXPECT_EQ(g_nStatus.load(), STATUS_FAIL);
    EXPECT_FALSE(Visible(IDC_PERCENT));
    EXPECT_FALSE(g_bWorkerStarted.load());
    // The next tick after the removal copies "0%" into the label, but the bar keeps its last
    // position of 100.
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_PERCENT) == "0%"; })) << "the next tick copies 0%";
    EXPECT_EQ(dlg->m_pProgress->value(), 100) << "the bar keeps its last position";
    EXPECT_EQ(Name(DrawnStatusColor(Label(IDC_STATUS))), Name(RED));

    auto second = Plug();
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 2; }));
    EXPECT_EQ(dlg->WorkersStarted(), 2);
    EXPECT_EQ(Text(IDC_STATUS), "PASS");
    EXPECT_EQ(second->Model().FileIsOkCount(), 1u);
}

TEST_F(WindowTest, TwoArrivalsStartOneWorker)
{
    Open();
    auto dongle = Plug();
    // A second arrival of the dongle before the first one is handled.
    dlg->OnDeviceChange(DBT_DEVICEARRIVAL, bus.PathsOf(1).at(0).c_str());
    ASSERT_TRUE(WaitStatus("PASS"));
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
    EXPECT_EQ(dlg->WorkersStarted(), 1);
    EXPECT_EQ(Events(WorkerEvent::Started), 1);
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);
    const auto statuses = CUiLog::With("status: ");
    // Each arrival still sets "Connected", so the text appears twice although only one worker
    // runs.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Connected"), 2) << "both arrivals set the text";
}

TEST_F(WindowTest, AWorkerThatCannotBeCreatedIsDroppedWithoutAWord)
{
    Open();
    CUiLog::Clear();
    int attempts = 0;
    // The starter throws the error that std::thread throws when no thread can be created;
    // OnDeviceChange must absorb it.
    dlg->SetThreadStarter([&](std::function<void()>) -> std::thread {
        ++attempts;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    EXPECT_NO_THROW(dlg->OnDeviceChange(DBT_DEVICEARRIVAL, DonglePath().c_str()));
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(g_bWorkerStarted.load()) << "the arrival stays handled: only a removal clears the flag";
    EXPECT_EQ(dlg->WorkersStarted(), 0);
    EXPECT_EQ(dlg->WorkerMessageBox(), nullptr);
    // The log was cleared first, so the arrival text is the only line: the failed start adds no
    // status text and no box.
    EXPECT_EQ(CUiLog::Lines(), std::vector<std::string>{"status: Connected"}) << "nothing is reported";

    // A second arrival while the flag is set does not call the starter again.
    dlg->OnDeviceChange(DBT_DEVICEARRIVAL, DonglePath().c_str());
    EXPECT_EQ(attempts, 1) << "no new attempt while the flag is set";

    // After a removal the next arrival starts a worker as usual.
    dlg->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, DonglePath().c_str());
    // An empty starter leaves the window to create its workers as usual, as the PASS that follows
    // shows.
    dlg->SetThreadStarter({});
    auto dongle = Plug();
    ASSERT_TRUE(WaitStatus("PASS"));
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
    EXPECT_EQ(dlg->WorkersStarted(), 1);
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);
}

TEST_F(WindowTest, RemovalAndReArrivalDuringARunDoNotOverlapTheRuns)
{
    held.HoldAt(60, 1);  // after the first 4 KiB step of the stream
    Open(&held);
    auto first = Plug();
    // The first run is held in the middle of its stream, so the removal and re-arrival below
    // happen while it is still running.
    ASSERT_TRUE(held.WaitUntilHeld(20000)) << "the first run never reached the stream";

    bus.UnplugAll();
    ASSERT_TRUE(WaitStatus("Disconnected"));
    auto second = Plug();
    ASSERT_TRUE(WaitStatus("Connected"));
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::Started) == 2; })) << "the re-arrival starts a worker";
    // The second worker has started but has not begun its run; it waits for the first run to end.
    EXPECT_EQ(Events(WorkerEvent::RunBegin), 1) << "the second run waits for the first";

    held.Release();
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 2; }));
    // The order shows the second worker starting while the first run is held, and its run
    // beginning only after the first run's RunEnd.
    const std::vector<WorkerEvent> expected = {WorkerEvent::Started, WorkerEvent::RunBegin, WorkerEvent::Started,
                                               WorkerEvent::RunEnd,  WorkerEvent::RunBegin, WorkerEvent::RunEnd};
    EXPECT_EQ(EventLog(), expected);
    // The first run ends in FAIL because its dongle was removed, and that text comes after the
    // re-arrival's "Connected".
    EXPECT_EQ(CUiLog::With("status: "),
              (std::vector<std::string>{"Connected", "Disconnected", "Connected", "FAIL", "Checking", "PASS"}))
        << "the first run's FAIL follows the re-arrival's text";
    // The removed dongle never got FileIsOk; the second got every data report of the image.
    EXPECT_EQ(first->Model().FileIsOkCount(), 0u);
    EXPECT_EQ(second->Model().FileIsOkCount(), 1u);
    EXPECT_EQ(second->Model().DataReportCount(), 803u) << "the second dongle got the whole image";
}

// ---- Read-version mode ----------------------------------------------------------------

struct ReadVersionCase {
    const char* name;
    std::array<uint8_t, 4> version;
    bool broken;
    // The device version text the window must show when the read ends.
    const char* expectText;
};

class ReadVersionTable : public WindowTest, public ::testing::WithParamInterface<ReadVersionCase> {};

TEST_P(ReadVersionTable, ShowsTheVersionAndLeavesTheDeviceOpen)
{
    const ReadVersionCase& c = GetParam();
    Open();
    ReadVersionBox()->setChecked(true);
    DongleFaultPlan faults;
    if (c.broken) {
        // Every read of the query brings a report that is not the version reply.
        faults.replies[DongleCommand::GetVersion].junkBefore = 3;
        faults.replies[DongleCommand::GetVersion].wrong = true;
    }
    // The Dongle05C1 variant is plugged with the case's version bytes, which go through the same
    // formatting as in the history test.
    auto dongle = Plug(DongleVariant::Dongle05C1, faults, c.version);
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
    EXPECT_EQ(Text(IDC_DEVICE_VERSION).toStdString(), c.expectText);
    // A version read leaves the arrival's status text and its OK code in place.
    EXPECT_EQ(Text(IDC_STATUS), "Connected") << "the status keeps its arrival text";
    EXPECT_EQ(g_nStatus.load(), STATUS_OK);
    EXPECT_FALSE(Visible(IDC_PERCENT)) << "the percentage shows only in upgrade mode";
    // Unlike an upgrade, a version read leaves its one handle open on the bus.
    EXPECT_EQ(bus.OpenHandleCount(), 1u) << "the device stays open after a version read";
    EXPECT_FALSE(dongle->Model().StreamStarted());
}

// Each case's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(
    Worker, ReadVersionTable,
    ::testing::Values(ReadVersionCase{"Healthy", {0x09, 0x02, 0x01, 0x00}, false, "0001.0209"},
                      ReadVersionCase{"OtherVersion", {0x34, 0x12, 0xcd, 0xab}, false, "abcd.1234"},
                      ReadVersionCase{"NoVersionReply", {0x09, 0x02, 0x01, 0x00}, true, "Read Fail"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The 2217 variant ---------------------------------------------------------------

TEST_F(WindowTest, GamepadVariantShowsDownloadingThenPlugAgain)
{
    Open();
    auto gamepad = Plug(DongleVariant::Gamepad2217);
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
    // The product id the worker records distinguishes the gamepad from the dongle.
    EXPECT_EQ(g_nProductId.load(), PID_2217);
    // The gamepad run stops with "Downloading" and the busy code; the device is closed with no
    // handles left.
    EXPECT_EQ(Text(IDC_STATUS), "Downloading") << "set by the download sequence, kept by the worker";
    EXPECT_EQ(g_nStatus.load(), STATUS_BUSY);
    EXPECT_TRUE(g_bBeginSent.load());
    EXPECT_EQ(Name(DrawnStatusColor(Label(IDC_STATUS))), Name(ORANGE));
    EXPECT_EQ(bus.OpenHandleCount(), 0u);

    bus.UnplugAll();
    ASSERT_TRUE(WaitStatus("Disconnected"));
    // Both writes of Begin Download fail this time (write 0 is Get Version).
    DongleFaultPlan refuse;
    // The fault plan counts writes from 0, and both numbers listed here are made to fail.
    refuse.failWrites = {1, 2};
    Plug(DongleVariant::Gamepad2217, refuse);
    // Because the previous run did send Begin Download, the arrival text is "Downloading" before
    // the run fails.
    EXPECT_TRUE(WaitStatus("Downloading")) << "the arrival after a sent Begin Download";
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 2; }));
    EXPECT_FALSE(g_bBeginSent.load());
    EXPECT_EQ(Text(IDC_STATUS), "FAIL") << "a gamepad that got no Begin Download is not downloading";
    EXPECT_EQ(Name(DrawnStatusColor(Label(IDC_STATUS))), Name(RED));

    bus.UnplugAll();
    ASSERT_TRUE(WaitStatus("Disconnected"));
    // The log is cleared so that the first status line after this arrival is the arrival's own
    // text.
    CUiLog::Clear();
    Plug(DongleVariant::Gamepad2217);
    ASSERT_TRUE(WaitFor([&] { return !CUiLog::With("status: ").empty(); }));
    // After a run whose Begin Download failed, the next arrival says "Plug again".
    EXPECT_EQ(CUiLog::With("status: ").front(), "Plug again") << "the arrival after a failed Begin Download";
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 3; }));
    EXPECT_TRUE(g_bBeginSent.load());
}

// ---- Message box -----------------------------------------------------------------------

TEST_F(WindowTest, NoDeviceShowsTheMessageBoxUntilItIsClosed)
{
    Open();
    // No dongle is on the bus, so the worker's open fails and its box comes up.
    dlg->OnDeviceChange(DBT_DEVICEARRIVAL, DonglePath().c_str());  // nothing on the bus to open
    ASSERT_TRUE(WaitFor([&] { return dlg->WorkerMessageBox() && dlg->WorkerMessageBox()->isVisible(); }));
    QMessageBox* box = dlg->WorkerMessageBox();
    EXPECT_EQ(box->text(), "Can't open device");
    EXPECT_EQ(box->windowTitle(), "Please check device");
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    EXPECT_TRUE(Visible(IDC_PERCENT)) << "upgrade mode shows the percentage before opening";
    // The box blocks the worker, so no run has ended while the box is up.
    EXPECT_EQ(Events(WorkerEvent::RunEnd), 0) << "the worker waits while the box is up";
    EXPECT_EQ(Text(IDC_STATUS), "Connected");

    box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; })) << "closing the box ends the worker";
    // Once the box is closed the run ends as a failure, and the status colour follows that code.
    EXPECT_EQ(Text(IDC_STATUS), "FAIL") << "a run that opened nothing is no success";
    EXPECT_EQ(dlg->OnCtlColor(IDC_STATUS), ColorOf(COLOR_STATUS_FAIL));
    EXPECT_EQ(Text(IDC_DEVICE_VERSION), "");
    EXPECT_FALSE(g_bBeginSent.load());
}

// ---- The check box is read once ------------------------------------------------------------

TEST_F(WindowTest, TickingTheBoxDuringARunChangesNothing)
{
    // The run is held during its stream, so the box is ticked after the worker has started.
    held.HoldAt(60, 3);
    Open(&held);
    auto dongle = Plug();
    ASSERT_TRUE(held.WaitUntilHeld(20000));
    ReadVersionBox()->setChecked(true);
    held.Release();
    ASSERT_TRUE(WaitStatus("PASS"));
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
    // The upgrade completes as usual, which shows the mode was taken before the box changed.
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);
    EXPECT_EQ(bus.OpenHandleCount(), 0u) << "closed as after any upgrade";
}

// ---- System menu and About box --------------------------------------------------------------

TEST_F(WindowTest, SystemMenuEntryOpensTheAboutBox)
{
    Open();
    // The menu is owned here and freed when the test ends.
    std::unique_ptr<QMenu> menu(dlg->CreateSystemMenu());
    QAction* about = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == QString::fromUtf8("关于 RQ5170_UPGRADE(&A)..."))
            about = a;
    ASSERT_NE(about, nullptr) << "the About entry is missing from the menu";

    // All three commands must open the same About box: IDM_ABOUTBOX through the menu entry, the
    // others through OnSysCommand.
    for (uint32_t command : {IDM_ABOUTBOX, 0x001Fu, 0x10010u}) {
        QString caption, text, imageInfo;
        bool sawOk = false;
        // The handler is set up before the command, so it runs while the About box is modal; it
        // gathers its texts and clicks OK.
        OnModal<CAboutDlg>([&](CAboutDlg* box) {
            caption = box->windowTitle();
            for (QLabel* l : box->findChildren<QLabel*>())
                (l->objectName() == QLatin1String("imageInfo") ? imageInfo : text) += l->text();
            for (QPushButton* b : box->findChildren<QPushButton*>())
                if (b->text() == QString::fromUtf8("确定")) {
                    sawOk = true;
                    b->click();
                }
            // If no OK button closed the box, reject() closes it so the modal loop cannot wait for
            // ever.
            if (box->isVisible())
                box->reject();
        });
        if (command == IDM_ABOUTBOX)
            about->trigger();
        else
            dlg->OnSysCommand(command, 0);
        EXPECT_EQ(caption, QString::fromUtf8("关于 RQ5170_UPGRADE")) << "command " << command;
        EXPECT_EQ(text, QString::fromUtf8("RQ5170_UPGRADE，1.0 版")) << "command " << command;
        // Which image this run would stream, and its hash.
        EXPECT_TRUE(imageInfo.contains(QString::fromStdString(BuiltInFirmware().source))) << imageInfo.toStdString();
        EXPECT_TRUE(imageInfo.contains(QString::fromStdString(Sha256Hex(BuiltInImage())))) << imageInfo.toStdString();
        EXPECT_TRUE(sawOk) << "command " << command;
    }
}

TEST_F(WindowTest, TheAboutBoxShowsAnImagePathAsTyped)
{
    Open();
    // Each path holds markup or entities, so it is kept as written only if the label shows plain
    // text.
    for (const char* path : {"/tmp/<b>q7</b>.bin", "/tmp/a&amp;b<br>.bin", "/tmp/<img src=x>.bin"}) {
        const QString info = QString::fromStdString("firmware image: file " + std::string(path) + "\nsha256: 00");
        CAboutDlg about(dlg.get(), info);
        auto* label = about.findChild<QLabel*>(QStringLiteral("imageInfo"));
        ASSERT_NE(label, nullptr);
        // What a person sees and copies: selecting it all gives the text back, tags and all.
        label->setSelection(0, static_cast<int>(info.size()));
        QString shown = label->selectedText();
        // QLabel returns line breaks in its selected text as paragraph separators; they are turned
        // back into "\n" before comparing.
        shown.replace(QChar::ParagraphSeparator, u'\n');
        EXPECT_EQ(shown, info) << path;
    }
}

TEST_F(WindowTest, OtherSystemCommandsKeepTheirUsualEffect)
{
    Open();
    // Each wait shows that the window handles the command itself, because nothing else triggers
    // it.
    dlg->OnSysCommand(0xF020, 0);  // minimise
    EXPECT_TRUE(WaitFor([&] { return dlg->isMinimized(); }));
    dlg->OnSysCommand(0xF120, 0);  // restore
    EXPECT_TRUE(WaitFor([&] { return !dlg->isMinimized(); }));
    dlg->OnSysCommand(0xF060, 0);  // close
    EXPECT_TRUE(WaitFor([&] { return !dlg->isVisible(); }));
}

// ---- File chooser ------------------------------------------------------------------------

class ChooserTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        // Opening each name for writing creates an empty file, so the chooser lists all three in
        // the test's folder.
        for (const char* name : {"image.bin.txt", "FIRMWARE.BIN", "image.bin"}) {
            QFile file(Path(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name;
        }
    }

    // A name in the test's own folder, where the files above exist.
    QString Path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }

    struct Outcome {
        QString box;              // the box that came, "caption|text", empty when none
        bool stayedOpen = false;  // the chooser refused the name and stayed up
    };

    // Runs the chooser: types `typed` into its name box (cancels when empty),
    // waits until it selects `selects`, and accepts. Closes any box that comes.
    Outcome Choose(const QString& typed, const QString& selects, QString* initial = nullptr)
    {
        Outcome outcome;
        // Closes any box, expected or not, so that a wrong answer fails the
        // test instead of leaving it waiting on the box.
        QPointer<QTimer> boxWatch = OnModal<QMessageBox>([&](QMessageBox* box) {
            // The box is recorded as "caption|text", the form the tests compare against.
            outcome.box = box->windowTitle() + "|" + box->text();
            box->button(QMessageBox::Ok)->click();
        });
        OnModal<QFileDialog>([&](QFileDialog* chooser) {
            // The chooser's first selection is taken before anything is typed, which is the name
            // it opens with.
            if (initial)
                *initial = chooser->selectedFiles().value(0);
            EXPECT_TRUE(chooser->nameFilters().contains("Flash Programmer File (*.bin)"));
            // An empty name means cancel, so the chooser is rejected without typing.
            if (typed.isEmpty()) {
                chooser->reject();
                return;
            }
            SelectSettled(chooser, typed, selects);
            static_cast<QDialog*>(chooser)->accept();
            // A chooser that refuses the name stays visible after accept(); it is rejected so that
            // the select handler can return.
            outcome.stayedOpen = chooser->isVisible();
            if (outcome.stayedOpen)
                chooser->reject();
        });
        // OnBnClickedSelect runs the chooser and any box modally; both handlers above run inside
        // this call.
        dlg->OnBnClickedSelect();
        // The box watcher is deleted so that it cannot catch a box from a later step; the QPointer
        // is null if it was already gone, and deleting null does nothing.
        delete boxWatch.data();
        return outcome;
    }
    QString ChooseBox(const QString& path, QString* initial = nullptr) { return Choose(path, path, initial).box; }

    // Types `typed` into the file name box, as a user would, until the dialog
    // selects `selects`: it lists its folder in the background and may put the
    // initial selection back when the listing lands, and selectFile() leaves
    // the box alone once it has the focus.
    static void SelectSettled(QFileDialog* chooser, const QString& typed, const QString& selects)
    {
        auto* edit = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr) << "the chooser has no file name box";
        QElapsedTimer waited;
        waited.start();
        // The loop ends after 20 polls in a row that find both the selection and the typed text
        // right, each poll about 5 ms plus its event processing, or after 10 seconds.
        for (int steady = 0; steady < 20 && waited.elapsed() < 10000;) {
            if (chooser->selectedFiles().value(0) == selects && edit->text() == typed) {
                ++steady;
            } else {
                steady = 0;
                // The text is typed again whenever the listing has reset the box or the selection.
                edit->setText(typed);
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        EXPECT_EQ(chooser->selectedFiles().value(0).toStdString(), selects.toStdString())
            << "typed " << typed.toStdString();
    }

private:
    // The folder and its files are removed when the fixture is destroyed.
    QTemporaryDir m_dir;
};

TEST_F(ChooserTest, RejectedFileSetsTheTitleAndIsTheNextInitialName)
{
    Open();
    const QString wrong = Path("image.bin.txt");
    // The box's caption and text are compared exactly, with the space before "!" in its text.
    EXPECT_EQ(ChooseBox(wrong), "HI, guy! Just do it! ->|You must select a Flash Programmer File !");
    EXPECT_EQ(Text(IDC_TITLE), "You must select a Flash Programmer File!");
    EXPECT_EQ(dlg->Model().m_strMessage, "You must select a Flash Programmer File!");
    // The rejected path is still remembered, and the chooser opens at it next time.
    EXPECT_EQ(g_strFirmwarePath, wrong.toStdString());

    QString initial;
    const QString right = Path("FIRMWARE.BIN");
    EXPECT_EQ(ChooseBox(right, &initial), "") << "an accepted file brings no box";
    EXPECT_EQ(initial, wrong) << "the chooser opens at the rejected file";
    EXPECT_EQ(Text(IDC_TITLE), "You must select a Flash Programmer File!") << "nothing puts the title back";
    EXPECT_EQ(g_strFirmwarePath, right.toStdString());

    // An empty name cancels the chooser, so no box comes.
    EXPECT_EQ(ChooseBox(QString()), "");
    EXPECT_EQ(g_strFirmwarePath, right.toStdString()) << "cancel keeps the remembered path";
}

TEST_F(ChooserTest, TakesTheNameAsChosenAndTheModelJudgesIt)
{
    const std::string wrongTitle = "You must select a Flash Programmer File!";
    struct Case {
        const char* typed;  // also what the chooser selects: nothing is added to it
        bool box;           // the wrong-file box comes
    };
    const Case cases[] = {
        {"FIRMWARE.BIN", false},
        {"missing.bin", false},  // the file need not exist: the run reads it later
        {"image", true},         // no extension is added, and none is no .bin
        {"missing", true},
    };
    Open();
    for (const Case& c : cases) {
        // The path is cleared before each case, so only the chooser can have set it.
        g_strFirmwarePath.clear();
        const Outcome outcome = Choose(Path(c.typed), Path(c.typed));
        EXPECT_FALSE(outcome.stayedOpen) << c.typed << ": the chooser refused it";
        EXPECT_EQ(!outcome.box.isEmpty(), c.box) << c.typed << ": " << outcome.box.toStdString();
        EXPECT_EQ(g_strFirmwarePath, Path(c.typed).toStdString()) << c.typed;
    }
    // The last case brings the wrong-file box, so the title ends up set to the wrong-file text.
    EXPECT_EQ(Text(IDC_TITLE).toStdString(), wrongTitle);
}
