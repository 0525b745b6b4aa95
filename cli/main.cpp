// SPDX-License-Identifier: MIT
// q7-upgrade-cli: the upgrade without a window, for scripts, service benches
// and factory lines. The same device search, download sequence and image
// rules as the window; one dongle per run, or a station that upgrades every
// dongle that arrives.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/ConsoleStyle.h"
#include "cli/HistoryReports.h"
#include "cli/HistoryServer.h"
#include "cli/ImageOption.h"
#include "cli/NodeFilter.h"
#include "cli/QueuedOutput.h"
#include "cli/Reporter.h"
#include "cli/Simulate.h"
#include "cli/Slots.h"
#include "cli/Station.h"
#include "cli/SystemHid.h"
#include "cli/SystemWords.h"
#include "cli/Trace.h"
#include "cli/UpgradeRun.h"
#include "device/Clock.h"
#include "device/DebugLog.h"
#include "history/History.h"
#include "history/HistoryPlace.h"
#include "history/Timestamps.h"
#include "os/Interrupt.h"
#include "os/Paths.h"
#include "os/Terminal.h"
#include "protocol/Firmware.h"
#include "protocol/Version.h"
#include "res/resource.h"

namespace {

// Each exit code and what it means, as the outcome table has them.
std::string ExitCodesText()
{
    std::string text = "Exit codes:\n";
    for (const OutcomeRow& row : OUTCOMES)
        if (row.help)
            text += "  " + std::to_string(row.exitCode) + "  " + row.help + "\n";
    return text;
}

constexpr char STATION_TEXT[] =
    "Each dongle that is plugged in, or already is, gets a full upgrade at once, in a\n"
    "worker process of its own (this program's `upgrade --device NODE`), many at a time.\n"
    "A dongle plugged in again after its result gets a new run.\n"
    "@STOP@ A worker silent for longer than the reply\n"
    "timeout and 15 s is killed and its run fails (none with --reply-timeout 0).\n"
    "The image is read once: every worker gets the same bytes. A gamepad's run ends\n"
    "SWITCHED and counts as no unit: the dongle it becomes gets its own run.\n"
    "Then a summary: passed, failed, and the time per unit.\n"
    "With --simulate there is nothing to wait for: the station starts one worker per\n"
    "simulated dongle (rows sim1, sim2, ...) and ends by itself once each has its result.\n"
    "\n"
    "Exit codes:\n";

// The station's own: whether a run failed, not how.
std::string StationExitCodesText()
{
    std::string text = STATION_TEXT;
    // How a station stops is the system's own.
    text.replace(text.find("@STOP@"), 6, STATION_STOP_HELP);
    return text + "  " + std::to_string(ExitCodeOf(Outcome::Pass)) + "  no run failed\n" + "  " +
           std::to_string(ExitCodeOf(Outcome::Fail)) + "  a run failed\n" + "  " +
           std::to_string(ExitCodeOf(Outcome::Usage)) + "  " + RowOf(Outcome::Usage).help + "\n" + "  " +
           std::to_string(ExitCodeOf(Outcome::HistoryUnwritten)) +
           "  a run's record could be neither written to the history nor kept in its spool\n";
}

std::string VersionText()
{
    return std::string("q7-upgrade-cli ") + TEXT_TOOL_VERSION + "\n" + DescribeImage(BuiltInFirmware());
}

// One line: a station shows a worker's last line as the reason it ended.
int UsageError(const std::string& what)
{
    std::cerr << "q7-upgrade-cli: " << what << " (--help says more)\n";
    return ExitCodeOf(Outcome::Usage);
}

// The argument library's errors, in this tool's words.
std::string UsageText(const CLI::ParseError& e, const CLI::App& app, int argc, char** argv)
{
    const std::string what = e.what();
    auto after = [&](const std::string& mark) {
        const size_t at = what.find(mark);
        return at == std::string::npos ? std::string() : what.substr(at + mark.size());
    };
    // A mistyped command would otherwise only be told that a command is missing.
    if (argc > 1 && argv[1][0] != '-' && app.get_subcommands().empty())
        return std::string("unknown command '") + argv[1] +
               "' (commands: list, version, upgrade, station, history, "
               "check-image, help)";
    if (dynamic_cast<const CLI::RequiredError*>(&e) && what.find("subcommand") != std::string::npos)
        return "which command? list, version, upgrade, station, history, check-image or help";
    if (dynamic_cast<const CLI::ExtrasError*>(&e))
        return "not an option of this command: " + after("expected: ");
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e))
        return what.substr(0, what.find(':')) + " needs a value";
    return what;  // the option checks below: already in our words
}

// A number of seconds from `low` to 86400 (a day); `zero` says what 0 means.
CLI::Validator Seconds(double low, const std::string& takes)
{
    return CLI::Validator(
        [low, takes](const std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(v >= low && v <= 86400.0))
                return "takes " + takes + ", not '" + text + "'";
            return {};
        },
        "");
}

// A name that must name something: an empty one is an unset variable in a
// script, never "the default" (for --image that would be the placeholder).
CLI::Validator NotEmpty()
{
    return CLI::Validator([](const std::string& text)
                              -> std::string { return text.empty() ? "needs a value, not an empty one" : ""; },
                          "");
}

// "--image=" with nothing after it: the argument library would take the next
// argument as its value (`--image= --simulate` reads a file "--simulate").
std::optional<std::string> EmptyAssignment(const CLI::App& app, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--")
            break;
        if (!arg.starts_with("--") || !arg.ends_with("=") || arg.find('=') != arg.size() - 1)
            continue;
        const std::string name(arg.substr(0, arg.size() - 1));
        for (const CLI::App* command : app.get_subcommands({})) {
            const CLI::Option* option = command->get_option_no_throw(name);
            if (option && option->get_type_size() > 0 && option->get_expected_min() > 0)
                return name + ": needs a value, not an empty one";
        }
    }
    return std::nullopt;
}

