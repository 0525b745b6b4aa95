// SPDX-License-Identifier: MIT
// Worker runs end to end: the model on the virtual bus and clock with a
// simulated dongle, drawn by the fake view. What each outcome shows, what it
// records in the history, the boxes a worker waits on, and the rules that
// hold while the dongle is being written.
#include <atomic>
#include <cerrno>
#include <string>

#include "ModelFixture.h"
#include "common/TestEnv.h"
#include "device/SystemError.h"
#include "sim/VirtualDongle.h"

namespace {

// A write the dongle refused, as the history keeps it: an I/O error in this
// system's own words and number.
const std::string REFUSED_WRITE_CAUSE = "write: I/O error (" + SystemCodeText(SystemCodeOf(FailureKind::Io)) +
                                        ", error " + std::to_string(SystemCodeOf(FailureKind::Io)) + ")";

// The physical location handed to PresentAsReal, so that a virtual dongle looks as if it sits on a
// real port.
constexpr char REAL_PHYS[] = "usb-0000:00:14.0-2/input0";

// The command of each report the dongle received, in order; an empty result means nothing reached
// it.
std::vector<DongleCommand> Commands(const CVirtualDongle& dongle)
{
    std::vector<DongleCommand> out;
    for (const ReceivedReport& r : dongle.Model().Timeline())
        out.push_back(r.command);
    return out;
}

// A plan in which the writes with the given numbers are refused. BeginDownloadWriteFails refuses
// {1}, and the gamepad refusal uses {1, 2}.
DongleFaultPlan RefusedWrites(std::set<uint32_t> writes)
{
    DongleFaultPlan faults;
    faults.failWrites = std::move(writes);
    return faults;
}

DongleFaultPlan NoVersionReply()
{
    // Every read of the query brings a report that is not the version reply.
    DongleFaultPlan faults;
    // Three unrelated reports come first and the reply itself is wrong, so the run records the
    // failed step as GetVersion, with the cause "no "Ver" reply".
    faults.replies[DongleCommand::GetVersion].junkBefore = 3;
    faults.replies[DongleCommand::GetVersion].wrong = true;
    return faults;
}

// Five wrong read-backs; ChecksumsDiffer expects this to fail at the Verify step.
DongleFaultPlan WrongReadBacks()
{
    DongleFaultPlan faults;
    faults.wrongReadBacks = 5;
    return faults;
}

}  // namespace

// ---- Outcomes ------------------------------------------------------------------------------

struct RunCase {
    // Name of the case, used both by PrintTo and by the name generator of the instantiation.
    const char* name;
    DongleVariant variant;
    DongleFaultPlan faults;
    // Whether the read-version box is checked before the arrival; it decides whether the run reads
    // the version or upgrades.
    bool readVersion;
    // The four version bytes the simulated dongle reports.
    std::array<uint8_t, 4> version;
    // What the window shows at the end
    const char* status;
    int32_t code;
    const char* versionLabel;
    bool percentShown;
    bool beginSent;
    // Handles still open on the bus after the run: 1 after a version read, 0 after any run that
    // writes.
    size_t openHandles;
    // What the history holds
    RunKind kind;
    // Result string in the history, such as "PASS", "FAIL" or "SWITCHED".
    const char* result;
    // DownloadStep::None is stored as an empty string; any other step is stored under StepName.
    DownloadStep failedStep;
    const char* cause;
    const char* versionBefore;
    const char* versionAfter;
    // The run wrote, so a close question asked meanwhile is dismissed once.
    int dismissals;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

// Built on ModelTest rather than EventTest, because these runs need their worker threads to
// actually run.
class RunOutcomeTable : public ModelTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunOutcomeTable, ShowsAndRecordsTheOutcome)
{
    const RunCase& c = GetParam();
    // The operator name comes from the environment, and each run record must carry it in
    // operatorName.
    CEnvGuard operatorName("Q7_OPERATOR");
    operatorName.Set("line 3 / Ana");
    Open();
    // Set before the arrival, because the box is read when the run begins.
    view.SetChecked(c.readVersion);
    // Adds up, over the dismissals of the close question, how often AsksBeforeClosing was still
    // true. The total must stay 0, so the run drops the asking state before it dismisses.
    std::atomic<int> askingAtDismissal{0};
    view.OnDismiss([&] { askingAtDismissal += model->AsksBeforeClosing(); });
    auto dongle = PlugDongle(bus, c.variant, c.faults, {}, c.version);
    Arrive();
    // ASSERT, because everything below reads the finished run's results.
    ASSERT_TRUE(WaitRunsEnded(1));
    EXPECT_EQ(view.Dismissals(), c.dismissals);
    EXPECT_EQ(askingAtDismissal.load(), 0) << "dismissed while a new close would still ask";

