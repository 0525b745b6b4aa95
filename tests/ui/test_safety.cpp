// SPDX-License-Identifier: MIT
// What may reach a customer's dongle: the placeholder image only ever goes to
// a simulated one, a flash in progress is not cut short by a stray key, and a
// dongle that was already plugged in is asked for again rather than ignored.
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "WindowFixture.h"

using WorkerEvent = CRQ5170_UPGRADEDlg::WorkerEvent;

namespace {

// Handed to PresentAsReal so a dongle reports itself on a physical USB port instead of as
// simulated; the guard table and the arrival test both use it.
constexpr char REAL_PHYS[] = "usb-0000:00:14.0-2/input0";

// Lists the command of every report in the dongle model's timeline, in order, so a test can
// compare the whole exchange at once, e.g. against {GetVersion} alone when a run stopped after
// asking the version.
std::vector<DongleCommand> Commands(const CDemoDongle& dongle)
{
    std::vector<DongleCommand> out;
    for (const ReceivedReport& r : dongle.Model().Timeline())
        out.push_back(r.command);
    return out;
}

// Bytes that are not the placeholder: what a vendor's image stands for here.
FirmwareImage SuppliedImage()
{
    // XOR with the non-zero 0xA5 changes every byte (0x00 becomes 0xA5, 0xA5 becomes 0x00), so the
    // result has the placeholder's length but matches it nowhere.
    std::vector<uint8_t> bytes(BuiltInImage().begin(), BuiltInImage().end());
    for (auto& b : bytes)
        b = static_cast<uint8_t>(b ^ 0xA5);
    return MakeFirmwareImage(std::move(bytes), "file vendor.bin");
}

// placeholder chooses the built-in image over SuppliedImage, simulated leaves the dongle simulated
// instead of presenting it as real, and readVersion is the state of the Read Version box.
struct GuardCase {
    const char* name;
    bool placeholder;
    bool simulated;
    bool readVersion;
};

class ImageGuardTable : public WindowTest, public ::testing::WithParamInterface<GuardCase> {
protected:
    // Builds a Dongle05C1 whose version bytes {9,2,1,0} the window shows as "0001.0209", timed by
    // the fixture's clock.
    std::shared_ptr<CDemoDongle> PlugAs(bool simulated)
    {
        auto dongle = std::make_shared<CDemoDongle>(DongleVariant::Dongle05C1, std::array<uint8_t, 4>{9, 2, 1, 0},
                                                    DongleFaultPlan{}, [this] { return clock.NowMs(); });
        // Only the non-simulated cases present the real path; simulated dongles keep whatever the
        // dongle reports by default.
        if (!simulated)
            dongle->PresentAsReal(REAL_PHYS);
        // The dongle learns the bus id that Plug assigns it, which is also when the window sees
        // the arrival that starts a run.
        dongle->AttachTo(bus, bus.Plug(dongle));
        return dongle;
    }
};

TEST_P(ImageGuardTable, WritesOnlyWhatTheImageMayGoTo)
{
    const GuardCase& c = GetParam();
    const FirmwareImage image = c.placeholder ? BuiltInFirmware() : SuppliedImage();
    Open(nullptr, image);
    // Set before the dongle is plugged, so the run the arrival starts already sees the box's
    // state.
    ReadVersionBox()->setChecked(c.readVersion);
    auto dongle = PlugAs(c.simulated);

    // Only the placeholder going to a real dongle with Read Version off is refused:
    // PlaceholderToRealStopsAfterGetVersion (true, false, false) gives true, while
    // PlaceholderToRealReadsVersion gives false because reading the version writes nothing.
    const bool refused = c.placeholder && !c.simulated && !c.readVersion;
    if (refused) {
        ASSERT_TRUE(WaitFor([&] { return dlg->WorkerMessageBox() && dlg->WorkerMessageBox()->isVisible(); }));
        QMessageBox* box = dlg->WorkerMessageBox();
        EXPECT_EQ(box->windowTitle().toStdString(), PLACEHOLDER_REFUSAL_CAPTION);
        EXPECT_EQ(box->text().toStdString(), PLACEHOLDER_REFUSAL_TEXT);
        EXPECT_TRUE(box->informativeText().contains(QLatin1String("q7-upgrade --image")));
        EXPECT_EQ(Text(IDC_STATUS), "FAIL");
        EXPECT_EQ(g_nStatus.load(), STATUS_FAIL);
        EXPECT_EQ(bus.OpenHandleCount(), 0u) << "closed before the box";
        // The window goes on while the box is up: a removal still shows.
        bus.UnplugAll();
        EXPECT_TRUE(WaitStatus("Disconnected"));
        box->button(QMessageBox::Ok)->click();
        ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
        EXPECT_EQ(CUiLog::With("box: ").size(), 1u);
    } else {
        ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
        EXPECT_EQ(dlg->WorkerMessageBox(), nullptr);
        EXPECT_TRUE(CUiLog::With("box: ").empty());
    }
    // Every one of the eight cases reads the version first, refused or not.
    EXPECT_EQ(Text(IDC_DEVICE_VERSION), "0001.0209") << "reading the version is harmless";

    const std::vector<DongleCommand> commands = Commands(*dongle);
    // A refusal and a version-only run must both leave GetVersion as the single command the dongle
    // received.
    if (refused || c.readVersion) {
        EXPECT_EQ(commands, std::vector<DongleCommand>{DongleCommand::GetVersion});
        return;
    }
    EXPECT_EQ(Text(IDC_STATUS), "PASS");
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);
    std::vector<uint8_t> streamed;
    // Each Data report carries image bytes from offset 2; their concatenation, sized to
    // FIRMWARE_SIZE, must equal the image the window was opened with.
    for (const ReceivedReport& r : dongle->Model().Timeline())
        if (r.command == DongleCommand::Data)
            streamed.insert(streamed.end(), r.bytes.begin() + 2, r.bytes.end());
    streamed.resize(FIRMWARE_SIZE);
    EXPECT_TRUE(streamed == image.bytes) << "the dongle got the image the run was given";
}

