// SPDX-License-Identifier: MIT
// What a run of the command line tells the person or the script that started
// it: stages, progress, versions and the result, drawn as a progress bar on a
// terminal, as plain lines otherwise, or as one JSON object per line. The
// events are one type, written and read in one place: a station reads its
// workers' lines back into the same events they were written from
// (cli/EventJson.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/ConsoleStyle.h"
#include "history/History.h"
#include "history/Outcome.h"
#include "protocol/DownloadObserver.h"
#include "protocol/Firmware.h"

// The failed step of a run whose dongle could not be opened.
inline constexpr char OPEN_STEP[] = "open";

// "waiting", "connected", ...: as the lines and the JSON name a stage.
const char* StageName(RunStage stage);

struct RunResult {
    Outcome outcome = Outcome::Fail;
    RunKind kind = RunKind::Upgrade;
    std::string failedStep;  // empty unless a step failed
    std::string cause;       // why it failed: the failed call and the system's words, or the dongle's answer
    std::string message;     // what a person can do about it
    std::string node;
    std::string port;     // the physical USB port, "usb-0000:00:14.0-1.3", when known
    std::string slot;     // the line's name for that port's socket (--slots), when it has one
    std::string serial;   // the device's serial or uniq, when it has one
    std::string variant;  // "1D79:05C1"
    std::string versionBefore, versionAfter;
    std::string imageSha256;
    int64_t durationMs = 0;
    bool stopped = false;  // a person (or a signal) stopped the run
    std::string runId;     // the id of its record in the history, so that a log's line joins it
    // Simulated runs only: measured where the reports leave the tool.
    std::optional<int64_t> minDataGapUs;
    std::optional<int64_t> firstWriteMonoUs;

    // The outcome, with the step it always names.
    void SetOutcome(Outcome o);
    int ExitCode() const { return ExitCodeOf(outcome); }
    bool Passed() const { return outcome == Outcome::Pass; }
    // A version read that reached the dongle: its result is the version text, or "Read Fail".
    bool ShowsVersion() const;
    // "PASS", "FAIL", ...; a version read that got as far as the dongle says
    // what the window shows instead: the version, or "Read Fail".
    std::string ResultText() const;

    bool operator==(const RunResult&) const = default;
};

// A unit of a station's session that needs attention, as `history attention` finds them
// (history::FindAttention over the session's runs): by serial, with its tries and its last bad run.
struct StationAttention {
    std::string serial;  // empty: a unit without one, which is its run alone
    std::string port;
    std::string slot;
    int tries = 0;
    std::string result;  // its last bad run's, as a person reads it: "FAIL (stopped)", "LEFT", "SWITCHED"
    std::string failedStep;
    std::string cause;
    std::string runId;
    // A later run of the same serial passed (then): taken care of already.
    std::optional<std::string> passedUtc;
    bool operator==(const StationAttention&) const = default;
};

// What a station tells of its runs once they are all over.
struct StationUnitRun {
    std::string node;
    RunResult result;  // its outcome, failed step and duration are what a summary carries
    bool operator==(const StationUnitRun&) const = default;
};

struct StationSummary {
    std::vector<StationUnitRun> runs;  // in the order they ended
    int passed = 0;
    int current = 0;  // already ran the image's release: nothing written
    int failed = 0;
    int switched = 0;    // gamepads sent to download mode; the unit counts once, by its dongle run
    int skipped = 0;     // the node held no dongle interface to open (the worker's NO DONGLE)
    int notStarted = 0;  // queued when the station was told to finish or stop
    // Where a gamepad switched to download mode and its dongle never came back
    // (stopped, unplugged, the session ended): left without firmware, it needs attention.
    std::vector<std::string> switchedNotBack;
    // Every unit whose run did not end well, those a later try passed too, in the order of their last bad run.
    std::vector<StationAttention> attention;
    int recordsSpooled = 0;     // runs whose record waits in the spool beside the database
    int recordsLost = 0;        // runs whose record could be neither stored nor spooled
    int64_t serverWaiting = 0;  // runs the factory's history server has not taken yet (none named: 0)
    int64_t meanUnitMs = 0;     // a run's own time, on average
    int64_t busyMs = 0;         // while at least one worker ran
    int64_t perUnitMs = 0;      // busyMs / runs: the station's pace with its parallel runs
    bool operator==(const StationSummary&) const = default;
};

// A run's own events: what a worker says, and what `upgrade` and `version` print.
struct StageEvent {
    // Connected names what the open found, so that a station's row shows the unit from then on.
    explicit StageEvent(RunStage s, std::string serialNumber = {}, std::string usbPort = {})
        : stage(s), serial(std::move(serialNumber)), port(std::move(usbPort))
    {
    }
    RunStage stage;
    std::string serial;  // the dongle's serial, when it has one
    std::string port;    // the USB port, when known
    bool operator==(const StageEvent&) const = default;
};
struct ProgressEvent {
    int percent;  // 0 to 100
    bool operator==(const ProgressEvent&) const = default;
};
struct VersionEvent {
    VersionWhen when;
    std::string version;
    bool operator==(const VersionEvent&) const = default;
};
struct MessageEvent {
    std::string text;
    bool operator==(const MessageEvent&) const = default;
};
// A station's worker, after its result: where the run's record went. A worker
// that ends without saying "stored" or "spooled" leaves the record to its station.
struct RecordedEvent {
    RecordStatus status;
    bool operator==(const RecordedEvent&) const = default;
};
struct ResultEvent {
    RunResult result;
    bool operator==(const ResultEvent&) const = default;
};

