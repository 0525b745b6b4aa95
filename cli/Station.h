// SPDX-License-Identifier: MIT
// The station: every dongle that is plugged in (or already is) gets a full
// upgrade at once, in parallel with the others, each in a worker process of
// its own (this same binary's `upgrade --device NODE --json`), so that one
// dongle's crash or hang never touches another's run. Runs until told to
// stop; with simulated dongles only, until each has its result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/PrivateImageCopy.h"
#include "cli/Reporter.h"
#include "cli/Slots.h"
#include "cli/StationView.h"
#include "cli/SwitchedUnits.h"
#include "device/hid/HidPlatform.h"
#include "firmware/Package.h"
#include "history/History.h"
#include "os/Paths.h"
#include "os/Process.h"

class IStationView;
class CBackgroundSync;

// A worker says something at least once per reply it waits for; beyond the
// reply timeout it may still be in a fixed wait of the protocol, starting up,
// or recording. Silent longer than the reply timeout and this, it is hung.
inline constexpr std::chrono::seconds WORKER_SILENCE_MARGIN{15};
// How long a worker may stay silent; none with a reply timeout of 0 (for as
// long as the dongle stays), which a silent but healthy run may take.
std::optional<std::chrono::milliseconds> WorkerSilenceLimit(std::optional<double> replyTimeoutS);

struct StationOptions {
    // The session's image, a private copy (CPrivateImageCopy): handed to each
    // worker as --image, with its hash to check before a byte is written.
    std::optional<std::string> imagePath;
    // The image: its SHA-256 for the workers to check, and what the records the station keeps itself say of it.
    FirmwareImage image = BuiltInFirmware();
    // What the station was told of the image, for its workers (--allow-unsigned, --allow-reinstall, --allow-older).
    std::vector<std::string> imageOptions;
    std::optional<double> replyTimeoutS;  // handed to each worker as --reply-timeout
    unsigned maxParallel = 0;             // 0: no limit
    // One entry (fault words) per simulated dongle; no hidraw at all then.
    std::optional<std::vector<std::string>> simulate;
    std::string program = OwnProgramPath();
    bool verbose = false;         // the workers' debug lines, as messages
    std::string operatorName;     // handed to each worker as --operator, when given
    std::string station;          // ... as --station
    std::string lot;              // ... as --lot
    std::string session;          // ... as --session: the workers' JSON lines name the station's
    bool requireHistory = false;  // handed to each worker: a run that cannot be recorded fails
    CSlotMap slots;               // the line's names for its ports (--slots); each worker gets its own (--slot)
    // A worker still running this long after it was asked to stop (SIGTERM) is killed.
    std::chrono::milliseconds killAfter{10000};
    // A worker silent this long is killed, and its run fails; none: no watchdog.
    std::optional<std::chrono::milliseconds> silenceLimit = WorkerSilenceLimit(std::nullopt);
};

// What a worker is started with, program first. The default builds the
// `upgrade` command line from the options; tests put other programs there.
// What the station knows of a worker it is about to start.
struct WorkerFacts {
    std::string node;
    const std::string* simulate = nullptr;  // the simulated dongle's entry (--simulate); null: a real one
    std::string runId;                      // empty: the worker makes its own
    std::string slot;                       // its port's slot (--slots); may be empty
    std::string followsRunId;               // the switched gamepad's run this dongle follows; may be empty
};
using WorkerCommand = std::function<std::vector<std::string>(const WorkerFacts& worker)>;
std::vector<std::string> UpgradeWorkerCommand(const StationOptions& options, const WorkerFacts& worker);

// The station's exit code: PASS's unless a run failed or a switched gamepad's
// dongle never came back, then FAIL's; UNRECORDED's when a run's record could
// be neither stored nor spooled.
int StationExitCode(const StationSummary& summary);

// The units of a session's runs (in start order) that need attention, by the rule `history attention`
// follows, with those a later try passed. A run without a port is placed by its node.
std::vector<StationAttention> SessionAttention(std::vector<RunRecord> runs);

class CStation {
public:
    // `platform` is null when every dongle is simulated. `history` records each
    // run whose worker ended without saying that its record is safe.
    CStation(const StationOptions& options, IHidPlatform* platform, IStationView& view, CHistoryRecorder* history);
    ~CStation();
    CStation(const CStation&) = delete;
    CStation& operator=(const CStation&) = delete;