// 64 hex digits, in either case.
CLI::Validator Sha256Text()
{
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            const bool hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                                 return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                             });
            return hex ? std::string() : "takes a SHA-256 of 64 hex digits, not '" + text + "'";
        },
        "");
}

bool SameHex(const std::string& a, const std::string& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

constexpr char ALLOW_REINSTALL_HELP[] =
    "Write a package's image also to a dongle that already runs its release (otherwise: CURRENT, nothing written)";
constexpr char ALLOW_OLDER_HELP[] =
    "Write a package's image also to a dongle that runs a newer release (otherwise refused, nothing written)";

CLI::Option* AddWaitOption(CLI::App& command, std::vector<double>& wait, const std::string& help)
{
    return command.add_option("--wait", wait, help)
        ->expected(0, 1)
        ->type_name("[SECONDS]")
        ->check(Seconds(0, "seconds to wait, 0 or more (0: for ever)"));
}

CLI::Validator ColorWord()
{
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            return ParseColorWhen(text) ? std::string() : "takes auto, always or never, not '" + text + "'";
        },
        "");
}

// How upgrade and station speak to a person at a terminal.
struct ConsoleArgs {
    std::string color = "auto";
    bool noBell = false;

    void AddTo(CLI::App& command)
    {
        command
            .add_option("--color", color,
                        "Colour the results: auto (on a terminal, unless NO_COLOR is set), "
                        "always or never")
            ->check(ColorWord())
            ->type_name("WHEN");
        command.add_flag("--no-bell", noBell, "No bell on FAIL and LEFT at a terminal");
    }
    ConsoleStyle Style(bool terminal) const
    {
        return ConsoleStyleFromEnvironment(ParseColorWhen(color).value_or(ColorWhen::Auto), !noBell, terminal);
    }
};

CLI::Option* AddServerOption(CLI::App& command, ServerChoice& server)
{
    return command
        .add_option("--history-server", server.conninfo,
                    "The factory's history server (PostgreSQL): a libpq connection string or postgresql:// URI, "
                    "without its password (that stays in the pgpass file). Default: $Q7_HISTORY_SERVER, else " +
                        HistoryServerSettingsPath())
        ->type_name("CONNINFO")
        ->check(NotEmpty());
}

// Who runs it, where, and whether each run must be on record: one definition
// for upgrade and station, whose workers get them on their command lines.
struct TraceArgs {
    std::string operatorName;
    std::string station;
    std::string lot;
    bool requireHistory = false;
    bool requireOperator = false;
    ServerChoice server;
    // What every --json line names as its session: a station's workers get the station's.
    std::string session = NewRunId();

    void AddTo(CLI::App& command)
    {
        command.add_option("--operator", operatorName, "Who runs it, kept in the history (default: $Q7_OPERATOR)")
            ->type_name("NAME");
        command.add_option("--station", station, "The station's name, kept in the history (default: the host name)")
            ->type_name("NAME")
            ->check(NotEmpty());
        command.add_option("--lot", lot, "The work order or batch, kept in the history")
            ->type_name("TEXT")
            ->check(NotEmpty());
        command.add_flag("--require-history", requireHistory,
                         "Fail (exit 6) when a run's record can be neither written to the history nor spooled");
        command.add_flag("--require-operator", requireOperator,
                         "Refuse to start (exit 2) unless an operator is named (--operator or $Q7_OPERATOR)");
        AddServerOption(command, server);
        // A station's workers: the station sends their runs to the server.
        command.add_flag("--no-history-server", server.off)->group("");
        command.add_option("--session", session)->group("")->check(NotEmpty());
    }
    std::string Operator() const { return operatorName.empty() ? DefaultOperator() : operatorName; }
    // Why the command may not start: a line that must know who ran each unit names nobody.
    std::string Refusal() const
    {
        const std::string name = Operator();
        if (requireOperator && name.find_first_not_of(" \t") == std::string::npos)
            return "--require-operator: no operator is named (--operator NAME, or Q7_OPERATOR in the environment)";
        return {};
    }
};

struct DeviceOptions {
    std::string device;
    std::optional<std::string> simulate;
    bool json = false;
    bool quiet = false;
    ConsoleArgs console;
};

// How long a command that has ended waits for the history server to take its run; after
// that the run waits in the local history for the next sync.
constexpr std::chrono::seconds SYNC_AT_EXIT_LIMIT{3};

// Version-only runs print the version text and nothing else, unless JSON is asked for.
class CVersionOnlyReporter : public IRunReporter {
public:
    void OnEvent(const RunEvent& e) override
    {
        const auto* r = e.As<ResultEvent>();
        if (!r)
            return;
        // The version, or "Read Fail", once the dongle was reached; otherwise why it was not.
        const RunResult& result = r->result;
        const bool reached = result.Passed() || (result.outcome == Outcome::Fail && result.failedStep != OPEN_STEP);
        std::cout << result.ResultText() << (reached || result.message.empty() ? "" : ": " + result.message) << '\n';
        // "Read Fail" is what the window shows; a script's log also gets why, as upgrade gives it.
        if (reached && !result.Passed())
            std::cerr << "q7-upgrade-cli: " << VerdictText(result)
                      << (result.message.empty() ? "" : ": " + result.message) << '\n';
    }
};