    EXPECT_EQ(view.Text(IDC_STATUS), c.status);
    EXPECT_EQ(g_nStatus.load(), c.code);
    EXPECT_EQ(view.Text(IDC_DEVICE_VERSION), c.versionLabel);
    EXPECT_EQ(view.Visible(IDC_PERCENT), c.percentShown) << "the percentage shows for an upgrade only";
    EXPECT_EQ(g_bBeginSent.load(), c.beginSent);
    // The product id follows the variant, even for runs that fail.
    EXPECT_EQ(g_nProductId.load(), c.variant == DongleVariant::Gamepad2217 ? PID_2217 : PID_05C1);
    EXPECT_EQ(bus.OpenHandleCount(), c.openHandles) << "a version read leaves the device open";
    EXPECT_TRUE(view.Boxes().empty());

    const std::vector<RunRecord> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    const RunRecord& run = runs[0];
    EXPECT_EQ(run.kind, c.kind);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.failedStep, c.failedStep == DownloadStep::None ? "" : StepName(c.failedStep));
    EXPECT_EQ(run.cause, c.cause);
    EXPECT_EQ(run.versionBefore, c.versionBefore);
    EXPECT_EQ(run.versionAfter, c.versionAfter);
    EXPECT_EQ(run.frontEnd, "window");
    EXPECT_EQ(run.exitCode, std::nullopt) << "a window run has no exit code";
    EXPECT_EQ(run.toolVersion, TEXT_TOOL_VERSION);
    EXPECT_EQ(run.operatorName, "line 3 / Ana");
    EXPECT_FALSE(run.host.empty());
    EXPECT_EQ(run.variant, c.variant == DongleVariant::Gamepad2217 ? "0738:2217" : "1D79:05C1");
    EXPECT_EQ(run.imageSha256, model->Image().sha256);
    // The node comes from the virtual bus, so its name begins with "virtual".
    EXPECT_TRUE(run.node.starts_with("virtual")) << "the bus's node name, not " << run.node;
    EXPECT_FALSE(run.startUtc.empty());
    // The timestamps are ISO strings, so comparing them as strings also compares them in time.
    EXPECT_LE(run.startUtc, run.endUtc);
}

// The label shows the four bytes as two 16-bit words, each with its high byte first, and the
// second word before the first: 09 02 01 00 reads as "0001.0209".
const std::array<uint8_t, 4> kVersion = {0x09, 0x02, 0x01, 0x00};
// By the same rule, 34 12 cd ab reads as "abcd.1234".
const std::array<uint8_t, 4> kOther = {0x34, 0x12, 0xcd, 0xab};

