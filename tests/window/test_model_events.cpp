// SPDX-License-Identifier: MIT
// The window model's decisions, each a table: start-up, arrivals and
// removals, the timer, colours, keys, system commands and the file chooser.
// Workers are kept, not run, so nothing but the event under test writes.
#include <array>

#include "ModelFixture.h"
#include "sim/VirtualDongle.h"

namespace {

// A lower-case dongle path with the prefix at its start; LowerCasePathMatches expects it to match,
// so the path test ignores letter case.
const std::string kLower = "\\\\?\\hid#vid_1d79&pid_05c1&mi_00#hidraw3";
// This path has text before the prefix and is written in upper case; PatternInsideThePath still
// expects a match, so the pattern may sit anywhere in the path.
const std::string kInside = "prefix\\\\?\\HID#VID_1D79&PID_05C1&MI_00#x";
// Same shape as kLower but with the gamepad's ids; each case in the table that uses it expects the
// event to change nothing.
const std::string kGamepad = "\\\\?\\hid#vid_0738&pid_2217&mi_00#hidraw4";
// Carries the dongle's ids but lacks the leading prefix; PathWithoutPrefixIgnored shows that the
// ids alone are not enough for a match.
const std::string kNoPrefix = "HID#VID_1D79&PID_05C1&MI_00";

// Fixture for tests of one event at a time: threads are kept rather than run, so no worker started
// by an arrival touches the globals while a test checks them.
class EventTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // Set before Open, so the mode is already in force when the model opens.
        view.SetThreads(CFakeView::Threads::Keep);
        Open();
    }
};

}  // namespace

// ---- Start-up ------------------------------------------------------------------------

TEST_F(EventTest, StartUpWritesTheFixedTextsHidesTheExtrasAndHandsOutTheLabels)
{
    // One row per control: the text and visibility it must have right after start-up.
    struct Shown {
        int id;
        const char* text;
        bool visible;
    };
    // Of these controls, only IDC_DONGLE and IDC_PERCENT start hidden, and IDC_DEVICE_VERSION
    // starts empty.
    const Shown shown[] = {
        {IDC_TITLE, "Gamepad Upgrade Tool", true},
        {IDC_STATUS, "No device", true},  // the template's text: nothing wrote it
        {IDC_TOOL_VERSION, "V1.12", true},
        {IDC_TOOL_VERSION_LABEL, "Tool Version: ", true},
        {IDC_DEVICE_VERSION_LABEL, "Device Version: ", true},
        {IDC_DEVICE_VERSION, "", true},
        {IDC_READ_VERSION, "Read Version", true},
        {IDC_DONGLE, "Dongle", false},
        {IDC_PERCENT, "0%", false},
    };
    for (const Shown& s : shown) {
        EXPECT_EQ(view.Text(s.id), s.text) << "control " << s.id;
        EXPECT_EQ(view.Visible(s.id), s.visible) << "control " << s.id;
    }
    // The code matches the status text: nothing has been seen yet.
    EXPECT_EQ(g_nStatus.load(), STATUS_NONE);
    // The path field and its button go only when the window paints.
    EXPECT_TRUE(view.Visible(IDC_PATH));
    // The path field is checked both before and after the paint, which pins the hiding to OnPaint
    // rather than to start-up.
    model->OnPaint();
    EXPECT_FALSE(view.Visible(IDC_PATH));
    EXPECT_FALSE(view.Visible(IDC_SELECT));

    // ASSERT rather than EXPECT, because SetLabelText below writes through these handles.
    ASSERT_NE(g_hTitleText.load(), nullptr);
    ASSERT_NE(g_hStatusText.load(), nullptr);
    ASSERT_NE(g_hDeviceVersion.load(), nullptr);
    // A write through the global handle must land on IDC_DEVICE_VERSION, which shows that the
    // handle is bound to that control.
    SetLabelText(g_hDeviceVersion, "abcd.1234");
    EXPECT_EQ(view.Text(IDC_DEVICE_VERSION), "abcd.1234") << "the handle writes to its own control";
    // Shutdown must clear all three global handles and close the view's gate; a worker would
    // otherwise still find a handle to a window that is gone.
    model->Shutdown();
    EXPECT_EQ(g_hTitleText.load(), nullptr) << "no label handle outlives the window";
    EXPECT_EQ(g_hStatusText.load(), nullptr);
    EXPECT_EQ(g_hDeviceVersion.load(), nullptr);
    EXPECT_TRUE(view.GateClosed());
}