// In the order a run needs them: clock, platform, reporter, history, Ctrl-C, the run, its record and the server.
int RunOne(const DeviceOptions& d, const RunOptions& options, const TraceArgs& trace = {})
{
    std::string serverError;
    const auto sync = StartServerSync(trace.server, DefaultHistoryPath(), serverError);
    if (!serverError.empty())
        return UsageError(serverError);
    std::unique_ptr<IClock> clock;
    const bool virtualTime = UseVirtualTime(d.simulate.has_value(), std::getenv(SIMULATED_TIME_VARIABLE));
    if (virtualTime)
        clock = std::make_unique<CVirtualClock>();
    else
        clock = std::make_unique<CPreciseClock>();
    std::unique_ptr<IHidPlatform> system;
    std::unique_ptr<CSimulatedBus> simulated;
    IHidPlatform* platform;
    if (d.simulate) {
        std::string error;
        auto dongle = ParseSimulatedDongle(*d.simulate, error);
        if (!dongle)
            return UsageError(error);
        // Once it has taken a package's image, a simulated dongle runs that release: the version after shows it.
        dongle->versionAfterWrite =
            ParseVersionText(options.image ? options.image->version : BuiltInFirmware().version);
        // Named as the station names the port, so that its history tells them apart.
        simulated = std::make_unique<CSimulatedBus>(*dongle, d.device.empty() ? "virtual1" : d.device,
                                                    virtualTime ? clock.get() : nullptr);
        platform = &simulated->Platform();
    } else {
        system = CreateSystemHidPlatform();
        platform = system.get();
    }
    std::optional<CNodeFilterPlatform> filter;
    if (!d.device.empty())
        platform = &filter.emplace(*platform, d.device);

    CVersionOnlyReporter quiet;
    std::unique_ptr<IRunReporter> reporter;
    IRunReporter* report = &quiet;
    if (!options.readVersionOnly || d.json) {
        const OutputMode mode = ChooseOutputMode(d.json, STDOUT_FILENO);
        reporter = CreateReporter(
            mode, std::cout, d.console.Style(mode == OutputMode::Terminal), d.quiet,
            [] { return TerminalColumns(STDOUT_FILENO); }, trace.session);
        report = reporter.get();
    }
    CHistoryRecorder history;
    history.SetProgramName("q7-upgrade-cli");
    history.SetStamp(TEXT_TOOL_VERSION, trace.Operator());
    history.SetPlace(trace.station, trace.lot);
    CUpgradeRun run(*platform, *clock, *report, &history);
    Trace("run ready");
    if (simulated)
        run.SetResultHook([&](RunResult& r) {
            // Figures for benchmarks: how the reports left this process.
            r.minDataGapUs = simulated->Timed().MinDataGapUs();
            r.firstWriteMonoUs = simulated->Timed().FirstWriteMonoUs();
        });
    // As in the station: the first Ctrl-C lets a write in progress finish, the
    // second (or SIGTERM, a hang-up, a station that dies: its workers get SIGTERM then)
    // stops it now; either way the run is reported and recorded.
    int interrupts = 0;
    const CInterruptWatch stopper([&](Interruption what) {
        if (what == Interruption::Interrupt && ++interrupts == 1) {
            if (run.Finish())
                report->OnEvent(RunEvent(MessageEvent{"stopping after this run; Ctrl-C again to stop now"}));
            return;
        }
        if (what == Interruption::Interrupt)
            report->OnEvent(RunEvent(MessageEvent{"stopping now: the dongle will need a new upgrade"}));
        run.Stop();
    });
    // A reader that goes away (`| head -1`, a dead station) only means nobody is watching: the run goes on.
    IgnoreLostReader();
    const int code = run.Run(options).ExitCode();
    Trace("run done");
    if (sync) {
        // The result is out; now the record, then the server, each for a bounded time.
        history.Drain(CHistoryRecorder::RECORD_DEADLINE);
        if (!sync->Flush(SYNC_AT_EXIT_LIMIT))
            if (const std::string waiting = WaitingText(*sync); !waiting.empty())
                std::cerr << "q7-upgrade-cli: " << waiting << '\n';
    }
    return code;
}