// A passing upgrade shows the same version before and after. A failed write records its step and
// cause and leaves versionAfter empty. A version read shows no percentage, keeps one handle open
// and dismisses nothing. On the gamepad, the Begin Download run ends as "SWITCHED" with the status
// "Downloading", and reading the gamepad's version also shows "Downloading".
INSTANTIATE_TEST_SUITE_P(Worker, RunOutcomeTable,
                         ::testing::Values(RunCase{.name = "UpgradePasses",
                                                   .variant = DongleVariant::Dongle05C1,
                                                   .faults = {},
                                                   .readVersion = false,
                                                   .version = kVersion,
                                                   .status = "PASS",
                                                   .code = STATUS_OK,
                                                   .versionLabel = "0001.0209",
                                                   .percentShown = true,
                                                   .beginSent = false,
                                                   .openHandles = 0,
                                                   .kind = RunKind::Upgrade,
                                                   .result = "PASS",
                                                   .failedStep = DownloadStep::None,
                                                   .cause = "",
                                                   .versionBefore = "0001.0209",
                                                   .versionAfter = "0001.0209",
                                                   .dismissals = 1},
                                           RunCase{.name = "BeginDownloadWriteFails",
                                                   .variant = DongleVariant::Dongle05C1,
                                                   .faults = RefusedWrites({1}),
                                                   .readVersion = false,
                                                   .version = kVersion,
                                                   .status = "FAIL",
                                                   .code = STATUS_FAIL,
                                                   .versionLabel = "0001.0209",
                                                   .percentShown = true,
                                                   .beginSent = false,
                                                   .openHandles = 0,
                                                   .kind = RunKind::Upgrade,
                                                   .result = "FAIL",
                                                   .failedStep = DownloadStep::BeginDownload,
                                                   .cause = REFUSED_WRITE_CAUSE.c_str(),
                                                   .versionBefore = "0001.0209",
                                                   .versionAfter = "",
                                                   .dismissals = 1},
                                           RunCase{.name = "ChecksumsDiffer",
                                                   .variant = DongleVariant::Dongle05C1,
                                                   .faults = WrongReadBacks(),
                                                   .readVersion = false,
                                                   .version = kVersion,
                                                   .status = "FAIL",
                                                   .code = STATUS_FAIL,
                                                   .versionLabel = "0001.0209",
                                                   .percentShown = true,
                                                   .beginSent = false,
                                                   .openHandles = 0,
                                                   .kind = RunKind::Upgrade,
                                                   .result = "FAIL",
                                                   .failedStep = DownloadStep::Verify,
                                                   .cause = "the dongle's checksums differ from the image's",
                                                   .versionBefore = "0001.0209",
                                                   .versionAfter = "",
                                                   .dismissals = 1},
                                           RunCase{.name = "ReadVersion",
                                                   .variant = DongleVariant::Dongle05C1,
                                                   .faults = {},
                                                   .readVersion = true,
                                                   .version = kOther,
                                                   .status = "Connected",
                                                   .code = STATUS_OK,
                                                   .versionLabel = "abcd.1234",
                                                   .percentShown = false,
                                                   .beginSent = false,
                                                   .openHandles = 1,
                                                   .kind = RunKind::ReadVersion,
                                                   .result = "PASS",
                                                   .failedStep = DownloadStep::None,
                                                   .cause = "",
                                                   .versionBefore = "abcd.1234",
                                                   .versionAfter = "",
                                                   .dismissals = 0},
                                           RunCase{.name = "ReadVersionWithoutReply",
                                                   .variant = DongleVariant::Dongle05C1,
                                                   .faults = NoVersionReply(),
                                                   .readVersion = true,
                                                   .version = kVersion,
                                                   .status = "Connected",
                                                   .code = STATUS_OK,
                                                   .versionLabel = "Read Fail",
                                                   .percentShown = false,
                                                   .beginSent = false,
                                                   .openHandles = 1,
                                                   .kind = RunKind::ReadVersion,
                                                   .result = "FAIL",
                                                   .failedStep = DownloadStep::GetVersion,
                                                   .cause = "no \"Ver\" reply",
                                                   .versionBefore = "",
                                                   .versionAfter = "",
                                                   .dismissals = 0},
                                           RunCase{.name = "GamepadGetsBeginDownload",
                                                   .variant = DongleVariant::Gamepad2217,
                                                   .faults = {},
                                                   .readVersion = false,
                                                   .version = kVersion,
                                                   .status = "Downloading",
                                                   .code = STATUS_BUSY,
                                                   .versionLabel = "0001.0209",
                                                   .percentShown = true,
                                                   .beginSent = true,
                                                   .openHandles = 0,
                                                   .kind = RunKind::BeginDownload,
                                                   .result = "SWITCHED",
                                                   .failedStep = DownloadStep::None,
                                                   .cause = "",
                                                   .versionBefore = "0001.0209",
                                                   .versionAfter = "",
                                                   .dismissals = 1},
                                           RunCase{.name = "GamepadRefusesBeginDownload",
                                                   .variant = DongleVariant::Gamepad2217,
                                                   .faults = RefusedWrites({1, 2}),
                                                   .readVersion = false,
                                                   .version = kVersion,
                                                   .status = "FAIL",
                                                   .code = STATUS_FAIL,
                                                   .versionLabel = "0001.0209",
                                                   .percentShown = true,
                                                   .beginSent = false,
                                                   .openHandles = 0,
                                                   .kind = RunKind::BeginDownload,
                                                   .result = "FAIL",
                                                   .failedStep = DownloadStep::BeginDownload,
                                                   .cause = REFUSED_WRITE_CAUSE.c_str(),
                                                   .versionBefore = "0001.0209",
                                                   .versionAfter = "",
                                                   .dismissals = 1},
                                           RunCase{.name = "GamepadReadsVersion",
                                                   .variant = DongleVariant::Gamepad2217,
                                                   .faults = {},
                                                   .readVersion = true,
                                                   .version = kOther,
                                                   .status = "Downloading",
                                                   .code = STATUS_BUSY,
                                                   .versionLabel = "abcd.1234",
                                                   .percentShown = false,
                                                   .beginSent = false,
                                                   .openHandles = 1,
                                                   .kind = RunKind::ReadVersion,
                                                   .result = "PASS",
                                                   .failedStep = DownloadStep::None,
                                                   .cause = "",
                                                   .versionBefore = "abcd.1234",
                                                   .versionAfter = "",
                                                   .dismissals = 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A passing upgrade with default faults: the status passes through each stage, and the version
// label is written before and after with the same value.
TEST_F(ModelTest, AnUpgradeShowsEachStageInTurn)
{
    Open();
    auto dongle = PlugDongle(bus, DongleVariant::Dongle05C1);
    Arrive();
    ASSERT_TRUE(WaitRunsEnded(1));
    EXPECT_EQ(view.Texts(IDC_STATUS), (std::vector<std::string>{"No device", "Connected", "Checking", "PASS"}));
    EXPECT_EQ(view.Texts(IDC_DEVICE_VERSION), (std::vector<std::string>{"", "0001.0209", "0001.0209"}))
        << "the version before and after";
    // The worker leaves the value at 100 and "100%"; only the timer tick below carries them onto
    // the bar and the label.
    EXPECT_EQ(g_nPercent.load(), 100);
    EXPECT_EQ(g_strPercent.Get(), "100%");
    model->OnTimer(TIMER_PROGRESS);
    EXPECT_EQ(view.Progress(), 100);
    EXPECT_EQ(view.Text(IDC_PERCENT), "100%");
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);
    EXPECT_TRUE(g_bWorkerStarted.load()) << "only a removal clears the flag";
    EXPECT_EQ(EventLog(), (std::vector<WorkerEvent>{WorkerEvent::Started, WorkerEvent::RunBegin, WorkerEvent::RunEnd}));
}

// The gamepad is plugged in three times over one model, so the globals carry from one plug to the
// next. The first arrival is plain because g_nProductId is not yet PID_2217. After that, the
// arrival text depends on whether the previous run set g_bBeginSent: it did (true), then was
// refused (false), and the last run sets it again.
TEST_F(ModelTest, TheGamepadsNextArrivalSaysWhetherBeginDownloadWentOut)
{
    Open();
    struct Plug {
        DongleFaultPlan faults;
        const char* arrivalText;  // shown on the arrival, before the run
        bool beginSent;           // after the run
    };
    const Plug plugs[] = {
        {{}, "Connected", true},                        // nothing opened yet: a plain arrival
        {RefusedWrites({1, 2}), "Downloading", false},  // Begin Download went out last time
        {{}, "Plug again", true},                       // it did not
    };
    int n = 0;
    for (const Plug& p : plugs) {
        SCOPED_TRACE(++n);
        // A fresh gamepad with this plug's faults, replacing the one unplugged at the end of the
        // previous iteration.
        PlugDongle(bus, DongleVariant::Gamepad2217, p.faults);
        const size_t before = view.Texts(IDC_STATUS).size();
        Arrive();
        // at(before) is the first text written after this arrival, which is the arrival's own
        // text, not one of the run's later ones.
        EXPECT_EQ(view.Texts(IDC_STATUS).at(before), p.arrivalText);
        ASSERT_TRUE(WaitRunsEnded(n));
        EXPECT_EQ(g_bBeginSent.load(), p.beginSent);
        bus.UnplugAll();
        // Clears the worker flag, so the next arrival starts a worker.
        Remove();
    }
}

// ---- Boxes a worker waits on ----------------------------------------------------------------

TEST_F(ModelTest, NothingToOpenShowsTheBoxAndTheWorkerWaitsForIt)
{
    // Boxes stay up until CloseBox, so the worker blocks on the box.
    view.HoldBoxes(true);
    Open();
    Arrive();  // nothing on the bus
    ASSERT_TRUE(view.WaitForBoxes(1));
    const WindowBox box = view.Boxes().at(0);
    EXPECT_EQ(box.caption, "Please check device");
    EXPECT_EQ(box.text, "Can't open device");
    EXPECT_EQ(box.informative, "") << "no dongle was there to say why";
    // The percentage is shown before the open is tried, so it is already visible even though the
    // open failed.
    EXPECT_TRUE(view.Visible(IDC_PERCENT)) << "upgrade mode shows the percentage before opening";
    EXPECT_EQ(Events(WorkerEvent::RunEnd), 0) << "the worker waits while the box is up";
    EXPECT_EQ(view.Text(IDC_STATUS), "Connected") << "the arrival's text stays while the box is up";

    // Releasing the box lets the worker finish its run.
    view.CloseBox();
    ASSERT_TRUE(WaitRunsEnded(1));
    EXPECT_EQ(view.Text(IDC_STATUS), "FAIL") << "no word of success after a run that opened nothing";
    EXPECT_EQ(g_nStatus.load(), STATUS_FAIL);
    EXPECT_EQ(view.Text(IDC_DEVICE_VERSION), "");
    EXPECT_EQ(view.Dismissals(), 0) << "nothing was written";
    EXPECT_TRUE(Runs().empty()) << "a run that reached no dongle is not recorded";
}

// The parameter is the error code the locked dongle fails its open with: EACCES or EBUSY.
class CantOpenTable : public ModelTest, public ::testing::WithParamInterface<int> {};

TEST_P(CantOpenTable, ADongleThatCannotBeOpenedSaysWhyAndFails)
{
    Open();
    // A dongle that is on the bus but cannot be opened, failing with the given code.
    auto dongle = std::make_shared<CLockedDongle>(DongleVariant::Dongle05C1, GetParam());
    dongle->AttachTo(bus, bus.Plug(dongle));
    Arrive();
    ASSERT_TRUE(WaitRunsEnded(1));
    ASSERT_EQ(view.Boxes().size(), 1u);
    const WindowBox box = view.Boxes().at(0);
    EXPECT_EQ(box.text, "Can't open device");
    // The node name of the dongle's first path; the advice in the box must mention it.
    const std::string node = bus.NodeOf(bus.PathsOf(dongle->BusId()).at(0));
    EXPECT_NE(box.informative.find(node), std::string::npos) << box.informative;
    // What to do about it is the device link's advice for this platform, passed on whole.
    // The failure as the device link words it: the path, the system's code for the node, its words.
    const std::string path = bus.PathsOf(dongle->BusId()).at(0);
    // The expected failure is built from the same path, code, node and error text the model saw,
    // so the box's informative text must be exactly its description.
    const std::optional<OpenFailure> failure = OpenFailure{path, {GetParam(), node}, bus.ErrorText(GetParam())};
    EXPECT_EQ(box.informative, DescribeOpenFailure(*failure));
    // Nothing was ever sent to the dongle.
    EXPECT_TRUE(dongle->Model().Timeline().empty());
    EXPECT_EQ(view.Texts(IDC_STATUS), (std::vector<std::string>{"No device", "Connected", "FAIL"}));
    EXPECT_EQ(g_nStatus.load(), STATUS_FAIL);
    // Recorded as the command line records it, with the port and serial the list gave.
    const std::vector<RunRecord> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    // By the platform's own rule for its error codes (EACCES is no Windows code), as the command line has it.
    EXPECT_EQ(runs[0].result, KindOf(*failure) == OpenFailureKind::NoPermission ? "NO PERMISSION" : "FAIL");
    EXPECT_EQ(runs[0].failedStep, "open");
    // The cause is the described system failure of "open" with this code.
    EXPECT_EQ(runs[0].cause, DescribeError(SystemFailure(bus, "open", GetParam())));
    // The system's own words and code in it, whichever kind the platform makes of the code.
    EXPECT_NE(runs[0].cause.find(failure->text), std::string::npos) << runs[0].cause;
    EXPECT_NE(runs[0].cause.find("error " + std::to_string(GetParam()) + ")"), std::string::npos) << runs[0].cause;
    EXPECT_EQ(runs[0].node, node);
    EXPECT_EQ(runs[0].port, VirtualPortOf(node));
    EXPECT_EQ(runs[0].serial, dongle->Serial());
    EXPECT_EQ(runs[0].variant, "1D79:05C1");
    EXPECT_EQ(runs[0].kind, RunKind::Upgrade);
}

// Unplugged mid-write: the window records what the command line records, LEFT,
// with the serial it read at the open (the device is gone by the record).
TEST_F(ModelTest, ADongleUnpluggedMidWriteIsRecordedAsLeftWithItsSerial)
{
    Open();
    DongleFaultPlan faults;
    // The dongle unplugs itself at data report 100, partway through the stream.
    faults.unplugAtDataReport = 100;
    auto dongle = PlugDongle(bus, DongleVariant::Dongle05C1, faults);
    Arrive();
    ASSERT_TRUE(WaitRunsEnded(1));
    EXPECT_EQ(view.Text(IDC_STATUS), "FAIL");
    const std::vector<RunRecord> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].result, "LEFT");
    // The failed step is Data, which places the unplug inside the stream.
    EXPECT_EQ(runs[0].failedStep, StepName(DownloadStep::Data));
    EXPECT_EQ(runs[0].serial, dongle->Serial());
    EXPECT_FALSE(runs[0].port.empty());
}