// The eight cases cover every combination of the three flags; only
// PlaceholderToRealStopsAfterGetVersion expects the refusal box.
INSTANTIATE_TEST_SUITE_P(Safety, ImageGuardTable,
                         ::testing::Values(GuardCase{"PlaceholderToSimulatedUpgrades", true, true, false},
                                           GuardCase{"PlaceholderToSimulatedReadsVersion", true, true, true},
                                           GuardCase{"PlaceholderToRealStopsAfterGetVersion", true, false, false},
                                           GuardCase{"PlaceholderToRealReadsVersion", true, false, true},
                                           GuardCase{"SuppliedToSimulatedUpgrades", false, true, false},
                                           GuardCase{"SuppliedToSimulatedReadsVersion", false, true, true},
                                           GuardCase{"SuppliedToRealUpgrades", false, false, false},
                                           GuardCase{"SuppliedToRealReadsVersion", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each of two arrivals must give exactly one box and one RunEnd, even with a duplicate arrival
// notice; WorkersStarted of 2 at the end shows the duplicates started nothing.
TEST_F(WindowTest, EachArrivalOfARealDongleShowsTheRefusalOnce)
{
    Open();
    for (int arrival = 1; arrival <= 2; ++arrival) {
        SCOPED_TRACE(arrival);
        auto dongle = std::make_shared<CDemoDongle>(DongleVariant::Dongle05C1);
        dongle->PresentAsReal(REAL_PHYS);
        dongle->AttachTo(bus, bus.Plug(dongle));
        // A second announcement of the same arrival starts nothing new.
        dlg->OnDeviceChange(DBT_DEVICEARRIVAL, bus.PathsOf(dongle->BusId()).at(0).c_str());
        ASSERT_TRUE(WaitFor([&] { return dlg->WorkerMessageBox() && dlg->WorkerMessageBox()->isVisible(); }));
        dlg->WorkerMessageBox()->button(QMessageBox::Ok)->click();
        ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == arrival; }));
        EXPECT_EQ(CUiLog::With("box: ").size(), static_cast<size_t>(arrival));
        bus.UnplugAll();
        ASSERT_TRUE(WaitStatus("Disconnected"));
    }
    EXPECT_EQ(dlg->WorkersStarted(), 2);
}

// ---- Keys and closing -------------------------------------------------------------------

void PressKey(QWidget* w, int key)
{
    // Only the press is sent, and sendEvent delivers it synchronously, so its effect can be
    // checked on the next line.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
}