int ListCommand(bool json, const std::optional<std::string>& simulate)
{
    std::unique_ptr<IHidPlatform> system;
    std::unique_ptr<CSimulatedBus> simulated;
    IHidPlatform* platform = nullptr;
    if (simulate) {
        std::string error;
        const auto dongle = ParseSimulatedDongle(*simulate, error);
        if (!dongle)
            return UsageError(error);
        simulated = std::make_unique<CSimulatedBus>(*dongle, "virtual1");
        platform = &simulated->Platform();
    } else {
        system = CreateSystemHidPlatform();
        platform = system.get();
    }
    const auto items = ListDongles(*platform);
    for (const auto& i : items) {
        if (json) {
            const nlohmann::json j = {{"node", i.node},          {"port", i.port},       {"serial", i.serial},
                                      {"path", i.path},          {"variant", i.variant}, {"access", i.access},
                                      {"simulated", i.simulated}};
            std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else {
            std::printf("%-14s %-24s %-16s %-10s %-14s %-10s %s\n", i.node.c_str(),
                        (i.port.empty() ? "-" : i.port).c_str(), (i.serial.empty() ? "-" : i.serial).c_str(),
                        i.variant.c_str(), i.access.c_str(), i.simulated ? "simulated" : "real", i.path.c_str());
        }
    }
    if (items.empty() && !json)
        std::printf("no dongle is plugged in\n");
    return ExitCodeOf(Outcome::Pass);
}

struct HistoryArgs {
    bool csv = false;
    bool json = false;
    bool wide = false;
    HistoryFilter filter;
    bool fromServer = false;  // --server
    ServerChoice server;
};

// `history` when the database could not be read: the spooled runs were shown, stderr said why.
constexpr int HISTORY_UNREADABLE_EXIT = 1;

int HistoryCommand(const HistoryArgs& a)
{
    CHistory history(DefaultHistoryPath());
    std::string error, unreadable;
    std::optional<std::vector<RunRecord>> runs;
    if (a.fromServer) {
        std::string ignored;
        runs = ServerHistoryRuns(a.server)(a.filter, ignored, error);
        if (!runs) {
            std::cerr << "q7-upgrade-cli: " << error << '\n';
            return ExitCodeOf(Outcome::Fail);
        }
    } else {
        runs = history.QueryReadable(a.filter, unreadable, error);
    }
    const std::string& path = history.Path().empty() ? "(no path)" : history.Path();
    if (!runs) {
        std::cerr << "q7-upgrade-cli: history " << path << ": " << error << '\n';
        return ExitCodeOf(Outcome::Usage);
    }
    // What can be read is shown; what cannot is said, and the exit code tells a script.
    if (!unreadable.empty())
        std::cerr << "q7-upgrade-cli: history " << path << ": " << unreadable << "; shown: only the " << runs->size()
                  << " run(s) waiting in " << history.SpoolPath() << '\n';
    if (a.json)
        WriteJsonLines(std::cout, *runs);
    else if (a.csv)
        WriteCsv(std::cout, *runs);
    else
        WriteTable(std::cout, *runs,
                   !a.wide && ChooseOutputMode(false, STDOUT_FILENO) == OutputMode::Terminal
                       ? static_cast<size_t>(std::max(TerminalColumns(STDOUT_FILENO), 0))
                       : 0);
    return unreadable.empty() ? ExitCodeOf(Outcome::Pass) : HISTORY_UNREADABLE_EXIT;
}

// How long a station's last lines wait for a reader that has stopped reading.
constexpr std::chrono::seconds OUTPUT_FLUSH_LIMIT{10};

// A run's progress, as the JSON and plain views write it: what a slow reader can do without.
bool IsProgressLine(std::string_view line)
{
    if (line.starts_with("{\"event\":\"progress\""))
        return true;
    // Plain: "sim3: 40%".
    const size_t colon = line.rfind(": ");
    if (colon == std::string_view::npos)
        return false;
    std::string_view rest = line.substr(colon + 2);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
        rest.remove_suffix(1);
    return rest.size() >= 2 && rest.size() <= 4 && rest.back() == '%' &&
           std::all_of(rest.begin(), rest.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

struct StationArgs {
    ConsoleArgs console;
    TraceArgs trace;
    std::string image;
    bool allowUnsigned = false;
    bool allowReinstall = false, allowOlder = false;
    std::string expectSha256, expectVersion;  // a work order's firmware
    unsigned maxParallel = 0;
    bool json = false;
    std::optional<std::string> simulate;
    std::optional<double> replyTimeout;
    bool requireServer = false;
    std::string slotsFile;       // the line's names for its ports
    std::string view = "table";  // on a terminal: the table, or the slots' tiles
};

// Whether the station may be handed a real dongle: it watches the system's HID, or simulates one that passes for real.
bool MayMeetRealDongles(const StationOptions& options)
{
    if (!options.simulate)
        return true;
    return std::any_of(options.simulate->begin(), options.simulate->end(), [](const std::string& words) {
        std::string error;
        const auto dongle = ParseSimulatedDongle(words, error);
        return dongle && dongle->real;
    });
}

// The station's image, read once into its private copy, and checked against the work order's.
// The exit code when the station must not start.
std::optional<int> LoadStationImage(const StationArgs& a, StationOptions& options,
                                    std::optional<CPrivateImageCopy>& imageCopy)
{
    // Read once: every worker gets these bytes, whatever happens to the user's file later.
    if (!a.image.empty()) {
        std::string error;
        firmware::Package package;
        const auto image = firmware::LoadPackageImage(a.image, a.allowUnsigned, error, &package);
        if (!image)
            return UsageError("--image " + error);
        SayIfUnverified(a.image, package);
        imageCopy.emplace(package, error);
        if (imageCopy->Path().empty()) {
            std::cerr << "q7-upgrade-cli: the station could not start: no copy of the image: " << error << '\n';
            return ExitCodeOf(Outcome::Fail);
        }
        options.imagePath = imageCopy->Path();
        options.image = *image;
        if (a.allowUnsigned)
            options.imageOptions.push_back("--allow-unsigned");
    }
    if (a.allowReinstall)
        options.imageOptions.push_back("--allow-reinstall");
    if (a.allowOlder)
        options.imageOptions.push_back("--allow-older");
    // A work order names the firmware: a station with another must not write a single dongle.
    if (!a.expectSha256.empty() && !SameHex(a.expectSha256, options.image.sha256))
        return UsageError("the image" + (a.image.empty() ? std::string(" built in") : " " + a.image) +
                          " has the SHA-256 " + options.image.sha256 + ", not " + a.expectSha256 +
                          " (--expect-sha256): the station did not start");
    const std::string& imageVersion = options.image.version;
    if (!a.expectVersion.empty() && !SameHex(imageVersion, a.expectVersion))
        return UsageError("the image" + (a.image.empty() ? std::string(" built in") : " " + a.image) +
                          (imageVersion.empty() ? std::string(" names no release version (only a package does)")
                                                : " is version " + imageVersion) +
                          ", not " + a.expectVersion + " (--expect-version): the station did not start");
    return std::nullopt;
}

// The simulated dongles, the slots, and whether a real dongle could get the image at all.
// The exit code when the station must not start.
std::optional<int> ReadStationPlaces(const StationArgs& a, StationOptions& options)
{
    if (a.simulate) {
        std::string error;
        options.simulate = ParseStationDongles(*a.simulate, error);
        if (!options.simulate)
            return UsageError(error);
    }
    if (!a.slotsFile.empty()) {
        std::string error;
        auto slots = CSlotMap::Read(a.slotsFile, error);
        if (!slots)
            return UsageError("--slots " + error);
        options.slots = std::move(*slots);
    }
    // A line of real dongles that would each refuse this image is told once, before the first dongle.
    if (const std::string refusal = RealDongleRefusal(options.image); !refusal.empty() && MayMeetRealDongles(options))
        return UsageError(refusal +
                          ": a real dongle would get nothing, so the station did not start (--simulate runs it "
                          "against simulated dongles)");
    return std::nullopt;
}

// --require-server: a line that must have every run on the server starts with it, asked once before any
// dongle is touched. The exit code when the station must not start.
std::optional<int> RequireServer(const StationArgs& a, bool named)
{
    if (!a.requireServer)
        return std::nullopt;
    if (!named)
        return UsageError("--require-server: no history server is named (--history-server, Q7_HISTORY_SERVER, " +
                          HistoryServerSettingsPath() + ")");
    std::string serverError;
    const auto settings = FindHistoryServer(a.trace.server.conninfo, serverError);
    CServerHistory probe(settings ? settings->conninfo : std::string());
    if (!probe.Connect(serverError)) {
        std::cerr << "q7-upgrade-cli: the station did not start (--require-server): " << serverError << '\n';
        return ExitCodeOf(Outcome::Fail);
    }
    return std::nullopt;
}

// The station, run with Ctrl-C and the requests to end reaching its loop, to its exit code.
int RunStation(const StationArgs& a, const StationOptions& options, CBackgroundSync* sync)
{
    // SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break, a closed terminal) go to the station's loop. A
    // reader that goes away must not end the station while dongles are half written.
    CStation* running = nullptr;
    std::mutex runningMutex;
    const CInterruptWatch interrupts([&](Interruption what) {
        std::lock_guard lock(runningMutex);
        if (running)
            what == Interruption::Interrupt ? running->Interrupt() : running->Terminate();
    });
    // Without it, Ctrl-C could not reach the station: no station then.
    if (!interrupts.Watching()) {
        std::cerr << "q7-upgrade-cli: the station could not start: " << interrupts.Error() << '\n';
        return ExitCodeOf(Outcome::Fail);
    }
    IgnoreLostReader();

    std::unique_ptr<IHidPlatform> system;
    if (!options.simulate)
        system = CreateSystemHidPlatform();
    const OutputMode mode = ChooseOutputMode(a.json, STDOUT_FILENO);
    // Lines for a pipe or a log go through a queue: a reader that stops reading never holds up the loop
    // (SIGTERM, the watchdog); only progress is dropped while it lags. A table redraws itself anyway.
    std::optional<CQueuedOutput> queued;
    if (mode != OutputMode::Terminal)
        queued.emplace(std::cout, IsProgressLine);
    std::ostream& out = queued ? queued->Stream() : std::cout;
    const auto view =
        CreateStationView(mode, out, STDOUT_FILENO, a.console.Style(mode == OutputMode::Terminal), a.trace.session,
                          a.view == "slots" ? StationLayout::Slots : StationLayout::Table, options.slots.Names());
    CHistoryRecorder history;
    history.SetProgramName("q7-upgrade-cli");
    // The runs the station records itself (a worker lost or stopped by the watchdog) name the tool and operator too.
    history.SetStamp(TEXT_TOOL_VERSION, options.operatorName);
    history.SetPlace(options.station, options.lot);
    // Opened now, with the spool's room kept: a disk that fills up during the session still takes its records.
    history.Prepare();
    CStation station(options, system.get(), *view, &history);
    station.SetServerSync(sync);
    {
        std::lock_guard lock(runningMutex);
        running = &station;
    }
    StationSummary summary;
    Trace("station ready");
    const bool ran = station.Run(summary);
    {
        std::lock_guard lock(runningMutex);
        running = nullptr;  // the watch outlives the station
    }
    if (!ran) {
        std::cerr << "q7-upgrade-cli: the station could not start: " << std::strerror(errno) << '\n';
        return ExitCodeOf(Outcome::Fail);
    }
    Trace("station exit");
    const int code = StationExitCode(summary);
    // A reader that does not take the last lines (the results, the summary) in this long is not
    // waited for: the runs are in the history. A write stuck in the pipe would block the exit too.
    if (queued && !queued->Flush(OUTPUT_FLUSH_LIMIT))
        std::_Exit(code);
    return code;
}

int StationCommand(const StationArgs& a, bool verbose)
{
    if (const std::string refusal = a.trace.Refusal(); !refusal.empty())
        return UsageError(refusal);
    StationOptions options;
    std::optional<CPrivateImageCopy> imageCopy;
    if (const std::optional<int> refused = LoadStationImage(a, options, imageCopy))
        return *refused;
    if (const std::optional<int> refused = ReadStationPlaces(a, options))
        return *refused;
    options.maxParallel = a.maxParallel;
    options.replyTimeoutS = a.replyTimeout;
    options.silenceLimit = WorkerSilenceLimit(a.replyTimeout);
    options.verbose = verbose;
    options.operatorName = a.trace.Operator();
    options.requireHistory = a.trace.requireHistory;
    options.station = a.trace.station.empty() ? HostName() : a.trace.station;
    options.lot = a.trace.lot;
    options.session = a.trace.session;
    std::string serverError;
    const auto sync = StartServerSync(a.trace.server, DefaultHistoryPath(), serverError);
    if (!serverError.empty())
        return UsageError(serverError);
    if (const std::optional<int> refused = RequireServer(a, sync != nullptr))
        return *refused;
    return RunStation(a, options, sync.get());
}

// Each command: its options, added to the program in its constructor, and what it does once parsed.

// What every command has: its subcommand, and whether it was given. The options are bound to the
// members of the command that adds them, so a command stays where it was made.
class CCommand {
public:
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;
    bool Parsed() const { return m_command->parsed(); }

protected:
    explicit CCommand(CLI::App* command) : m_command(command) {}
    CLI::App* const m_command;
};

class CListCommand : public CCommand {
public:
    explicit CListCommand(CLI::App& app)
        : CCommand(app.add_subcommand("list", "Every present interface with the dongle's or the gamepad's ids"))
    {
        m_command->add_flag("--json", m_json, "One JSON object per interface");
        m_command->add_option("--simulate", m_simulate, "A simulated dongle on a bus of its own, to try the list")
            ->expected(0, 1)
            ->default_str("");
        m_command->footer("Exit codes:\n  0  the list, also an empty one\n  2  bad usage\n");
    }
    int Run() const { return ListCommand(m_json, m_simulate); }

private:
    bool m_json = false;
    std::optional<std::string> m_simulate;
};

class CVersionCommand : public CCommand {
public:
    explicit CVersionCommand(CLI::App& app)
        : CCommand(app.add_subcommand("version", "Read the dongle's firmware version, and nothing else"))
    {
        m_command->add_option("--device", m_device.device, DEVICE_OPTION_HELP)->check(NotEmpty());
        m_command->add_flag("--json", m_device.json, "One JSON object per event");
        m_waitOption = AddWaitOption(*m_command, m_wait,
                                     "Wait for a dongle to arrive: SECONDS, or for ever without a value or with 0");
        m_command
            ->add_option("--simulate", m_device.simulate,
                         std::string("A simulated dongle instead of ") + SYSTEM_HID_NAME)
            ->expected(0, 1)
            ->default_str("");
    }
    CLI::App& Command() const { return *m_command; }
    int Run() const
    {
        RunOptions options;
        options.node = m_device.device;
        options.readVersionOnly = true;
        options.replyTimeoutMs = DEFAULT_REPLY_TIMEOUT_S * 1000;
        if (m_waitOption->count() > 0)
            options.waitSeconds = m_wait.empty() ? 0.0 : m_wait.front();
        const int code = RunOne(m_device, options);
        Trace("torn down");  // the history closed, the simulated bus gone
        return code;
    }

private:
    DeviceOptions m_device;
    std::vector<double> m_wait;
    CLI::Option* m_waitOption;
};

class CUpgradeCommand : public CCommand {
public:
    explicit CUpgradeCommand(CLI::App& app) : CCommand(app.add_subcommand("upgrade", "One full upgrade of one dongle"))
    {
        AddImageOptions();
        AddStationsOptions();
        m_waitOption = AddWaitOption(*m_command, m_wait,
                                     "Wait for a dongle to arrive: SECONDS, or for ever without a value or with 0. A "
                                     "gamepad sent to download mode is then followed to the dongle it comes back as");
        m_command
            ->add_option("--reply-timeout", m_replyTimeout,
                         "Seconds to wait for each reply (0: for as long as the dongle stays)")
            ->type_name("SECONDS")
            ->check(Seconds(0, "seconds from 0 to 86400 (0: for as long as the dongle stays)"));
        m_command->add_flag("--json", m_device.json, "One JSON object per event");
        m_command->add_flag("-q,--quiet", m_device.quiet, "Print the result line and nothing else");
        m_trace.AddTo(*m_command);
        m_device.console.AddTo(*m_command);
        m_command
            ->add_option("--simulate", m_device.simulate,
                         std::string("A simulated dongle instead of ") + SYSTEM_HID_NAME +
                             ": WORDS joined by '+' (see below)")
            ->expected(0, 1)
            ->default_str("");
        m_command->footer(ExitCodesText() + "\n" + SIMULATE_WORDS_HELP);
    }

    int Run() const
    {
        RunOptions options;
        options.node = m_device.device;
        if (!m_imagePath.empty()) {
            if (const std::optional<int> refused = LoadImage(options))
                return *refused;
        }
        if (m_waitOption->count() > 0)
            options.waitSeconds = m_wait.empty() ? 0.0 : m_wait.front();
        options.replyTimeoutMs = static_cast<uint32_t>(m_replyTimeout * 1000);
        options.requireHistory = m_trace.requireHistory;
        options.allowReinstall = m_allowReinstall;
        options.allowOlder = m_allowOlder;
        options.runId = m_runId;
        if (const std::string refusal = m_trace.Refusal(); !refusal.empty())
            return UsageError(refusal);
        options.slot = m_slot;
        options.followsRunId = m_followsRun;
        const int code = RunOne(m_device, options, m_trace);
        Trace("torn down");  // the history closed, the simulated bus gone
        return code;
    }

private:
    void AddImageOptions()
    {
        m_command->add_option("--device", m_device.device, DEVICE_OPTION_HELP)->check(NotEmpty());
        m_command
            ->add_option("--image", m_imagePath,
                         "The vendor's firmware package (.cab), or image (exactly 50,584 bytes, with FILE.jcat beside "
                         "it when signed), instead of the built-in one")
            ->check(NotEmpty());
        m_command->add_flag("--allow-unsigned", m_allowUnsigned,
                            "Write an image no trusted key vouches for, in a build that trusts keys");
        m_command->add_flag("--allow-reinstall", m_allowReinstall, ALLOW_REINSTALL_HELP);
        m_command->add_flag("--allow-older", m_allowOlder, ALLOW_OLDER_HELP);
    }

    // What only a station gives its workers; no help shows them.
    void AddStationsOptions()
    {
        // The hash of the image it loaded, which the file must still have.
        m_command->add_option("--image-sha256", m_imageSha256)->group("");
        // The name of the user's file, which its private copy does not have.
        m_command->add_option("--image-file", m_imageFileName)->group("");
        // The id its run is recorded under, by the worker or else by the station.
        m_command->add_option("--run-id", m_runId)->group("");
        // The slot of the port it was started for.
        m_command->add_option("--slot", m_slot)->group("")->check([](const std::string& name) {
            return SlotNameError(name);
        });
        // The run of the gamepad that switched on this port, whose dongle this is.
        m_command->add_option("--follows-run", m_followsRun)->group("");
    }

    // The image --image names, into `options`; the exit code when it is refused.
    std::optional<int> LoadImage(RunOptions& options) const
    {
        std::string error;
        firmware::Package package;
        options.image = firmware::LoadPackageImage(m_imagePath, m_allowUnsigned, error, &package);
        if (!options.image)
            return UsageError("--image " + error);
        // A station's worker: the station said so once already.
        if (m_imageSha256.empty())
            SayIfUnverified(m_imagePath, package);
        if (!m_imageFileName.empty())
            options.image->fileName = m_imageFileName;
        if (!m_imageSha256.empty() && options.image->sha256 != m_imageSha256)
            return UsageError("--image " + m_imagePath + " is not the image the station loaded (SHA-256 " +
                              options.image->sha256 + ", not " + m_imageSha256 + ")");
        return std::nullopt;
    }

    DeviceOptions m_device;
    std::string m_imagePath;
    std::vector<double> m_wait;
    CLI::Option* m_waitOption;
    double m_replyTimeout = DEFAULT_REPLY_TIMEOUT_S;
    TraceArgs m_trace;
    bool m_allowUnsigned = false, m_allowReinstall = false, m_allowOlder = false;
    std::string m_imageSha256, m_imageFileName, m_runId, m_slot, m_followsRun;
};

class CStationCommand : public CCommand {
public:
    explicit CStationCommand(CLI::App& app)
        : CCommand(app.add_subcommand("station", "Upgrade every dongle that is plugged in, many at once, until Ctrl-C"))
    {
        AddImageOptions();
        AddLineOptions();
        m_replyOption = m_command
                            ->add_option("--reply-timeout", m_replyTimeout,
                                         "Seconds to wait for each reply (0: for as long as the dongle stays)")
                            ->check(Seconds(0, "seconds from 0 to 86400 (0: for as long as the dongle stays)"));
        m_command->add_flag("--json", m_args.json, "One JSON object per event, each naming its node");
        m_command->add_flag("--require-server", m_args.requireServer,
                            "Refuse to start while the factory's history server cannot be reached");
        m_command
            ->add_option("--simulate", m_args.simulate,
                         std::string("Simulated dongles instead of ") + SYSTEM_HID_NAME +
                             ": a count, or one entry of WORDS per dongle, comma-separated "
                             "(e.g. ok,wrong-readbacks=5,complete=silent); ends once all have results")
            ->expected(0, 1)
            ->default_str("");
        m_args.trace.AddTo(*m_command);
        m_args.console.AddTo(*m_command);
        m_command->footer(StationExitCodesText() + "\n" + SIMULATE_WORDS_HELP);
    }
    int Run(bool verbose)
    {
        if (m_replyOption->count() > 0)
            m_args.replyTimeout = m_replyTimeout;
        return StationCommand(m_args, verbose);
    }

private:
    // Which image, and what the work order says it must be.
    void AddImageOptions()
    {
        m_command
            ->add_option("--image", m_args.image,
                         "The vendor's firmware package (.cab), or image (exactly 50,584 bytes, with FILE.jcat beside "
                         "it when signed), instead of the built-in one")
            ->check(NotEmpty());
        m_command->add_flag("--allow-unsigned", m_args.allowUnsigned,
                            "Write an image no trusted key vouches for, in a build that trusts keys");
        m_command->add_flag("--allow-reinstall", m_args.allowReinstall, ALLOW_REINSTALL_HELP);
        m_command->add_flag("--allow-older", m_args.allowOlder, ALLOW_OLDER_HELP);
        m_command
            ->add_option("--expect-sha256", m_args.expectSha256,
                         "Start only if the image's SHA-256 is HEX (a work order's firmware)")
            ->type_name("HEX")
            ->check(Sha256Text());
        m_command
            ->add_option("--expect-version", m_args.expectVersion,
                         "Start only if the package's release is VERSION, in the dongle's form (e.g. 0001.0210)")
            ->type_name("VERSION")
            ->check(NotEmpty());
    }

    // How the line runs: how many at once, its slots, how a terminal shows them.
    void AddLineOptions()
    {
        m_command
            ->add_option("--max-parallel", m_args.maxParallel,
                         "At most N upgrades at once, the others wait (0: no limit, the default)")
            ->check(CLI::Range(0u, 4096u));
        m_command
            ->add_option("--slots", m_args.slotsFile,
                         "The line's names for its USB ports, one 'PORT SLOT' pair a line (# comments), shown and "
                         "recorded with each run")
            ->type_name("FILE")
            ->check(NotEmpty());
        m_command
            ->add_option("--view", m_args.view,
                         "On a terminal: 'table' (a row per dongle, the default) or 'slots' (a large tile per slot, "
                         "to read from afar)")
            ->type_name("table|slots")
            ->check(CLI::IsMember({"table", "slots"}));
    }

    StationArgs m_args;
    double m_replyTimeout = DEFAULT_REPLY_TIMEOUT_S;
    CLI::Option* m_replyOption;
};

// `history`, with its reports and its two commands for the factory's server.
class CHistoryCommands : public CCommand {
public:
    explicit CHistoryCommands(CLI::App& app)
        : CCommand(app.add_subcommand("history", "Every recorded run, from the window or the command line"))
    {
        auto* csvFlag =
            m_command->add_flag("--csv", m_args.csv, "Comma-separated values with a header row; times in UTC");
        m_command->add_flag("--json", m_args.json, "One JSON object per run, every field; times in UTC")
            ->excludes(csvFlag);
        m_command->add_flag("--wide", m_args.wide,
                            "Every column of the table, however wide; on a terminal it otherwise drops the least "
                            "telling columns until it fits (piped: every column)");
        AddHistoryFilters(*m_command, m_args.filter, true);
        m_command->add_flag("--server", m_args.fromServer,
                            "The runs of every station, from the factory's history server, not this computer's");
        AddServerOption(*m_command, m_args.server);
        // `history report` and `history attention`.
        m_reports.emplace(*m_command, CHistoryReports::Shared{m_args.filter, m_args.csv, m_args.json, m_args.wide});
        m_command->footer(
            "The table shows times in local time with their offset from UTC.\n\nExit codes:\n  0  the "
            "runs, also none\n  1  the history could not be read: only the runs waiting in its spool are shown,\n"
            "     and stderr says why; with --server: the server could not be asked\n  2  bad usage\n");
        AddSync();
        AddServerInit();
    }

    // The exit code of the history command that was given; none when none was.
    std::optional<int> Run() const
    {
        if (m_sync->parsed())
            return HistorySyncCommand(m_syncServer);
        if (m_serverInit->parsed())
            return HistoryServerInitCommand(m_initServer, m_roles);
        if (!m_command->parsed())
            return std::nullopt;
        if (m_args.fromServer)
            if (const std::string error = ServerUsageError(m_args.server); !error.empty())
                return UsageError(error);
        const auto code = m_args.fromServer
                              ? m_reports->Run(ServerHistoryRuns(m_args.server), ExitCodeOf(Outcome::Fail))
                              : m_reports->Run(LocalHistoryRuns(DefaultHistoryPath()), ExitCodeOf(Outcome::Usage));
        if (code)
            return *code;
        return HistoryCommand(m_args);
    }

private:
    void AddSync()
    {
        m_sync = m_command->add_subcommand(
            "sync", "Send the runs that wait in this computer's history to the factory's history server");
        AddServerOption(*m_sync, m_syncServer);
        m_sync->footer(
            "Prints how many runs went and how many still wait.\n\nExit codes:\n  0  nothing waits\n"
            "  1  runs still wait: the server could not take them (stderr says why)\n  2  bad usage\n");
    }

    void AddServerInit()
    {
        m_serverInit = m_command->add_subcommand(
            "server-init",
            "Create the factory's history tables on the server, or bring them up to date (as the database's owner)");
        AddServerOption(*m_serverInit, m_initServer);
        m_serverInit->add_option("--station-role", m_roles.station, "The role whose members may only add runs")
            ->type_name("ROLE")
            ->capture_default_str();
        m_serverInit->add_option("--quality-role", m_roles.quality, "The role whose members may only read runs")
            ->type_name("ROLE")
            ->capture_default_str();
        m_serverInit->footer(
            "Prints the GRANT statements for the database's owner to apply.\n\nExit codes:\n"
            "  0  the tables are up to date\n  1  the server could not be reached or refused\n"
            "  2  bad usage\n");
    }

    HistoryArgs m_args;
    std::optional<CHistoryReports> m_reports;
    CLI::App* m_sync;
    ServerChoice m_syncServer;
    CLI::App* m_serverInit;
    ServerChoice m_initServer;
    ServerRoles m_roles;
};

class CCheckImageCommand : public CCommand {
public:
    explicit CCheckImageCommand(CLI::App& app)
        : CCommand(app.add_subcommand(
              "check-image",
              "Check a firmware package or image without a dongle: format, devices, version, checksum, signature"))
    {
        m_command->add_option("FILE", m_file, "The package (.cab) or image file")->required();
        m_command->add_flag("--json", m_json, "One JSON object");
        m_command->footer(
            "Exit codes:\n  0  a real dongle gets it in this build (signed by a trusted key, for this dongle)\n"
            "  1  usable, but unverified: unsigned, or signed with no trusted key to check it\n"
            "  2  refused: no dongle gets it, or only simulated ones (the reason is given)\n");
    }
    int Run() const { return CheckImageCommand(m_file, m_json); }

private:
    std::string m_file;
    bool m_json = false;
};

class CHelpCommand : public CCommand {
public:
    explicit CHelpCommand(CLI::App& app)
        : CCommand(app.add_subcommand("help", "Help on the program, or on one COMMAND"))
    {
        m_command->add_option("COMMAND", m_topic, "The command");
    }
    int Run(const CLI::App& app) const
    {
        if (m_topic.empty()) {
            std::cout << app.help();
            return ExitCodeOf(Outcome::Pass);
        }
        for (const CLI::App* command : app.get_subcommands({}))
            if (command->get_name() == m_topic && command != m_command) {
                std::cout << command->help(app.get_name());
                return ExitCodeOf(Outcome::Pass);
            }
        return UsageError("no command '" + m_topic + "' to help with");
    }

private:
    std::string m_topic;
};

}  // namespace

int main(int argc, char** argv)
{
    Trace("main");
    // Station workers are started through /proc/self/exe: keep the tool's own name in ps and top.
    SetProgramName("q7-upgrade-cli");
    UseUtf8Arguments(argc, argv);
    PrepareOutput();
    CLI::App app{"Upgrades the Q7 dongle's firmware without a window.", "q7-upgrade-cli"};
    app.set_version_flag("--version", VersionText());
    app.require_subcommand(1);
    // -v after the command works as before it: the program's options fall through to it.
    app.fallthrough();
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "The device search's and the system calls' debug lines on stderr");

    const CListCommand list(app);
    const CVersionCommand version(app);
    const CUpgradeCommand upgrade(app);
    CStationCommand station(app);
    const CHistoryCommands historyCommands(app);
    const CCheckImageCommand checkImage(app);
    const CHelpCommand help(app);

    // Set last, so that no command takes the program's exit codes for its own.
    app.footer(ExitCodesText());
    version.Command().footer(ExitCodesText());
    if (const auto empty = EmptyAssignment(app, argc, argv))
        return UsageError(*empty);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        return UsageError(UsageText(e, app, argc, argv));
    }

    if (help.Parsed())
        return help.Run(app);
    if (checkImage.Parsed())
        return checkImage.Run();

    Trace("parsed");
    // A script's stderr is for what went wrong; the search's own lines only when asked for.
    if (!verbose) {
        SetDebugSink([](std::string_view) {});
        SetPlatformDebugSink([](std::string_view) {});
    }

    if (list.Parsed())
        return list.Run();
    if (const std::optional<int> code = historyCommands.Run())
        return *code;
    if (station.Parsed())
        return station.Run(verbose);
    if (version.Parsed())
        return version.Run();
    return upgrade.Run();
}