// Names the two instances after their codes; the names become part of the tests' names.
INSTANTIATE_TEST_SUITE_P(Worker, CantOpenTable, ::testing::Values(EACCES, EBUSY),
                         [](const auto& info) { return info.param == EACCES ? "NoPermission" : "Busy"; });

// An unvouched built-in image and a dongle presented as real. The run must refuse, record, close
// the device and only then raise the box.
TEST_F(ModelTest, ThePlaceholderGoesToNoRealDongle)
{
    view.HoldBoxes(true);
    Open(nullptr, UnvouchedImage(BuiltInImage()));
    auto dongle = std::make_shared<CVirtualDongle>(DongleVariant::Dongle05C1);
    dongle->PresentAsReal(REAL_PHYS);
    dongle->AttachTo(bus, bus.Plug(dongle));
    Arrive();
    ASSERT_TRUE(view.WaitForBoxes(1));
    const WindowBox box = view.Boxes().at(0);
    EXPECT_EQ(box.caption, PLACEHOLDER_REFUSAL_CAPTION);
    EXPECT_EQ(box.text, PLACEHOLDER_REFUSAL_TEXT);
    EXPECT_EQ(box.informative, PLACEHOLDER_REFUSAL_ADVICE);
    EXPECT_EQ(view.Text(IDC_STATUS), "FAIL");
    EXPECT_EQ(g_nStatus.load(), STATUS_FAIL);
    EXPECT_EQ(bus.OpenHandleCount(), 0u) << "closed before the box";
    const std::vector<RunRecord> runs = Runs();
    ASSERT_EQ(runs.size(), 1u) << "recorded before the box";
    EXPECT_EQ(runs[0].result, "FAIL");
    EXPECT_EQ(runs[0].failedStep, StepName(DownloadStep::ImageRefused));
    EXPECT_EQ(runs[0].cause, "the placeholder image goes only to a simulated dongle");

    // The window goes on while the box is up: a removal still shows.
    bus.UnplugAll();
    Remove();
    EXPECT_EQ(view.Text(IDC_STATUS), "Disconnected");
    view.CloseBox();
    ASSERT_TRUE(WaitRunsEnded(1));
    // Only GetVersion ever reached the dongle, which shows that the refusal came before any write.
    EXPECT_EQ(Commands(*dongle), std::vector<DongleCommand>{DongleCommand::GetVersion});
}

