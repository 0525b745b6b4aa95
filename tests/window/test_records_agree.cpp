// SPDX-License-Identifier: MIT
// The window and the command line record the same run alike: each case runs
// the same dongle through the window model and through the command line's
// run, and both records must hold the outcome's word, step, kind, cause and
// versions, and the same facts of the dongle and the image.
#include <string>

#include "ModelFixture.h"
#include "cli/KeepResult.h"
#include "cli/UpgradeRun.h"
#include "device/DebugLog.h"
#include "device/SystemError.h"

namespace {

// Runs each case's dongle once through the window model and once through the command line's
// CUpgradeRun, each on a bus of its own, and reads back the single history record each path wrote.
// A RecordCase gives the dongle, its faults or open error, and whether only the version is read,
// along with the values both records must hold. The test checks both records against those values
// and against the image's facts. It then checks the fields that must differ by front end: the
// front end's name and the exit code. The window run goes first, then the command line's, with
// both debug sinks silenced around the pair.
struct RecordCase {
    const char* name;
    DongleVariant variant;
    DongleFaultPlan faults;
    int openError;  // the system's code for an interface that will not open; 0: it opens
    bool readVersion;
    // What both records hold
    RunKind kind;
    Outcome outcome;
    const char* failedStep;
    const char* cause;  // a part of it; empty: none
    const char* versionBefore;
    const char* versionAfter;
};

// GoogleTest prints a parameter through this overload; printing only the name keeps failure
// messages short.
void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

// Lets a case build its fault plan in one expression: a captureless lambda converts to this
// pointer and edits a default plan.
DongleFaultPlan Faults(void (*set)(DongleFaultPlan&))
{
    DongleFaultPlan faults;
    set(faults);
    return faults;
}

// An image from a package: every fact the history keeps of it is set, each to its own text.
FirmwareImage PackagedImage()
{
    // Starting from the built-in image keeps its data and sha256; only the facts the history keeps
    // are replaced, so each check compares a distinct text.
    FirmwareImage image = BuiltInFirmware();
    image.fileName = "q7-dongle-0001.0210.cab";
    image.version = "0001.0210";
    image.signature = "unsigned";
    image.keyFingerprint = "no key";
    image.componentId = "com.example.q7dongle.firmware";
    return image;
}

class RecordsAgree : public ModelTest, public ::testing::WithParamInterface<RecordCase> {
protected:
    // With no open error the ordinary dongle is plugged with the case's faults; otherwise a
    // CLockedDongle carries the open error and the fault plan goes unused.
    std::shared_ptr<CVirtualDongle> Plug(CVirtualHidBus& on) const
    {
        const RecordCase& c = GetParam();
        if (!c.openError)
            return PlugDongle(on, c.variant, c.faults);
        auto dongle = std::make_shared<CLockedDongle>(c.variant, c.openError);
        dongle->AttachTo(on, on.Plug(dongle));
        return dongle;
    }

    // Each path's record, and the serial of the dongle it ran on.
    RunRecord WindowRecord(const FirmwareImage& image, std::string& serial)
    {
        Open(nullptr, image);
        // The box is set before the dongle arrives, so the run that starts on arrival takes the
        // case's mode.
        view.SetChecked(GetParam().readVersion);
        const auto dongle = Plug(bus);
        serial = dongle->Serial();
        Arrive();
        EXPECT_TRUE(WaitRunsEnded(1));
        const std::vector<RunRecord> runs = Runs();
        EXPECT_EQ(runs.size(), 1u);
        // An empty record when no run was kept lets the later checks fail instead of indexing an
        // empty vector.
        return runs.empty() ? RunRecord{} : runs[0];
    }

