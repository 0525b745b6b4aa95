// SPDX-License-Identifier: MIT
// q7-upgrade-cli: the upgrade without a window, for scripts, service benches
// and factory lines. The same device search, download sequence and image
// rules as the window; one dongle per run, or a station that upgrades every
// dongle that arrives.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/NodeFilter.h"
#include "cli/Reporter.h"
#include "cli/Simulate.h"
#include "cli/Station.h"
#include "cli/SystemHid.h"
#include "cli/Trace.h"
#include "cli/UpgradeRun.h"
#include "device/Clock.h"
#include "device/DebugLog.h"
#include "history/History.h"
#include "history/Timestamps.h"
#include "os/Interrupt.h"
#include "os/Paths.h"
#include "os/Terminal.h"
#include "protocol/Firmware.h"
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
    "Runs until Ctrl-C (SIGINT) or SIGTERM. The first Ctrl-C lets the running upgrades\n"
    "finish and starts no more; a second one, or SIGTERM, stops them (each of those runs\n"
    "fails and is recorded). Then a summary: passed, failed, and the time per unit.\n"
    "With --simulate there is nothing to wait for: the station starts one worker per\n"
    "simulated dongle (rows sim1, sim2, ...) and ends by itself once each has its result.\n"
    "\n"
    "Exit codes:\n";

// The station's own: whether a run failed, not how.
std::string StationExitCodesText()
{
    return std::string(STATION_TEXT) + "  " + std::to_string(ExitCodeOf(Outcome::Pass)) + "  no run failed\n" + "  " +
           std::to_string(ExitCodeOf(Outcome::Fail)) + "  a run failed\n" + "  " +
           std::to_string(ExitCodeOf(Outcome::Usage)) + "  " + RowOf(Outcome::Usage).help + "\n";
}

std::string VersionText()
{
    return std::string("q7-upgrade-cli ") + TEXT_TOOL_VERSION + "\n" + DescribeImage(BuiltInFirmware());
}

int UsageError(const std::string& what)
{
    std::cerr << "q7-upgrade-cli: " << what << "\nRun with --help for more information.\n";
    return ExitCodeOf(Outcome::Usage);
}

struct DeviceOptions {
    std::string device;
    std::optional<std::string> simulate;
    bool json = false;
};

int RunOne(const DeviceOptions& d, const RunOptions& options)
{
    std::unique_ptr<IClock> clock;
    if (UseVirtualTime(d.simulate.has_value(), std::getenv(SIMULATED_TIME_VARIABLE)))
        clock = std::make_unique<CVirtualClock>();
    else
        clock = std::make_unique<CPreciseClock>();
    std::unique_ptr<IHidPlatform> system;
    std::unique_ptr<CSimulatedBus> simulated;
    IHidPlatform* platform;
    if (d.simulate) {
        std::string error;
        const auto dongle = ParseSimulatedDongle(*d.simulate, error);
        if (!dongle)
            return UsageError(error);
        // Named as the station names the port, so that its history tells them apart.
        simulated = std::make_unique<CSimulatedBus>(*dongle, d.device.empty() ? "virtual1" : d.device);
        platform = &simulated->Platform();
    } else {
        system = CreateSystemHidPlatform();
        platform = system.get();
    }
    std::optional<CNodeFilterPlatform> filter;
    if (!d.device.empty())
        platform = &filter.emplace(*platform, d.device);

    // Version-only runs print the version text and nothing else, unless JSON is asked for.
    class CQuiet : public IRunReporter {
    public:
        void OnEvent(const RunEvent& e) override
        {
            const auto* r = e.As<ResultEvent>();
            if (!r)
                return;
            // The version, or "Read Fail", once the dongle was reached; otherwise why it was not.
            const RunResult& result = r->result;
            const bool reached = result.Passed() || (result.outcome == Outcome::Fail && result.failedStep != OPEN_STEP);
            std::cout << result.ResultText() << (reached || result.message.empty() ? "" : ": " + result.message)
                      << '\n';
        }
    } quiet;
    std::unique_ptr<IRunReporter> reporter;
    IRunReporter* report = &quiet;
    if (!options.readVersionOnly || d.json) {
        reporter = CreateReporter(ChooseOutputMode(d.json, STDOUT_FILENO), std::cout);
        report = reporter.get();
    }
    CHistoryRecorder history;
    CUpgradeRun run(*platform, *clock, *report, &history);
    Trace("run ready");
    if (simulated)
        run.SetResultHook([&](RunResult& r) {
            // Figures for benchmarks: how the reports left this process.
            r.minDataGapUs = simulated->Timed().MinDataGapUs();
            r.firstWriteMonoUs = simulated->Timed().FirstWriteMonoUs();
        });
    // Ctrl-C, SIGINT and SIGTERM end the run in progress cleanly, so that it is still reported and recorded.
    const CInterruptWatch stopper([&run](Interruption) { run.Stop(); });
    const int code = run.Run(options).ExitCode();
    Trace("run done");
    return code;
}