// ---- Runs in turn, and the rules while writing ---------------------------------------------------

TEST_F(ModelTest, ARemovalAndReArrivalDuringARunDoNotOverlapTheRuns)
{
    held.HoldAt(STEP_PAUSE_MS, 1);  // after the first 4 KiB step of the stream
    // Opens with the hold, so the first run stops after its first step of the stream.
    Open(&held);
    auto first = PlugDongle(bus, DongleVariant::Dongle05C1);
    Arrive();
    ASSERT_TRUE(held.WaitUntilHeld());
    bus.UnplugAll();
    Remove();
    auto second = PlugDongle(bus, DongleVariant::Dongle05C1);
    Arrive();
    // The second worker is started, but its run has not begun, because it waits for the first run
    // to end.
    ASSERT_TRUE(WaitEvents(WorkerEvent::Started, 2)) << "the re-arrival starts a worker";
    EXPECT_EQ(Events(WorkerEvent::RunBegin), 1) << "the second run waits for the first";

    held.Release();
    ASSERT_TRUE(WaitRunsEnded(2));
    EXPECT_EQ(EventLog(), (std::vector<WorkerEvent>{WorkerEvent::Started, WorkerEvent::RunBegin, WorkerEvent::Started,
                                                    WorkerEvent::RunEnd, WorkerEvent::RunBegin, WorkerEvent::RunEnd}));
    EXPECT_EQ(view.Texts(IDC_STATUS), (std::vector<std::string>{"No device", "Connected", "Disconnected", "Connected",
                                                                "FAIL", "Checking", "PASS"}))
        << "the first run's FAIL follows the re-arrival's text";
    // The first dongle, unplugged mid-stream, never got its file confirmed; the second did.
    EXPECT_EQ(first->Model().FileIsOkCount(), 0u);
    EXPECT_EQ(second->Model().FileIsOkCount(), 1u);
    EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(ModelTest, TheReadVersionBoxIsReadOnceWhenTheRunBegins)
{
    // Holds at the third pause, so the box is ticked while the run is already under way.
    held.HoldAt(STEP_PAUSE_MS, 3);
    Open(&held);
    auto dongle = PlugDongle(bus, DongleVariant::Dongle05C1);
    Arrive();
    ASSERT_TRUE(held.WaitUntilHeld());
    // Ticked only after the run began; the run keeps upgrading.
    view.SetChecked(true);
    held.Release();
    ASSERT_TRUE(WaitRunsEnded(1));
    EXPECT_EQ(view.Text(IDC_STATUS), "PASS") << "the tick came too late for this run";
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 1u);

    bus.UnplugAll();
    Remove();
    auto next = PlugDongle(bus, DongleVariant::Dongle05C1, {}, {}, kOther);
    Arrive();
    ASSERT_TRUE(WaitRunsEnded(2));
    EXPECT_EQ(view.Text(IDC_DEVICE_VERSION), "abcd.1234") << "the next run reads it";
    // The next run sends only GetVersion, so it read the version and wrote nothing.
    EXPECT_EQ(Commands(*next), std::vector<DongleCommand>{DongleCommand::GetVersion});
}