// The station's own events, each of one node (the event's) or of the station.
enum class StationMode { Hidraw, Simulate };
struct ReadyEvent {
    StationMode mode;
    size_t dongles = 0;  // simulated ones
    unsigned maxParallel = 0;
    // What every dongle of the session gets, and who runs the line: a work order is checked against them.
    ImageIdentity image;
    std::string operatorName, station, lot;
    bool operator==(const ReadyEvent&) const = default;
};
struct QueuedEvent {
    bool operator==(const QueuedEvent&) const = default;
};
struct StartedEvent {
    int64_t pid;
    std::optional<std::string> simulate;  // the simulated dongle's words
    std::string port;                     // the USB port the run is on; empty when unknown
    std::string slot;                     // that port's slot (--slots); empty when it has none
    bool operator==(const StartedEvent&) const = default;
};
struct RemovedEvent {
    bool operator==(const RemovedEvent&) const = default;
};
struct NotStartedEvent {
    bool operator==(const NotStartedEvent&) const = default;
};
struct FinishingEvent {
    bool operator==(const FinishingEvent&) const = default;
};
struct StoppingEvent {
    bool operator==(const StoppingEvent&) const = default;
};
struct SummaryEvent {
    StationSummary summary;
    bool operator==(const SummaryEvent&) const = default;
};

// One event of the command line, as the views show it and the JSON carries it:
// a run's, or a station's own.
struct RunEvent {
    using Body = std::variant<StageEvent, ProgressEvent, VersionEvent, MessageEvent, RecordedEvent, ResultEvent,
                              ReadyEvent, QueuedEvent, StartedEvent, RemovedEvent, NotStartedEvent, FinishingEvent,
                              StoppingEvent, SummaryEvent>;

    std::string node;  // empty until the run knows its dongle's node
    Body body;

    template <class T>
    requires std::is_constructible_v<Body, T&&> RunEvent(T&& what, std::string atNode = {})
        : node(std::move(atNode)), body(std::forward<T>(what))
    {
    }

    template <class T>
    const T* As() const
    {
        return std::get_if<T>(&body);
    }
    template <class T>
    T* As()
    {
        return std::get_if<T>(&body);
    }
    // Its "event" field: "stage", "progress", "version", "message", "result", "ready", ...
    const char* Kind() const;
    // One of a run's own events, as a worker may send them; not a station's.
    bool OfARun() const { return body.index() <= RUN_KINDS_LAST; }

    bool operator==(const RunEvent&) const = default;

private:
    static constexpr size_t RUN_KINDS_LAST = 5;
    static_assert(std::is_same_v<std::variant_alternative_t<RUN_KINDS_LAST, Body>, ResultEvent>,
                  "a run's kinds come first in Body, the result last of them");
};

// For std::visit over an event's body: one lambda per kind.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// "before" / "after", as the JSON says it.
const char* VersionWhenName(VersionWhen when);

// How a result reads on a line: "FAIL at Complete reply (SUCC) [read: Connection timed out (error 110)]".
std::string VerdictText(const RunResult& result);
// The result line a person reads: the verdict, the versions before and after
// ("PASS 0001.0208 -> 0001.0209", an arrow when `style.utf8`) and the time;
// the result word coloured and a bell on FAIL and LEFT as `style` says.
std::string ResultLine(const RunResult& result, const ConsoleStyle& style = {});

class IRunReporter {
public:
    virtual ~IRunReporter() = default;
    virtual void OnEvent(const RunEvent& event) = 0;
};

enum class OutputMode { Terminal, Plain, Json };
// Terminal when `out` is a terminal and JSON was not asked for.
OutputMode ChooseOutputMode(bool json, int fd);
// A terminal without cursor moves (TERM=dumb) gets the plain lines. `quiet`
// (-q): the result line and nothing else, unless JSON was asked for.
// `columns`: the terminal's width now, for the bar (0: not known).
// `session`: what every JSON line names as its session.
std::unique_ptr<IRunReporter> CreateReporter(OutputMode mode, std::ostream& out, const ConsoleStyle& style = {},
                                             bool quiet = false, std::function<int()> columns = {},
                                             std::string session = {});

// The redrawn progress line, "[####     ] 48% downloading  version 0001.0209",
// narrower than `columns` (a full line would wrap, and each redraw leave a
// line behind): the bar shrinks, then the line is cut. 0: no limit.
std::string ProgressLine(int percent, const std::string& stage, const std::string& version, int columns);