int ListCommand(bool json)
{
    const auto platform = CreateSystemHidPlatform();
    const auto items = ListDongles(*platform);
    for (const auto& i : items) {
        if (json) {
            const nlohmann::json j = {{"node", i.node},
                                      {"path", i.path},
                                      {"variant", i.variant},
                                      {"access", i.access},
                                      {"simulated", i.simulated}};
            std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else {
            std::printf("%-14s %-10s %-14s %-10s %s\n", i.node.c_str(), i.variant.c_str(), i.access.c_str(),
                        i.simulated ? "simulated" : "real", i.path.c_str());
        }
    }
    if (items.empty() && !json)
        std::printf("no dongle is plugged in\n");
    return ExitCodeOf(Outcome::Pass);
}

struct HistoryArgs {
    bool csv = false;
    bool json = false;
    HistoryFilter filter;
};

int HistoryCommand(const HistoryArgs& a)
{
    CHistory history(DefaultHistoryPath());
    std::string error;
    const auto runs = history.Query(a.filter, error);
    if (!runs) {
        const std::string& path = history.Path().empty() ? "(no path)" : history.Path();
        std::cerr << "q7-upgrade-cli: history " << path << ": " << error << '\n';
        return ExitCodeOf(Outcome::Fail);
    }
    if (a.json)
        WriteJsonLines(std::cout, *runs);
    else if (a.csv)
        WriteCsv(std::cout, *runs);
    else
        WriteTable(std::cout, *runs);
    return ExitCodeOf(Outcome::Pass);
}

struct StationArgs {
    std::string image;
    unsigned maxParallel = 0;
    bool json = false;
    std::optional<std::string> simulate;
    std::optional<double> replyTimeout;
};

int StationCommand(const StationArgs& a, bool verbose)
{
    StationOptions options;
    options.imageSha256 = BuiltInFirmware().sha256;
    if (!a.image.empty()) {
        std::string error;
        const auto image = LoadFirmwareFile(a.image, error);
        if (!image)
            return UsageError("--image " + error);
        // The workers read it again; they must find the same file. UTF-8 both ways on every platform.
        const std::u8string absolute =
            std::filesystem::absolute(std::u8string(a.image.begin(), a.image.end())).u8string();
        options.imagePath = std::string(absolute.begin(), absolute.end());
        options.imageSha256 = image->sha256;
    }
    if (a.simulate) {
        std::string error;
        options.simulate = ParseStationDongles(*a.simulate, error);
        if (!options.simulate)
            return UsageError(error);
    }
    options.maxParallel = a.maxParallel;
    options.replyTimeoutS = a.replyTimeout;
    options.verbose = verbose;

    // SIGINT and SIGTERM (Ctrl-C and Ctrl-Break) go to the station's loop. A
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
    const auto view = CreateStationView(ChooseOutputMode(a.json, STDOUT_FILENO), std::cout, STDOUT_FILENO);
    CHistoryRecorder history;
    CStation station(options, system.get(), *view, &history);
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
    return StationExitCode(summary);
}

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
    app.footer(ExitCodesText());
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "The device search's and the system calls' debug lines on stderr");

    bool listJson = false;
    auto* list = app.add_subcommand("list", "Every present interface with the dongle's or the gamepad's ids");
    list->add_flag("--json", listJson, "One JSON object per interface");

    DeviceOptions versionDevice;
    auto* version = app.add_subcommand("version", "Read the dongle's firmware version, and nothing else");
    version->add_option("--device", versionDevice.device, "The dongle's node, e.g. /dev/hidraw3");
    version->add_flag("--json", versionDevice.json, "One JSON object per event");
    version->add_option("--simulate", versionDevice.simulate, "A simulated dongle instead of hidraw")
        ->expected(0, 1)
        ->default_str("");

    DeviceOptions upgradeDevice;
    std::string imagePath;
    std::vector<double> wait;
    double replyTimeout = DEFAULT_REPLY_TIMEOUT_S;
    auto* upgrade = app.add_subcommand("upgrade", "One full upgrade of one dongle");
    upgrade->add_option("--device", upgradeDevice.device, "The dongle's node, e.g. /dev/hidraw3");
    upgrade->add_option("--image", imagePath, "The vendor's image (exactly 50,584 bytes) instead of the built-in one");
    auto* waitOption =
        upgrade->add_option("--wait", wait, "Wait for a dongle to arrive: for ever, or SECONDS")->expected(0, 1);
    upgrade
        ->add_option("--reply-timeout", replyTimeout,
                     "Seconds to wait for each reply (0: for as long as the dongle stays)")
        ->check(CLI::Range(0.0, 86400.0));
    upgrade->add_flag("--json", upgradeDevice.json, "One JSON object per event");
    upgrade->add_option("--simulate", upgradeDevice.simulate, "A simulated dongle instead of hidraw, with FAULTS")
        ->expected(0, 1)
        ->default_str("");
    upgrade->footer(ExitCodesText());

    StationArgs stationArgs;
    double stationReplyTimeout = DEFAULT_REPLY_TIMEOUT_S;
    auto* station =
        app.add_subcommand("station", "Upgrade every dongle that is plugged in, many at once, until Ctrl-C");
    station->add_option("--image", stationArgs.image,
                        "The vendor's image (exactly 50,584 bytes) instead of the built-in one");
    station
        ->add_option("--max-parallel", stationArgs.maxParallel,
                     "At most N upgrades at once, the others wait (0: no limit, the default)")
        ->check(CLI::Range(0u, 4096u));
    auto* stationReplyOption = station
                                   ->add_option("--reply-timeout", stationReplyTimeout,
                                                "Seconds to wait for each reply (0: for as long as the dongle stays)")
                                   ->check(CLI::Range(0.0, 86400.0));
    station->add_flag("--json", stationArgs.json, "One JSON object per event, each naming its node");
    station
        ->add_option("--simulate", stationArgs.simulate,
                     "Simulated dongles instead of hidraw: a count, or one entry of FAULTS per dongle, comma-separated "
                     "(e.g. ok,wrong-readbacks=5,complete=silent); ends once all have results")
        ->expected(0, 1)
        ->default_str("");
    station->footer(StationExitCodesText());

    HistoryArgs historyArgs;
    auto* historyCommand = app.add_subcommand("history", "Every recorded run, from the window or the command line");
    auto* csvFlag =
        historyCommand->add_flag("--csv", historyArgs.csv, "Comma-separated values with a header row; times in UTC");
    historyCommand->add_flag("--json", historyArgs.json, "One JSON object per run, every field; times in UTC")
        ->excludes(csvFlag);
    const auto timeCheck = [](const std::string& text) {
        return history::ParseUserTime(text) ? std::string()
                                            : "not a date or time: '" + text +
                                                  "' (YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS], or with a zone: Z, +01:00)";
    };
    historyCommand
        ->add_option("--since", historyArgs.filter.since,
                     "Only runs that started at TIME or later: YYYY-MM-DD or YYYY-MM-DD HH:MM[:SS] in local time, "
                     "or with a zone after it (Z, +01:00)")
        ->type_name("TIME")
        ->check(timeCheck);
    historyCommand->add_option("--until", historyArgs.filter.until, "Only runs that started before TIME, as --since")
        ->type_name("TIME")
        ->check(timeCheck);
    historyCommand->add_option("--result", historyArgs.filter.result, "Only runs with this result, e.g. PASS or FAIL");
    historyCommand->add_option("--serial", historyArgs.filter.serial, "Only runs of the dongle with this serial");
    historyCommand->add_option("--port", historyArgs.filter.port,
                               "Only runs at this USB port, e.g. usb-0000:00:14.0-1.3");
    historyCommand->footer("The table shows times in local time with their offset from UTC.\n");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        // A mistyped command would otherwise only be told that a command is missing.
        if (argc > 1 && argv[1][0] != '-' && app.get_subcommands().empty())
            return UsageError(std::string("unknown command '") + argv[1] + "'");
        return UsageError(e.what());
    }

    Trace("parsed");
    // A script's stderr is for what went wrong; the search's own lines only when asked for.
    if (!verbose) {
        SetDebugSink([](std::string_view) {});
        SetPlatformDebugSink([](std::string_view) {});
    }

    if (list->parsed())
        return ListCommand(listJson);
    if (historyCommand->parsed())
        return HistoryCommand(historyArgs);
    if (station->parsed()) {
        if (stationReplyOption->count() > 0)
            stationArgs.replyTimeout = stationReplyTimeout;
        return StationCommand(stationArgs, verbose);
    }

    RunOptions options;
    options.node = version->parsed() ? versionDevice.device : upgradeDevice.device;
    if (version->parsed()) {
        options.readVersionOnly = true;
        options.replyTimeoutMs = DEFAULT_REPLY_TIMEOUT_S * 1000;
        const int code = RunOne(versionDevice, options);
        Trace("torn down");  // the history closed, the simulated bus gone
        return code;
    }
    if (!imagePath.empty()) {
        std::string error;
        options.image = LoadFirmwareFile(imagePath, error);
        if (!options.image)
            return UsageError("--image " + error);
    }
    if (waitOption->count() > 0)
        options.waitSeconds = wait.empty() ? 0.0 : wait.front();
    options.replyTimeoutMs = static_cast<uint32_t>(replyTimeout * 1000);
    const int code = RunOne(upgradeDevice, options);
    Trace("torn down");  // the history closed, the simulated bus gone
    return code;
}