// Three moments in one run: before it, while the stream is held, and after the result. Only while
// writing does closing ask first and do Enter and Escape do nothing.
TEST_F(ModelTest, WhileWritingKeysDoNothingAndClosingAsksFirst)
{
    held.HoldAt(STEP_PAUSE_MS, 1);  // inside the stream
    Open(&held);
    struct Moment {
        const char* when;
        bool asks;
        KeyAction enter, escape;
    };
    const Moment idle{"before the run", false, KeyAction::Accept, KeyAction::Default};
    const Moment writing{"while writing", true, KeyAction::Ignore, KeyAction::Ignore};
    const Moment done{"after the result", false, KeyAction::Accept, KeyAction::Default};
    // Checks AsksBeforeClosing and all three keys at one moment; Other takes the default at every
    // moment.
    auto expect = [&](const Moment& m) {
        SCOPED_TRACE(m.when);
        EXPECT_EQ(model->AsksBeforeClosing(), m.asks);
        EXPECT_EQ(model->OnKey(DialogKey::Enter), m.enter);
        EXPECT_EQ(model->OnKey(DialogKey::Escape), m.escape);
        EXPECT_EQ(model->OnKey(DialogKey::Other), KeyAction::Default);
    };
    expect(idle);
    auto dongle = PlugDongle(bus, DongleVariant::Dongle05C1);
    Arrive();
    ASSERT_TRUE(held.WaitUntilHeld());
    expect(writing);
    held.Release();
    ASSERT_TRUE(WaitRunsEnded(1));
    expect(done);
    EXPECT_EQ(view.Text(IDC_STATUS), "PASS");
}