// Builds its own bus, clock and view for each case instead of using the fixture, because what is
// plugged in must be in place before the model is constructed and OnInitDialog lists the
// interfaces.
TEST(StartUpCheck, ADonglePresentAtStartIsAskedForAgain)
{
    // What the bus holds at start-up; ListingFails makes the listing of interfaces itself fail.
    enum class Present { Nothing, Dongle, GamepadOnly, ListingFails };
    struct Case {
        const char* name;
        Present present;
        int32_t status;
        const char* text;
    };
    // Only a dongle already present gives STATUS_BUSY and "Plug again". A gamepad, or a failed
    // listing, looks the same as an empty bus.
    const Case cases[] = {
        {"nothing plugged in", Present::Nothing, STATUS_NONE, "No device"},
        {"the dongle", Present::Dongle, STATUS_BUSY, "Plug again"},
        {"a gamepad: not the dongle's path", Present::GamepadOnly, STATUS_NONE, "No device"},
        {"no list of interfaces", Present::ListingFails, STATUS_NONE, "No device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The upgrade state is global and outlives each model, so it is reset before every case
        // and once more after the loop, so later tests start clean.
        ResetUpgradeState();
        CVirtualHidBus bus;
        CVirtualClock clock;
        CFakeView view;
        view.SetThreads(CFakeView::Threads::Keep);
        if (c.present == Present::Dongle)
            PlugDongle(bus, DongleVariant::Dongle05C1);
        if (c.present == Present::GamepadOnly)
            PlugDongle(bus, DongleVariant::Gamepad2217);
        // Set on every case: only ListingFails makes the listing fail.
        bus.FailListing(c.present == Present::ListingFails);
        CWindowModel model(bus, clock, view, "");
        model.OnInitDialog();
        EXPECT_EQ(g_nStatus.load(), c.status);
        EXPECT_EQ(view.Text(IDC_STATUS), c.text);
        // Even when the listing fails, start-up makes exactly one attempt to list.
        EXPECT_EQ(bus.ListCount(), 1u) << "the present interfaces are listed once";
        // With the dongle present, start-up still requests no thread; a flash starts only on a
        // later arrival.
        EXPECT_EQ(view.ThreadRequests(), 0) << "only an arrival starts a flash";
        // The model is shut down while its bus and view are still alive; they are destroyed at the
        // end of the iteration.
        model.Shutdown();
        bus.UnplugAll();
    }
    ResetUpgradeState();
}

// ---- Arrivals and removals --------------------------------------------------------------

struct DeviceChangeCase {
    // Name of the case, also used as the test's name through PrintTo and the name generator.
    const char* name;
    // Before the event
    int32_t productId;
    bool beginSent;
    bool workerStarted;
    // The event
    uint32_t event;
    // Points at one of the path strings above; nullptr stands for an event that carries no
    // interface record.
    const std::string* path;  // nullptr: no interface record
    // After it
    int32_t status;
    const char* text;
    bool percentShown;
    const char* percentText;
    bool workerFlag;
    // WorkersStarted() after the event, 0 or 1, because each case starts from a freshly opened
    // model.
    int workers;
};

// Lets gtest print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const DeviceChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Built on EventTest, so each case starts from an opened model whose threads are kept.
class DeviceChangeTable : public EventTest, public ::testing::WithParamInterface<DeviceChangeCase> {};

TEST_P(DeviceChangeTable, FollowsTheDecisionTable)
{
    const DeviceChangeCase& c = GetParam();
    // The globals are seeded from the case. The percentage is set to 57, "57%" and shown, so that
    // the events which reset or hide it can be told apart from those that leave it alone.
    g_nProductId = c.productId;
    g_bBeginSent = c.beginSent;
    g_bWorkerStarted = c.workerStarted;
    g_nPercent = 57;
    g_strPercent.Set("57%");
    view.Show(IDC_PERCENT, true);

    // OnDeviceChange returns true for every row, including ignored events and a missing record.
    EXPECT_TRUE(model->OnDeviceChange(c.event, c.path ? c.path->c_str() : nullptr));
    EXPECT_EQ(g_nStatus.load(), c.status);
    EXPECT_EQ(view.Text(IDC_STATUS), c.text);
    EXPECT_EQ(view.Visible(IDC_PERCENT), c.percentShown);
    EXPECT_EQ(g_strPercent.Get(), c.percentText);
    // Even a removal, which resets the text to "0%", leaves g_nPercent at 57.
    EXPECT_EQ(g_nPercent.load(), 57) << "nothing here touches the progress value";
    EXPECT_EQ(g_bWorkerStarted.load(), c.workerFlag);
    EXPECT_EQ(model->WorkersStarted(), c.workers);
    // Compared with its own input: no device event in the table changes g_bBeginSent.
    EXPECT_EQ(g_bBeginSent.load(), c.beginSent) << "only a run changes it";
}

// An arrival on a matching path gives "Connected" and STATUS_OK, unless g_nProductId is PID_2217;
// then it gives STATUS_BUSY, with "Downloading" if Begin Download was sent and "Plug again" if
// not. A worker starts only if the flag was clear. A matching removal gives STATUS_FAIL and
// "Disconnected", hides the percentage, sets its text to "0%" and clears the flag. Gamepad paths,
// other events and missing records change nothing.
INSTANTIATE_TEST_SUITE_P(
    Monitoring, DeviceChangeTable,
    ::testing::Values(DeviceChangeCase{"LowerCasePathMatches", 0, false, false, DBT_DEVICEARRIVAL, &kLower, STATUS_OK,
                                       "Connected", true, "57%", true, 1},
                      DeviceChangeCase{"PatternInsideThePath", PID_05C1, false, false, DBT_DEVICEARRIVAL, &kInside,
                                       STATUS_OK, "Connected", true, "57%", true, 1},
                      DeviceChangeCase{"After2217WithBeginSent", PID_2217, true, false, DBT_DEVICEARRIVAL, &kLower,
                                       STATUS_BUSY, "Downloading", true, "57%", true, 1},
                      DeviceChangeCase{"After2217WithoutBeginSent", PID_2217, false, false, DBT_DEVICEARRIVAL, &kLower,
                                       STATUS_BUSY, "Plug again", true, "57%", true, 1},
                      DeviceChangeCase{"WorkerAlreadyStarted", 0, false, true, DBT_DEVICEARRIVAL, &kLower, STATUS_OK,
                                       "Connected", true, "57%", true, 0},
                      DeviceChangeCase{"After2217WhileAWorkerRuns", PID_2217, true, true, DBT_DEVICEARRIVAL, &kLower,
                                       STATUS_BUSY, "Downloading", true, "57%", true, 0},
                      DeviceChangeCase{"GamepadArrivalIgnored", 0, false, false, DBT_DEVICEARRIVAL, &kGamepad,
                                       STATUS_NONE, "No device", true, "57%", false, 0},
                      DeviceChangeCase{"PathWithoutPrefixIgnored", 0, false, false, DBT_DEVICEARRIVAL, &kNoPrefix,
                                       STATUS_NONE, "No device", true, "57%", false, 0},
                      DeviceChangeCase{"Removal", PID_05C1, false, true, DBT_DEVICEREMOVECOMPLETE, &kLower, STATUS_FAIL,
                                       "Disconnected", false, "0%", false, 0},
                      DeviceChangeCase{"RemovalWithoutAWorker", 0, false, false, DBT_DEVICEREMOVECOMPLETE, &kLower,
                                       STATUS_FAIL, "Disconnected", false, "0%", false, 0},
                      DeviceChangeCase{"RemovalOf2217KeepsItsFlag", PID_2217, true, true, DBT_DEVICEREMOVECOMPLETE,
                                       &kLower, STATUS_FAIL, "Disconnected", false, "0%", false, 0},
                      DeviceChangeCase{"GamepadRemovalIgnored", PID_05C1, false, true, DBT_DEVICEREMOVECOMPLETE,
                                       &kGamepad, STATUS_NONE, "No device", true, "57%", true, 0},
                      DeviceChangeCase{"OtherEventIgnored", 0, false, false, DBT_DEVNODES_CHANGED, &kLower, STATUS_NONE,
                                       "No device", true, "57%", false, 0},
                      DeviceChangeCase{"ArrivalWithoutRecordIgnored", 0, false, false, DBT_DEVICEARRIVAL, nullptr,
                                       STATUS_NONE, "No device", true, "57%", false, 0},
                      DeviceChangeCase{"RemovalWithoutRecordIgnored", 0, false, true, DBT_DEVICEREMOVECOMPLETE, nullptr,
                                       STATUS_NONE, "No device", true, "57%", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The flag blocks a second worker for a repeated arrival. The removal clears it, so the fifth step
// starts worker 2. With threads kept, thread requests match workers one for one.
TEST_F(EventTest, ASequenceOfEventsStartsOneWorkerPerArrival)
{
    struct Step {
        const char* what;
        uint32_t event;
        const char* text;
        bool workerFlag;
        int workers;
        int threadRequests;
    };
    const Step steps[] = {
        {"arrival", DBT_DEVICEARRIVAL, "Connected", true, 1, 1},
        {"second announcement of it", DBT_DEVICEARRIVAL, "Connected", true, 1, 1},
        {"removal", DBT_DEVICEREMOVECOMPLETE, "Disconnected", false, 1, 1},
        {"removal again", DBT_DEVICEREMOVECOMPLETE, "Disconnected", false, 1, 1},
        {"next arrival", DBT_DEVICEARRIVAL, "Connected", true, 2, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        model->OnDeviceChange(s.event, DonglePath().c_str());
        EXPECT_EQ(view.Text(IDC_STATUS), s.text);
        EXPECT_EQ(g_bWorkerStarted.load(), s.workerFlag);
        EXPECT_EQ(model->WorkersStarted(), s.workers);
        EXPECT_EQ(view.ThreadRequests(), s.threadRequests);
    }
    // The first entry is the template's text. After it comes one entry per event, so repeated
    // events write again.
    EXPECT_EQ(view.Texts(IDC_STATUS), (std::vector<std::string>{"No device", "Connected", "Connected", "Disconnected",
                                                                "Disconnected", "Connected"}))
        << "every event writes the text, also when nothing else changes";
}

// OnMonitorReadable takes the bus's own notifications: plugging in reads as an arrival that starts
// a worker, and unplugging as a removal that clears the flag.
TEST_F(EventTest, TheMonitorsNotificationsAreArrivalsAndRemovals)
{
    auto dongle = PlugDongle(bus, DongleVariant::Dongle05C1);
    model->OnMonitorReadable();
    EXPECT_EQ(view.Text(IDC_STATUS), "Connected");
    EXPECT_EQ(model->WorkersStarted(), 1);
    bus.UnplugAll();
    model->OnMonitorReadable();
    EXPECT_EQ(view.Text(IDC_STATUS), "Disconnected");
    EXPECT_FALSE(g_bWorkerStarted.load());
}

// With thread creation failing, the flag is still set, so the second arrival asks for no thread.
// Remove clears the flag, and once threads are kept again the next arrival makes the second
// request and the first worker.
TEST_F(EventTest, AThreadThatCannotBeStartedIsDroppedWithoutAWord)
{
    view.SetThreads(CFakeView::Threads::Fail);
    EXPECT_NO_THROW(Arrive());
    EXPECT_EQ(view.ThreadRequests(), 1);
    EXPECT_TRUE(g_bWorkerStarted.load()) << "the arrival stays handled: only a removal clears the flag";
    EXPECT_EQ(model->WorkersStarted(), 0);
    EXPECT_TRUE(view.Boxes().empty()) << "nothing is reported";
    Arrive();
    EXPECT_EQ(view.ThreadRequests(), 1) << "no new attempt while the flag is set";

    Remove();
    view.SetThreads(CFakeView::Threads::Keep);
    Arrive();
    EXPECT_EQ(view.ThreadRequests(), 2);
    EXPECT_EQ(model->WorkersStarted(), 1) << "after a removal the next arrival starts a worker as usual";
}

// After Shutdown an arrival does not even request a thread.
TEST_F(EventTest, NoWorkerStartsOnceTheWindowIsGoing)
{
    model->Shutdown();
    Arrive();
    EXPECT_EQ(view.ThreadRequests(), 0);
    EXPECT_EQ(model->WorkersStarted(), 0);
}

// ---- Timer ---------------------------------------------------------------------------

TEST_F(EventTest, TimerTicksCopyTheProgressAndRepaintOnAStatusChange)
{
    // Each row sets the status, the value and the text, calls OnTimer with its id, and then checks
    // the bar, the label and the label's repaint count.
    struct Tick {
        uintptr_t id;
        int32_t status;
        int value;
        const char* text;
        // What the window shows after the tick
        int bar;
        const char* label;
        int repaints;  // of the percentage label, so far
    };
    // Traced: ticks with id 2 move nothing. The first TIMER_PROGRESS tick copies 42 and "42%" and
    // repaints. After that, the repaint count rises only when the status code changes: NONE to OK
    // gives 2, OK to OK stays 2, then FAIL gives 3, BUSY gives 4, OK gives 5 and FAIL gives 6. The
    // bar and the text are copied separately, so the bar can show 99 while the label says "100%".
    const Tick ticks[] = {
        {2, STATUS_NONE, 42, "42%", 0, "0%", 0},                 // a foreign timer moves nothing
        {TIMER_PROGRESS, STATUS_NONE, 42, "42%", 42, "42%", 1},  // the first tick paints the code
        {TIMER_PROGRESS, STATUS_NONE, 43, "43%", 43, "43%", 1},  // a new text repaints itself
        {TIMER_PROGRESS, STATUS_OK, 43, "43%", 43, "43%", 2},
        {TIMER_PROGRESS, STATUS_OK, 43, "43%", 43, "43%", 2},
        {TIMER_PROGRESS, STATUS_FAIL, 43, "43%", 43, "43%", 3},
        {TIMER_PROGRESS, STATUS_BUSY, 99, "100%", 99, "100%", 4},  // the text may run ahead of the bar
        {2, STATUS_OK, 100, "100%", 99, "100%", 4},
        {TIMER_PROGRESS, STATUS_OK, 100, "100%", 100, "100%", 5},
        {TIMER_PROGRESS, STATUS_FAIL, 100, "0%", 100, "0%", 6},  // after a removal
    };
    // Numbers the ticks from 1 in failure traces.
    int n = 0;
    for (const Tick& t : ticks) {
        SCOPED_TRACE(++n);
        g_nStatus = t.status;
        g_nPercent = t.value;
        g_strPercent.Set(t.text);
        model->OnTimer(t.id);
        EXPECT_EQ(view.Progress(), t.bar);
        EXPECT_EQ(view.Text(IDC_PERCENT), t.label);
        EXPECT_EQ(view.Repaints(IDC_PERCENT), t.repaints);
    }
    EXPECT_FALSE(view.Visible(IDC_PERCENT)) << "the tick copies, it does not show";
}

// ---- Colours ---------------------------------------------------------------------------

TEST(ColourRule, ByControlAndStatusCode)
{
    // The status label and the percentage label are coloured by the code, and unknown codes such
    // as 7 or -1 fall back to COLOR_STATUS_OTHER. The title and the dongle label have one colour
    // whatever the code. Every other control gets nullopt.
    struct Case {
        int id;
        int32_t status;
        std::optional<TextColor> color;
    };
    const Case cases[] = {
        {IDC_STATUS, STATUS_NONE, COLOR_STATUS_OTHER}, {IDC_STATUS, STATUS_OK, COLOR_STATUS_OK},
        {IDC_STATUS, STATUS_FAIL, COLOR_STATUS_FAIL},  {IDC_STATUS, STATUS_BUSY, COLOR_STATUS_BUSY},
        {IDC_STATUS, 7, COLOR_STATUS_OTHER},           {IDC_STATUS, -1, COLOR_STATUS_OTHER},
        {IDC_PERCENT, STATUS_OK, COLOR_STATUS_OK},     {IDC_PERCENT, STATUS_FAIL, COLOR_STATUS_FAIL},
        {IDC_PERCENT, STATUS_BUSY, COLOR_STATUS_BUSY}, {IDC_PERCENT, STATUS_NONE, COLOR_STATUS_OTHER},
        {IDC_TITLE, STATUS_FAIL, COLOR_TITLE},         {IDC_TITLE, STATUS_NONE, COLOR_TITLE},
        {IDC_DONGLE, STATUS_OK, COLOR_DONGLE},         {IDC_DEVICE_VERSION, STATUS_OK, std::nullopt},
        {IDC_TOOL_VERSION, STATUS_FAIL, std::nullopt}, {IDC_READ_VERSION, STATUS_BUSY, std::nullopt},
        {IDC_STATIC, STATUS_OK, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CWindowModel::OnCtlColor(c.id, c.status), c.color) << "control " << c.id << ", code " << c.status;
}

// ---- Keys and system commands ---------------------------------------------------------------

TEST(KeyRule, NoKeyEndsAFlashAndEnterClosesOtherwise)
{
    // While writing, Enter and Escape are both ignored. When idle, Enter accepts and Escape takes
    // the default. Any other key always takes the default.
    struct Case {
        DialogKey key;
        bool writing;
        KeyAction action;
    };
    const Case cases[] = {
        {DialogKey::Enter, true, KeyAction::Ignore},    {DialogKey::Escape, true, KeyAction::Ignore},
        {DialogKey::Other, true, KeyAction::Default},   {DialogKey::Enter, false, KeyAction::Accept},
        {DialogKey::Escape, false, KeyAction::Default}, {DialogKey::Other, false, KeyAction::Default},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CWindowModel::KeyRule(c.key, c.writing), c.action)
            << "key " << static_cast<int>(c.key) << (c.writing ? " while writing" : "");
}

// The rows show that ids differing from a named command in some bits still give its action
// (SC_CLOSE | 0x2 is still Close), while 0xF100 and 0 give None.
TEST_F(EventTest, SystemCommandsByTheirMaskedId)
{
    struct Case {
        uint32_t id;
        SysAction action;
    };
    const Case cases[] = {
        {IDM_ABOUTBOX, SysAction::About}, {0x001F, SysAction::About},         {0x10010, SysAction::About},
        {SC_CLOSE, SysAction::Close},     {SC_CLOSE | 0x2, SysAction::Close}, {SC_MINIMIZE, SysAction::Minimize},
        {SC_RESTORE, SysAction::Restore}, {0xF100, SysAction::None},          {0, SysAction::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(model->OnSysCommand(c.id), c.action) << "command " << std::hex << c.id;
}

// ---- File chooser ----------------------------------------------------------------------------

TEST(FirmwareFileName, ExtensionTest)
{
    // Accepted only when the last path component ends in ".bin", in any letter case. A directory
    // named .bin, a trailing space or slash, a further extension, a bare dot and the empty string
    // are all rejected; a name without a directory is accepted.
    struct Case {
        const char* path;
        bool accepted;
    };
    const Case cases[] = {
        {"/tmp/FIRMWARE.BIN", true},   {"/tmp/image.Bin", true},   {"/tmp/image.bin", true},
        {"/tmp/image.bin.txt", false}, {"/tmp/image", false},      {"/tmp/image.bi", false},
        {"/tmp/dir.bin/image", false}, {"/tmp/image.bin ", false}, {"/tmp/image.", false},
        {"image.bin", true},           {"/tmp/dir.bin/", false},   {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CWindowModel::IsFirmwareFileName(c.path), c.accepted) << c.path;
}

TEST_F(EventTest, ChooserAnswersSetThePathTheBoxAndTheTitle)
{
    // Each click opens the chooser once. The file it offers is the path remembered from the
    // previous step, and the step's answer, or a cancel, decides what is remembered next.
    struct Step {
        const char* what;
        std::optional<std::string> answer;  // none: cancelled
        const char* offered;                // the chooser's initial file
        const char* remembered;             // g_strFirmwarePath after
        size_t boxes;                       // wrong-file boxes so far
        const char* title;
    };
    // A wrong file is still remembered and offered next time, but it shows one box and sets the
    // title to the message. A later right file neither clears the title nor adds a box, and a
    // cancel leaves the path as it was.
    const Step steps[] = {
        {"cancel at first", std::nullopt, "", "", 0, "Gamepad Upgrade Tool"},
        {"a right file", "/tmp/FIRMWARE.BIN", "", "/tmp/FIRMWARE.BIN", 0, "Gamepad Upgrade Tool"},
        {"a wrong file", "/tmp/image.bin.txt", "/tmp/FIRMWARE.BIN", "/tmp/image.bin.txt", 1,
         "You must select a Flash Programmer File!"},
        {"the chooser opens at the rejected file", "/tmp/image.bin", "/tmp/image.bin.txt", "/tmp/image.bin", 1,
         "You must select a Flash Programmer File!"},  // nothing puts the title back
        {"cancel keeps the path", std::nullopt, "/tmp/image.bin", "/tmp/image.bin", 1,
         "You must select a Flash Programmer File!"},
    };
    // Counts the chooser openings so far; each step must add exactly one.
    size_t n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        view.AnswerChooser(s.answer);
        model->OnBnClickedSelect();
        const std::vector<FileChoice> choices = view.Choices();
        // ASSERT, because back() below needs at least one choice.
        ASSERT_EQ(choices.size(), ++n);
        EXPECT_EQ(choices.back().initialPath, s.offered);
        EXPECT_EQ(choices.back().filter, "Flash Programmer File (*.bin)");
        EXPECT_EQ(choices.back().defaultExtension, "bin");
        EXPECT_EQ(g_strFirmwarePath, s.remembered);
        EXPECT_EQ(view.Boxes().size(), s.boxes);
        EXPECT_EQ(view.Text(IDC_TITLE), s.title);
    }
    // Only the wrong file raised a box. Its text and the remembered message are pinned as they
    // are, and they differ by a space before the "!".
    const WindowBox box = view.Boxes().at(0);
    EXPECT_EQ(box.caption, "HI, guy! Just do it! ->");
    EXPECT_EQ(box.text, "You must select a Flash Programmer File !");
    EXPECT_EQ(model->m_strMessage, "You must select a Flash Programmer File!");
}