    void SetWorkerCommand(WorkerCommand command) { m_command = std::move(command); }
    // Sends the runs to the factory's history server; the workers then do not.
    void SetServerSync(CBackgroundSync* sync) { m_sync = sync; }

    // Runs until told to stop (or, simulated, until every dongle has its result),
    // with every worker reaped. False when the station could not start at all.
    bool Run(StationSummary& summary);

    // From any thread, as SIGINT does: the first lets the running upgrades
    // finish and starts no more, the next stops them.
    void Interrupt();
    // As SIGTERM does: stops the running upgrades at once.
    void Terminate();

private:
    struct Unit;
    struct Worker;

    // The steps of Run: the dongles present or simulated; how long the loop may sleep; what woke it;
    // the workers' and the rescan's deadlines; the summary at the end.
    void Begin();
    int WaitLimitMs() const;
    void TakeWake(const CEventWait::Woken& woken);
    void KeepDeadlines();
    void Summarize();
    void OnSignal(int signal);
    void DropQueued();
    void Finish();
    void StopAll();
    void Arrived(const std::string& node);
    void Removed(const std::string& node);
    void Rescan();
    ReadyEvent ReadyOf(StationMode mode, size_t simulated) const;
    std::chrono::milliseconds RescanEvery() const;
    void Schedule();
    bool Start(Unit& unit);
    std::string PortOf(const Unit& unit) const;
    void ReadOutput(Worker& w, CProcess::Stream stream);
    void HandleLine(Worker& w, const std::string& line, bool stderrFd);
    bool Reap(Worker& w);
    void ShowResult(Worker& w, RunResult r);
    void Complete(Worker& w);
    Unit& UnitFor(const std::string& node);
    size_t Running() const;
    bool Done() const;

    StationOptions m_options;
    IHidPlatform* m_platform;
    IStationView& m_view;
    CHistoryRecorder* m_history;
    CBackgroundSync* m_sync = nullptr;
    WorkerCommand m_command;
    CEventWait m_wait;  // Interrupt and Terminate post here, for the loop to take
    std::unique_ptr<IHidMonitor> m_monitor;

    std::deque<Unit> m_units;  // one per port, in the order first seen
    std::vector<std::unique_ptr<Worker>> m_workers;
    uint64_t m_nextSeq = 0;
    bool m_finishing = false;
    bool m_stopping = false;
    bool m_killing = false;
    std::chrono::steady_clock::time_point m_nextRescan;
    std::chrono::steady_clock::time_point m_busySince;
    std::chrono::milliseconds m_busy{0};
    StationSummary m_summary;
    CSwitchedUnits m_switched;
    std::vector<RunRecord> m_records;          // each run's, as its result was shown, for the attention list
    CHistoryRecorder::Counts m_workerRecords;  // the records the workers said they kept
};

// Where the station's events go: a live table on a terminal, plain lines, or
// one JSON object per line. Worker events arrive with the row's node in place.
class IStationView {
public:
    virtual ~IStationView() = default;
    // The first lines: how dongles are found, the image and the operator.
    virtual void Ready(const ReadyEvent& ready) = 0;
    virtual void Queued(const std::string& node) = 0;
    // `port`: the USB port the unit is on, so that its row names it from the start; empty when unknown.
    // `slot`: that port's slot (--slots); empty when it has none.
    virtual void Started(const std::string& node, pid_t pid, const std::string* simulate, const std::string& port,
                         const std::string& slot) = 0;
    virtual void WorkerEvent(const RunEvent& event) = 0;
    virtual void Removed(const std::string& node) = 0;
    virtual void NotStarted(const std::string& node) = 0;
    virtual void Finishing() = 0;
    virtual void Stopping() = 0;
    virtual void Summary(const StationSummary& summary) = 0;
    // How soon the view wants Tick (a clock in a table); negative: never.
    virtual int TickMs() const { return -1; }
    virtual void Tick() {}
    // Runs that wait for the factory's history server, as the station's sync last saw them.
    virtual void ServerWaiting(int64_t waiting) { (void)waiting; }
};

struct ConsoleStyle;
// `session`: what every JSON line names as its session.
// `layout`, `slots`: on a terminal that can redraw, the table or the slot view with these tiles.
std::unique_ptr<IStationView> CreateStationView(OutputMode mode, std::ostream& out, int fd, const ConsoleStyle& style,
                                                const std::string& session = {},
                                                StationLayout layout = StationLayout::Table,
                                                const std::vector<std::string>& slots = {});