// ---- Shutdown ----------------------------------------------------------------------------

TEST_F(ModelTest, ShutdownReleasesAWorkerWaitingOnItsBox)
{
    // The worker blocks on a box that no one closes; Shutdown alone has to release it.
    view.HoldBoxes(true);
    Open();
    Arrive();
    ASSERT_TRUE(view.WaitForBoxes(1));
    model->Shutdown();
    EXPECT_EQ(Events(WorkerEvent::RunEnd), 1) << "joined before Shutdown returned";
    EXPECT_TRUE(view.GateClosed());
    // The code stays at the arrival's STATUS_OK: the box released by the close is not shown as a
    // failure.
    EXPECT_EQ(g_nStatus.load(), STATUS_OK) << "a box the window's close released is no failure to show";
}

TEST_F(ModelTest, ShutdownMidStreamStopsTheRunAndDrawsNothingMore)
{
    // The run is held inside the stream when Shutdown is called.
    held.HoldAt(STEP_PAUSE_MS, 1);
    Open(&held);
    auto dongle = PlugDongle(bus, DongleVariant::Dongle05C1);
    Arrive();
    ASSERT_TRUE(held.WaitUntilHeld());
    model->Shutdown();
    // Shutdown returns only after the worker has ended its run.
    EXPECT_EQ(Events(WorkerEvent::RunEnd), 1);
    EXPECT_EQ(view.Texts(IDC_STATUS), (std::vector<std::string>{"No device", "Connected"}))
        << "the stopped run's FAIL reaches no window";
    EXPECT_EQ(dongle->Model().FileIsOkCount(), 0u);
    EXPECT_LT(dongle->Model().DataReportCount(), 803u);
    // The stopped run leaves no handle open on the bus.
    EXPECT_EQ(bus.OpenHandleCount(), 0u);
}