    RunRecord CliRecord(const FirmwareImage& image, std::string& serial)
    {
        // A separate bus and clock keep the command line's run from seeing the window's dongle.
        CVirtualHidBus cliBus;
        CVirtualClock cliClock;
        const auto dongle = Plug(cliBus);
        serial = dongle->Serial();
        // A history file of its own, so this query finds only the command line's run.
        const std::string path = HistoryPath() + "-cli.sqlite3";
        std::string error;
        {
            CHistoryRecorder history(path);
            CKeepResult reporter;
            CUpgradeRun run(cliBus, cliClock, reporter, &history);
            RunOptions options;
            options.image = image;
            options.readVersionOnly = GetParam().readVersion;
            run.Run(options);
        }
        const auto runs = CHistory(path).Query(std::nullopt, error);
        // A failed query yields an empty optional with the reason in error.
        EXPECT_TRUE(runs) << error;
        EXPECT_EQ(runs ? runs->size() : 0u, 1u);
        return runs && !runs->empty() ? runs->front() : RunRecord{};
    }
};

TEST_P(RecordsAgree, TheWindowAndTheCommandLineRecordARunAlike)
{
    const RecordCase& c = GetParam();
    // Both sinks are silenced for the two runs and reset with empty functions afterwards.
    SetDebugSink([](std::string_view) {});
    SetPlatformDebugSink([](std::string_view) {});
    const FirmwareImage image = PackagedImage();
    std::string windowSerial, cliSerial;
    const RunRecord window = WindowRecord(image, windowSerial);
    const RunRecord cli = CliRecord(image, cliSerial);
    SetDebugSink({});
    SetPlatformDebugSink({});

    // Both records are held to the same expected values; the trace names the front end of a
    // failing check.
    for (const RunRecord* r : {&window, &cli}) {
        SCOPED_TRACE(r->frontEnd);
        EXPECT_EQ(r->result, ResultTextOf(c.outcome));
        EXPECT_EQ(r->failedStep, c.failedStep);
        EXPECT_EQ(r->kind, c.kind);
        // Needed because an empty expected cause always matches the find below at position 0; this
        // check alone tells an empty cause from a present one.
        EXPECT_EQ(r->cause.empty(), std::string(c.cause).empty()) << r->cause;
        EXPECT_NE(r->cause.find(c.cause), std::string::npos) << r->cause;
        EXPECT_EQ(r->versionBefore, c.versionBefore);
        EXPECT_EQ(r->versionAfter, c.versionAfter);
        EXPECT_EQ(r->variant, c.variant == DongleVariant::Gamepad2217 ? "0738:2217" : "1D79:05C1");
        EXPECT_FALSE(r->stopped);
        EXPECT_EQ(r->imageSha256, image.sha256);
        EXPECT_EQ(r->imageFile, image.fileName);
        EXPECT_EQ(r->releaseVersion, image.version);
        EXPECT_EQ(r->signature, image.signature);
        EXPECT_EQ(r->keyFingerprint, image.keyFingerprint);
        EXPECT_EQ(r->componentId, image.componentId);
        EXPECT_EQ(r->toolVersion, TEXT_TOOL_VERSION);
    }
    EXPECT_EQ(window.frontEnd, "window");
    EXPECT_EQ(cli.frontEnd, "cli");
    // The command line's code follows the outcome, while the window keeps none.
    EXPECT_EQ(window.exitCode, std::nullopt) << "a window run has no exit code";
    EXPECT_EQ(cli.exitCode, ExitCodeOf(c.outcome));
    // Each on a bus of its own, with the same dongle in the same place.
    EXPECT_EQ(window.cause, cli.cause);
    EXPECT_EQ(window.node, cli.node);
    EXPECT_EQ(window.port, cli.port);
    EXPECT_EQ(window.serial, windowSerial);
    EXPECT_EQ(cli.serial, cliSerial);
}

// Cases that fail at open expect neither version, since nothing was read; a read-version run that
// passes keeps only the version before.
const RecordCase kCases[] = {
    {"UpgradePasses",
     DongleVariant::Dongle05C1,
     {},
     0,
     false,
     RunKind::Upgrade,
     Outcome::Pass,
     "",
     "",
     "0001.0209",
     "0001.0209"},
    {"ChecksumsDiffer", DongleVariant::Dongle05C1, Faults([](DongleFaultPlan& f) { f.wrongReadBacks = 5; }), 0, false,
     RunKind::Upgrade, Outcome::Fail, "checksum read-back", "checksums differ", "0001.0209", ""},
    {"Unplugged", DongleVariant::Dongle05C1, Faults([](DongleFaultPlan& f) { f.unplugAtDataReport = 100; }), 0, false,
     RunKind::Upgrade, Outcome::Left, "data stream", "write: ", "0001.0209", ""},
    {"ReadsVersion",
     DongleVariant::Dongle05C1,
     {},
     0,
     true,
     RunKind::ReadVersion,
     Outcome::Pass,
     "",
     "",
     "0001.0209",
     ""},
    {"ReadsNoVersion", DongleVariant::Dongle05C1, Faults([](DongleFaultPlan& f) {
         // A Get Version reply spoiled this way fails that step and leaves both versions empty.
         f.replies[DongleCommand::GetVersion].junkBefore = 3;
         f.replies[DongleCommand::GetVersion].wrong = true;
     }),
     0, true, RunKind::ReadVersion, Outcome::Fail, "Get Version", "no \"Ver\" reply", "", ""},
    {"NoPermission",
     DongleVariant::Dongle05C1,
     {},
     SystemCodeOf(FailureKind::NoPermission),
     false,
     RunKind::Upgrade,
     Outcome::NoPermission,
     "open",
     "open: ",
     "",
     ""},
    {"Busy",
     DongleVariant::Dongle05C1,
     {},
     SystemCodeOf(FailureKind::Busy),
     true,
     RunKind::ReadVersion,
     Outcome::Fail,
     "open",
     "open: ",
     "",
     ""},
    {"GamepadSwitches",
     DongleVariant::Gamepad2217,
     {},
     0,
     false,
     RunKind::BeginDownload,
     Outcome::Switched,
     "",
     "",
     "0001.0209",
     ""},
    {"GamepadRefusesBeginDownload", DongleVariant::Gamepad2217, Faults([](DongleFaultPlan& f) {
         // Failing writes on the gamepad fail the run at Begin Download, after the version was
         // read.
         f.failWrites = {1, 2};
     }),
     0, false, RunKind::BeginDownload, Outcome::Fail, "Begin Download", "write: ", "0001.0209", ""},
    {"GamepadWithoutPermission",
     DongleVariant::Gamepad2217,
     {},
     SystemCodeOf(FailureKind::NoPermission),
     false,
     RunKind::BeginDownload,
     Outcome::NoPermission,
     "open",
     "open: ",
     "",
     ""},
};

// Each case's name becomes its test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Runs, RecordsAgree, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