TEST_F(WindowTest, OutsideAFlashEscClosesAtOnce)
{
    Open();
    PressKey(dlg.get(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(CUiLog::With("box: ").empty()) << "nothing to ask";
}

TEST_F(WindowTest, DuringAFlashKeysDoNothingAndClosingAsksWithNoAsDefault)
{
    // The held clock stops the worker at a known point mid-stream, so keys and the close arrive
    // while the flash is writing.
    held.HoldAt(STEP_PAUSE_MS, 1);  // inside the stream
    Open(&held);
    auto dongle = Plug();
    ASSERT_TRUE(held.WaitUntilHeld(20000));
    ASSERT_TRUE(dlg->Model().AsksBeforeClosing());

    // Escape, Return and Enter are each sent; none of them may close or answer anything while the
    // flash runs.
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter})
        PressKey(dlg.get(), key);
    EXPECT_TRUE(dlg->isVisible()) << "a key ended the tool mid-flash";

    QString question;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // OnModal installs the handler before close opens the modal question; the handler records the
    // text and default button, then clicks that default.
    OnModal<QMessageBox>([&](QMessageBox* box) {
        question = box->text();
        defaultButton = box->standardButton(box->defaultButton());
        box->defaultButton()->click();  // what Enter in the question does
    });
    dlg->close();
    EXPECT_TRUE(question.contains(QLatin1String("new upgrade"))) << question.toStdString();
    EXPECT_EQ(defaultButton, QMessageBox::No);
    EXPECT_TRUE(dlg->isVisible()) << "No keeps the window";

    OnModal<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
    dlg->close();
    EXPECT_FALSE(dlg->isVisible()) << "Yes closes it";
    // A FileIsOkCount of zero shows that the Yes close stopped the flash before it finished.
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 0u);
}

TEST_F(WindowTest, TheCloseQuestionGoesWhenTheWritingEnds)
{
    held.HoldAt(STEP_PAUSE_MS, 1);  // inside the stream
    Open(&held);
    auto dongle = Plug();
    ASSERT_TRUE(held.WaitUntilHeld(20000));

    // The person leaves the question unanswered; the flash goes on and ends.
    bool leftOpen = false;
    OnModal<QMessageBox>([&](QMessageBox* box) {
        // Releasing the held worker from inside the question lets the flash go on while the box
        // stays unanswered.
        held.Release();
        // Only against a hang: the question should go as soon as the run stops writing.
        QTimer::singleShot(20000, box, [&leftOpen, box] {
            leftOpen = true;
            box->button(QMessageBox::No)->click();
        });
    });
    // Must return without any answer, because the question closes itself once the writing ends.
    dlg->close();
    EXPECT_FALSE(leftOpen) << "the question outlived the writing it asked about";
    EXPECT_TRUE(dlg->isVisible()) << "an unanswered question closes nothing";
    EXPECT_TRUE(WaitStatus("PASS"));
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);
    EXPECT_EQ(CUiLog::With("box closed: "), std::vector<std::string>{"Upgrade in progress"});

    // The second close follows the PASS, so it closes the window without asking.
    dlg->close();
    EXPECT_FALSE(dlg->isVisible()) << "after the result, closing asks nothing";
}

TEST_F(WindowTest, AfterTheResultClosingNoLongerAsks)
{
    Open();
    Plug();
    ASSERT_TRUE(WaitStatus("PASS"));
    // Waiting for RunEnd as well as PASS makes the AsksBeforeClosing check run after the worker
    // has finished.
    ASSERT_TRUE(WaitFor([&] { return Events(WorkerEvent::RunEnd) == 1; }));
    EXPECT_FALSE(dlg->Model().AsksBeforeClosing());
    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(CUiLog::With("box: ").empty());
}

// ---- A dongle present at start ----------------------------------------------------------------

TEST_F(WindowTest, ADonglePresentAtStartIsAskedForAgain)
{
    // Plugging before Open makes the dongle present at start: the status asks for it again in the
    // busy colour, and no worker runs.
    Plug();
    Open();
    EXPECT_EQ(Text(IDC_STATUS), "Plug again");
    EXPECT_EQ(g_nStatus.load(), STATUS_BUSY);
    EXPECT_EQ(dlg->OnCtlColor(IDC_STATUS), ColorOf(COLOR_STATUS_BUSY));
    EXPECT_EQ(dlg->WorkersStarted(), 0) << "only an arrival starts a flash";

    // Removing and replugging gives the arrival that a present dongle never produced, and that run
    // reaches PASS.
    bus.UnplugAll();
    Plug();
    EXPECT_TRUE(WaitStatus("PASS"));
}

TEST_F(WindowTest, NoDongleAtStartKeepsTheInitialText)
{
    // Plugged and removed before the window opens, so the bus is empty at start and the status
    // keeps its initial text with STATUS_NONE.
    Plug(DongleVariant::Gamepad2217);  // not the dongle's path
    bus.UnplugAll();
    Open();
    EXPECT_EQ(Text(IDC_STATUS), "No device");
    EXPECT_EQ(g_nStatus.load(), STATUS_NONE);
}

}  // namespace