TEST_F(ModelTest, ALockedHistoryHoldsNeitherTheResultNorTheClose)
{
    Open();
    ASSERT_TRUE(Runs().empty());  // the database exists before another program locks it
    // The history database is held locked by another program from here until Release.
    CHistoryLock lock(HistoryPath());
    auto dongle = PlugDongle(bus, DongleVariant::Dongle05C1);
    Arrive();
    // The run ends even though the history is locked.
    ASSERT_TRUE(WaitRunsEnded(1)) << "the run waited for the history";
    EXPECT_EQ(view.Text(IDC_STATUS), "PASS");
    // The model is destroyed while the lock is still held.
    model.reset();  // the window closes
    EXPECT_FALSE(lock.Released()) << "the close waited for the lock to go";

    // The run is kept, and the next write after the lock stores it with its own.
    lock.Release();
    RunRecord next;
    // The start and end are the same moment, taken from the wall clock now.
    next.startUtc = next.endUtc = WallClockIso(std::chrono::system_clock::now());
    next.result = "PASS";
    next.frontEnd = "cli";
    EXPECT_EQ(CHistoryRecorder(HistoryPath()).Record(next), RecordStatus::Stored);
    const std::vector<RunRecord> runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    // Both may have started in the same millisecond, so either may come first.
    const RunRecord& window = runs[0].frontEnd == "window" ? runs[0] : runs[1];
    EXPECT_EQ(window.frontEnd, "window");
    EXPECT_EQ(window.result, "PASS");
    EXPECT_EQ(window.variant, "1D79:05C1");
}

// The second worker waits behind the held first run when Shutdown is called.
TEST_F(ModelTest, ShutdownWithASecondWorkerWaitingStartsNoSecondRun)
{
    held.HoldAt(STEP_PAUSE_MS, 1);
    Open(&held);
    auto first = PlugDongle(bus, DongleVariant::Dongle05C1);
    Arrive();
    ASSERT_TRUE(held.WaitUntilHeld());
    bus.UnplugAll();
    Remove();
    auto second = PlugDongle(bus, DongleVariant::Dongle05C1);
    Arrive();
    ASSERT_TRUE(WaitEvents(WorkerEvent::Started, 2));
    model->Shutdown();
    // Shutdown ends the first run, and the waiting worker must then exit without beginning its
    // own.
    EXPECT_EQ(Events(WorkerEvent::RunBegin), 1) << "the waiting worker must not start a run after the close";
    EXPECT_TRUE(second->Model().Timeline().empty()) << "nothing was sent to the second dongle";
    EXPECT_EQ(bus.OpenHandleCount(), 0u);
}
