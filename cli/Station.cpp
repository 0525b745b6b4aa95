// SPDX-License-Identifier: MIT
#include "cli/Station.h"

#include "device/DevicePath.h"
#include "device/HidDevice.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "cli/EventJson.h"
#include "cli/Trace.h"
#include "cli/UpgradeRun.h"
#include "history/History.h"
#include "history/Report.h"
#include "history/ServerHistory.h"
#include "os/PrivateFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this is no event of ours: it is dropped, not buffered.
constexpr size_t MAX_LINE = 64 * 1024;
// The monitor can drop events when its buffer overflows; the list is looked at again now and then.
constexpr std::chrono::milliseconds RESCAN_EVERY{2000};
// A monitor without a descriptor (Windows) tells of arrivals only when asked: the list is looked at more often.
constexpr std::chrono::milliseconds RESCAN_WITHOUT_MONITOR_FD{1000};
// The records still queued at the end get this long; the recorder spools what is left when it goes.
constexpr std::chrono::milliseconds DRAIN_LIMIT = 2 * CHistoryRecorder::RECORD_DEADLINE;

int64_t MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A simulated gamepad's entry once it has switched: the same faults, on the dongle it became.
std::string AsDongle(const std::string& entry)
{
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t plus = entry.find('+', start);
        const std::string word = entry.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (word != "gamepad")
            out += (out.empty() ? "" : "+") + word;
        if (plus == std::string::npos)
            return out;
        start = plus + 1;
    }
}

// Who runs the session, and whether each run must be on record, for every worker alike.
void AddTraceArguments(const StationOptions& options, std::vector<std::string>& args)
{
    if (!options.operatorName.empty())
        args.insert(args.end(), {"--operator", options.operatorName});
    if (!options.station.empty())
        args.insert(args.end(), {"--station", options.station});
    if (!options.lot.empty())
        args.insert(args.end(), {"--lot", options.lot});
    // The station sends every run to the factory's server, the workers' too: one connection, not one per unit.
    args.push_back("--no-history-server");
    if (options.requireHistory)
        args.push_back("--require-history");
    if (!options.session.empty())
        args.insert(args.end(), {"--session", options.session});
}

}  // namespace

struct CStation::Unit {
    std::string node;
    std::optional<std::string> simulate;
    bool present = false;
    bool fresh = false;  // the device now at the node has not had a run yet
    bool queuedShown = false;
    uint64_t seq = 0;  // when it became fresh: the queue's order
    Worker* worker = nullptr;
};

struct CStation::Worker {
    Unit* unit = nullptr;
    pid_t pid = -1;
    std::unique_ptr<CProcess> process;
    bool outOpen = true, errOpen = true;
    std::string outBuf, errBuf;
    bool exited = false;
    ProcessEnd end;
    std::optional<RunResult> result;
    bool resultShown = false;
    std::string runId;                         // the key its record is kept under, by it or by us
    std::string port, slot;                    // where its unit sat when it started, as far as known
    std::string followsRunId;                  // the gamepad's run whose dongle this is, when one switched there
    RunRecord record;                          // of its result, made when the result came
    std::optional<RecordStatus> recordStatus;  // where the worker says the record went
    std::string versionBefore;
    std::string lastError;   // its last stderr line
    std::string startError;  // why it could not be started
    Clock::time_point start;
    std::string startUtc;
    bool termSent = false;
    Clock::time_point termAt;
    Clock::time_point lastHeard;  // its last output, for the watchdog
    bool silent = false;          // killed by the watchdog
};

std::optional<std::chrono::milliseconds> WorkerSilenceLimit(std::optional<double> replyTimeoutS)
{
    const double reply = replyTimeoutS.value_or(DEFAULT_REPLY_TIMEOUT_S);
    if (reply <= 0)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<int64_t>(reply * 1000)) + WORKER_SILENCE_MARGIN;
}

std::vector<std::string> UpgradeWorkerCommand(const StationOptions& options, const WorkerFacts& worker)
{
    const std::string* simulate = worker.simulate;
    std::vector<std::string> args{options.program};
    if (options.verbose)
        args.push_back("-v");
    args.insert(args.end(), {"upgrade", "--json"});
    if (simulate)
        args.push_back("--simulate=" + (simulate->empty() ? std::string("ok") : *simulate));
    args.insert(args.end(), {"--device", worker.node});
    if (options.imagePath)
        args.insert(args.end(), {"--image", *options.imagePath, "--image-sha256", options.image.sha256, "--image-file",
                                 options.image.fileName});
    args.insert(args.end(), options.imageOptions.begin(), options.imageOptions.end());
    if (options.replyTimeoutS) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", *options.replyTimeoutS);
        args.insert(args.end(), {"--reply-timeout", seconds});
    }
    AddTraceArguments(options, args);
    if (!worker.runId.empty())
        args.insert(args.end(), {"--run-id", worker.runId});
    // One word, whatever the name: a slot may start with '-'.
    if (!worker.slot.empty())
        args.push_back("--slot=" + worker.slot);
    if (!worker.followsRunId.empty())
        args.insert(args.end(), {"--follows-run", worker.followsRunId});
    return args;
}

std::vector<StationAttention> SessionAttention(std::vector<RunRecord> runs)
{
    // A gamepad comes back as the dongle at its place: a simulated one has its node for a port.
    for (RunRecord& r : runs)
        if (r.port.empty())
            r.port = r.node;
    std::vector<StationAttention> out;
    for (const history::AttentionUnit& u : history::FindAttention(runs, true))
        out.push_back({u.serial, u.port, u.slot, u.tries, history::ResultText(u.last), u.last.failedStep, u.last.cause,
                       u.last.runId, u.passedUtc});
    return out;
}

int StationExitCode(const StationSummary& summary)
{
    // A session whose records are not all kept is no session to trust, whatever its dongles did.
    if (summary.recordsLost > 0)
        return ExitCodeOf(Outcome::HistoryUnwritten);
    return ExitCodeOf(summary.failed > 0 || !summary.switchedNotBack.empty() ? Outcome::Fail : Outcome::Pass);
}

CStation::CStation(const StationOptions& options, IHidPlatform* platform, IStationView& view, CHistoryRecorder* history)
    : m_options(options), m_platform(platform), m_view(view), m_history(history)
{
    m_command = [this](const WorkerFacts& worker) { return UpgradeWorkerCommand(m_options, worker); };
}

CStation::~CStation() = default;

void CStation::Interrupt()
{
    m_wait.Post('I');
}

void CStation::Terminate()
{
    m_wait.Post('T');
}

void CStation::OnSignal(int signal)
{
    if (signal == SIGINT && !m_finishing && !m_stopping)
        Finish();
    else
        StopAll();
}

void CStation::DropQueued()
{
    for (Unit& u : m_units)
        if (u.present && u.fresh && !u.worker) {
            u.fresh = false;
            u.queuedShown = false;
            ++m_summary.notStarted;
            m_view.NotStarted(u.node);
        }
}

void CStation::Finish()
{
    m_finishing = true;
    m_view.Finishing();
    DropQueued();
}

void CStation::StopAll()
{
    if (m_stopping) {
        // Asked again while they stop: no more waiting for them. Except for those that gave
        // their result: they are only recording it, and a kill would lose the record.
        for (auto& w : m_workers) {
            if (w->exited)
                continue;
            ReadOutput(*w, CProcess::Stream::Out);  // a result already written counts
            if (!w->result)
                w->process->Kill();
        }
        return;
    }
    m_stopping = true;
    m_view.Stopping();
    DropQueued();
    const auto now = Clock::now();
    for (auto& w : m_workers) {
        if (w->exited)
            continue;
        w->process->Stop();
        w->termSent = true;
        w->termAt = now;
    }
}

CStation::Unit& CStation::UnitFor(const std::string& node)
{
    for (Unit& u : m_units)
        if (SameDevicePath(u.node, node))
            return u;
    Unit& u = m_units.emplace_back();
    u.node = node;
    return u;
}

void CStation::Arrived(const std::string& node)
{
    Unit& u = UnitFor(node);
    if (u.present)
        return;  // seen already: the list and the monitor both tell of it
    u.present = true;
    if (m_finishing || m_stopping) {
        ++m_summary.notStarted;
        m_view.NotStarted(node);
        return;
    }
    // A worker still busy with the device that left here: this one runs after it.
    u.fresh = true;
    u.seq = m_nextSeq++;
}

void CStation::Removed(const std::string& node)
{
    for (Unit& u : m_units) {
        if (!SameDevicePath(u.node, node) || !u.present)
            continue;
        u.present = false;
        u.fresh = false;
        u.queuedShown = false;
        m_view.Removed(node);
    }
}

void CStation::Rescan()
{
    std::set<std::string, DevicePathLess> nodes;
    const HidInterfaceList list = m_platform->ListInterfaces();
    if (!list.available)
        return;
    bool complete = true;
    for (const HidInterfaceInfo& i : list.interfaces) {
        if (i.path.empty())
            complete = false;  // cannot tell what is gone
        else if (IsDongleIds(i.vendorId, i.productId))
            nodes.insert(m_platform->NodeOf(i.path));
    }
    for (const auto& n : nodes)
        Arrived(n);
    if (!complete)
        return;
    std::vector<std::string> gone;
    for (const Unit& u : m_units)
        if (u.present && !u.simulate && !nodes.count(u.node))
            gone.push_back(u.node);
    for (const auto& n : gone)
        Removed(n);
}

std::chrono::milliseconds CStation::RescanEvery() const
{
    return m_monitor && m_monitor->Fd() < 0 ? RESCAN_WITHOUT_MONITOR_FD : RESCAN_EVERY;
}

size_t CStation::Running() const
{
    return m_workers.size();
}

void CStation::Schedule()
{
    if (m_finishing || m_stopping)
        return;
    std::vector<Unit*> waiting;
    for (Unit& u : m_units)
        if (u.present && u.fresh && !u.worker)
            waiting.push_back(&u);
    std::sort(waiting.begin(), waiting.end(), [](const Unit* a, const Unit* b) { return a->seq < b->seq; });
    for (Unit* u : waiting) {
        if (m_options.maxParallel == 0 || Running() < m_options.maxParallel) {
            Start(*u);
        } else if (!u->queuedShown) {
            u->queuedShown = true;
            m_view.Queued(u->node);
        }
    }
}

std::string CStation::PortOf(const Unit& unit) const
{
    // A simulated dongle sits on a port named as its node, as the worker's own bus has it.
    if (unit.simulate || !m_platform)
        return unit.simulate ? unit.node : std::string();
    for (const HidInterfaceInfo& i : m_platform->ListInterfaces().interfaces)
        if (!i.path.empty() && m_platform->NodeOf(i.path) == unit.node)
            return i.port;
    return {};
}

bool CStation::Start(Unit& unit)
{
    unit.fresh = false;
    unit.queuedShown = false;
    auto w = std::make_unique<Worker>();
    w->runId = NewRunId();
    w->port = PortOf(unit);
    w->slot = m_options.slots.SlotOf(w->port);
    // A gamepad switched here and not yet back: this is its dongle.
    w->followsRunId = m_switched.SwitchedBy(w->port.empty() ? unit.node : w->port);
    const std::vector<std::string> args =
        m_command({unit.node, unit.simulate ? &*unit.simulate : nullptr, w->runId, w->slot, w->followsRunId});

    w->unit = &unit;
    w->start = Clock::now();
    w->lastHeard = w->start;
    w->startUtc = WallClockIso(std::chrono::system_clock::now());
    const std::string port = w->port, slot = w->slot;
    if (m_history) {
        // Kept before the worker exists: should the worker and the station both be killed, the run still
        // has its record. The run's own record, the worker's or ours, takes its place.
        RunResult begun;
        begun.node = unit.node;
        begun.port = port;
        begun.slot = slot;
        RunRecord early = RecordOf(begun, w->startUtc, m_options.image);
        early.result = UNFINISHED_RESULT;
        early.exitCode.reset();
        early.cause = "no result: neither the worker nor its station lived to record how the run ended";
        early.runId = w->runId;
        early.followsRunId = w->followsRunId;
        m_history->SpoolNow(early);
    }
    w->process = CProcess::Start(args, m_wait, w->startError);
    if (m_workers.empty())
        m_busySince = w->start;
    unit.worker = w.get();
    if (!w->process) {
        w->exited = true;
        m_workers.push_back(std::move(w));
        Complete(*m_workers.back());
        return false;
    }
    w->pid = static_cast<pid_t>(w->process->Id());
    const pid_t pid = w->pid;
    m_workers.push_back(std::move(w));
    Trace("worker started");
    m_view.Started(unit.node, pid, unit.simulate ? &*unit.simulate : nullptr, port, slot);
    return true;
}

void CStation::HandleLine(Worker& w, const std::string& line, bool stderrFd)
{
    if (stderrFd) {
        if (line.empty())
            return;
        w.lastError = line;
        m_view.WorkerEvent(RunEvent(MessageEvent{line}, w.unit->node));
        return;
    }
    auto e = ParseJsonLine(line);
    if (!e || !e->OfARun())
        return;  // not a run's event: nothing a worker of ours says, so nothing to show
    e->node = w.unit->node;
    if (auto* r = e->As<ResultEvent>()) {
        Trace("worker's result read");
        if (w.result)
            return;  // a worker has one result; a second word cannot change what was shown
        // Shown at once: the record follows, by the worker or else by us (Retire).
        r->result.node = w.unit->node;
        w.result = std::move(r->result);
        ShowResult(w, *w.result);
        return;
    }
    if (const auto* recorded = e->As<RecordedEvent>()) {
        w.recordStatus = recorded->status;
        return;
    }
    if (const auto* v = e->As<VersionEvent>(); v && v->when == VersionWhen::Before)
        w.versionBefore = v->version;
    m_view.WorkerEvent(*e);
}

void CStation::ReadOutput(Worker& w, CProcess::Stream stream)
{
    const bool stderrFd = stream == CProcess::Stream::Err;
    bool& open = stderrFd ? w.errOpen : w.outOpen;
    std::string& buf = stderrFd ? w.errBuf : w.outBuf;
    while (open) {
        const CProcess::ReadState state = w.process->Read(stream, buf);
        if (state == CProcess::ReadState::Empty)
            return;
        w.lastHeard = Clock::now();
        if (state == CProcess::ReadState::End) {
            open = false;
            // A last line without its newline still counts, if it is whole.
            if (!buf.empty())
                HandleLine(w, buf, stderrFd);
            buf.clear();
            return;
        }
        size_t start = 0;
        for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = buf.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            HandleLine(w, line, stderrFd);
        }
        buf.erase(0, start);
        if (buf.size() > MAX_LINE)
            buf.clear();
    }
}

bool CStation::Reap(Worker& w)
{
    if (w.exited)
        return true;
    const std::optional<ProcessEnd> end = w.process->Reap();
    if (!end)
        return false;
    w.exited = true;
    Trace("worker reaped");
    w.end = *end;
    // Gone, so everything it wrote is in the pipes by now.
    ReadOutput(w, CProcess::Stream::Out);
    ReadOutput(w, CProcess::Stream::Err);
    w.outOpen = w.errOpen = false;
    return true;
}

void CStation::ShowResult(Worker& w, RunResult r)
{
    r.node = w.unit->node;
    // The slot of the port the run ended on: the station's map is the one the line gave.
    if (const std::string slot = m_options.slots.SlotOf(r.port.empty() ? w.port : r.port); !slot.empty())
        r.slot = slot;
    m_switched.Ended(r, r.node, w.runId);
    w.record = RecordOf(r, w.startUtc, m_options.image);
    w.record.runId = w.runId;
    w.record.followsRunId = w.followsRunId;
    m_records.push_back(w.record);
    w.resultShown = true;
    if (r.outcome == Outcome::Switched) {
        // Not a unit of its own: it comes back as the dongle, on the same port, and counts by that run.
        ++m_summary.switched;
        if (w.unit->simulate && !m_finishing && !m_stopping) {
            w.unit->simulate = AsDongle(*w.unit->simulate);
            w.unit->fresh = true;
            w.unit->seq = m_nextSeq++;
        }
    } else if (r.Passed())
        ++m_summary.passed;
    else if (r.outcome == Outcome::Current)
        ++m_summary.current;
    else if (r.outcome == Outcome::NoDongle)
        ++m_summary.skipped;
    else
        ++m_summary.failed;
    m_summary.runs.push_back({r.node, r});
    m_view.WorkerEvent(RunEvent(ResultEvent{r}, r.node));
}

void CStation::Complete(Worker& w)
{
    const auto now = Clock::now();
    if (!w.result) {
        RunResult r;
        r.SetOutcome(Outcome::WorkerLost);
        r.cause = !w.startError.empty() ? w.startError : w.silent ? "worker stopped responding" : EndText(w.end);
        if (!w.startError.empty())
            r.message = "could not start a worker: " + w.startError;
        else if (w.silent)
            r.message = "worker stopped responding: killed after " +
                        std::to_string(m_options.silenceLimit->count() / 1000) +
                        " s without a word; the dongle may need a new upgrade";
        else
            r.message =
                "worker " + EndText(w.end) + " without a result" + (w.lastError.empty() ? "" : ": " + w.lastError);
        r.versionBefore = w.versionBefore;
        // Where it was, as the station knew it: the unit to find on the line.
        r.port = w.port;
        r.slot = w.slot;
        r.imageSha256 = m_options.image.sha256;
        r.durationMs = MsBetween(w.start, now);
        r.stopped = w.termSent;  // the station stopped it, as it was told to
        w.result = r;
        ShowResult(w, r);
    }
    // The station owns the record of every run it started: the worker's word that its record is
    // safe, or the station's own write under the same run id (stored twice is stored once).
    if (w.recordStatus == RecordStatus::Stored) {
        ++m_workerRecords.stored;
    } else if (w.recordStatus == RecordStatus::Spooled) {
        ++m_workerRecords.spooled;
    } else if (m_history) {
        // In the spool at once, so that not even a SIGKILL of the station loses it; into the database on
        // the recorder's thread: a locked database must not hold up the other workers' events, nor a Ctrl-C.
        Trace("recording for the worker");
        m_history->SpoolNow(w.record);
        m_history->RecordLater(w.record);
    }

    // A run's record is in the history (or on its way): to the server with it.
    if (m_sync)
        m_sync->Kick();

    w.unit->worker = nullptr;
    std::erase_if(m_workers, [&](const auto& p) { return p.get() == &w; });
    if (m_workers.empty())
        m_busy += std::chrono::duration_cast<std::chrono::milliseconds>(now - m_busySince);
}

bool CStation::Done() const
{
    if (!m_workers.empty())
        return false;
    if (m_finishing || m_stopping)
        return true;
    if (m_platform)
        return false;
    // Simulated dongles only: nothing more will ever arrive.
    return std::none_of(m_units.begin(), m_units.end(), [](const Unit& u) { return u.fresh; });
}

ReadyEvent CStation::ReadyOf(StationMode mode, size_t simulated) const
{
    return {mode,
            simulated,
            m_options.maxParallel,
            IdentityOf(m_options.image),
            m_options.operatorName,
            m_options.station,
            m_options.lot};
}

void CStation::Begin()
{
    if (m_platform) {
        // Watch first, then list: a dongle that arrives in between is not missed.
        m_monitor = m_platform->CreateMonitor();
        m_view.Ready(ReadyOf(StationMode::Hidraw, 0));
        Rescan();
        m_nextRescan = Clock::now() + RescanEvery();
        return;
    }
    const auto& entries = m_options.simulate.value_or(std::vector<std::string>{});
    m_view.Ready(ReadyOf(StationMode::Simulate, entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        Unit& u = UnitFor("sim" + std::to_string(i + 1));
        u.simulate = entries[i];
        u.present = true;
        u.fresh = true;
        u.seq = m_nextSeq++;
    }
}

int CStation::WaitLimitMs() const
{
    const auto now = Clock::now();
    int timeout = m_view.TickMs();
    auto atMost = [&](int64_t ms) {
        ms = std::max<int64_t>(ms, 0);
        timeout = timeout < 0 ? static_cast<int>(ms) : static_cast<int>(std::min<int64_t>(timeout, ms));
    };
    if (m_platform && !m_finishing && !m_stopping)
        atMost(MsBetween(now, m_nextRescan) + 1);
    // The server's waiting count, on the counter line about once a second.
    if (m_sync)
        atMost(1000);
    for (auto& w : m_workers) {
        if (w->termSent && !w->exited)
            atMost(MsBetween(now, w->termAt + m_options.killAfter) + 1);
        if (m_options.silenceLimit && !w->exited && !w->silent)
            atMost(MsBetween(now, w->lastHeard + *m_options.silenceLimit) + 1);
    }
    return timeout;
}

void CStation::TakeWake(const CEventWait::Woken& woken)
{
    if (woken.failed && !m_stopping)
        StopAll();  // cannot watch the workers any more: stop them, and find them gone by waiting
    for (const char c : woken.posted)
        OnSignal(c == 'I' ? SIGINT : SIGTERM);
    if (woken.readable) {
        for (const HidNotification& n : m_monitor->TakeNotifications()) {
            if (n.kind == HidNotification::Kind::Arrival && IsVariantInterfacePath(n.path))
                Arrived(m_platform->NodeOf(n.path));
            else if (n.kind == HidNotification::Kind::Removal)
                Removed(m_platform->NodeOf(n.path));
        }
    }
    for (const auto& [process, stream] : woken.streams)
        for (auto& w : m_workers)
            if (w->process.get() == process)
                ReadOutput(*w, stream);

    std::vector<Worker*> ended;
    for (auto& w : m_workers)
        if (Reap(*w))
            ended.push_back(w.get());
    for (Worker* w : ended)
        Complete(*w);
}

void CStation::KeepDeadlines()
{
    const auto later = Clock::now();
    for (auto& w : m_workers) {
        if (w->termSent && !w->exited && later >= w->termAt + m_options.killAfter)
            w->process->Kill();
        // Hung (stopped, deadlocked): it would hold its slot, and a finishing station, for ever.
        if (m_options.silenceLimit && !w->exited && !w->silent && later >= w->lastHeard + *m_options.silenceLimit) {
            Trace("worker silent: killed");
            w->silent = true;
            w->process->Kill();
        }
    }
    if (m_platform && !m_finishing && !m_stopping && later >= m_nextRescan) {
        Rescan();
        m_nextRescan = later + RescanEvery();
    }
}

void CStation::Summarize()
{
    int64_t total = 0, counted = 0;
    for (const auto& run : m_summary.runs)
        if (run.result.outcome != Outcome::NoDongle && run.result.outcome != Outcome::Switched) {
            total += run.result.durationMs;
            ++counted;
        }
    m_summary.meanUnitMs = counted ? total / counted : 0;
    m_summary.switchedNotBack = m_switched.Waiting();
    m_summary.attention = SessionAttention(m_records);
    // The runs recorded here, written or spooled beside the database before the summary says they are over.
    if (m_history && !m_history->Drain(DRAIN_LIMIT)) {
        Trace("history not drained");
        // What is still queued goes to the spool at once: the summary counts where every record went.
        m_history->Cancel();
        m_history->Drain(DRAIN_LIMIT);
    }
    if (m_history) {
        const CHistoryRecorder::Counts own = m_history->Tally();
        m_summary.recordsSpooled = m_workerRecords.spooled + own.spooled;
        // Queued still, after all that: not kept.
        const int recorded = m_workerRecords.stored + m_workerRecords.spooled + own.stored + own.spooled + own.lost;
        m_summary.recordsLost = own.lost + std::max(0, int(m_summary.runs.size()) - recorded);
    }
    // The session's last runs go to the server now, for a bounded time; what it does not take waits locally.
    if (m_sync) {
        constexpr std::chrono::seconds kServerFlushLimit{5};
        m_sync->Flush(kServerFlushLimit);
        m_summary.serverWaiting = m_sync->Waiting().value_or(0);
    }
    Trace("station done");
    m_summary.busyMs = m_busy.count();
    m_summary.perUnitMs = counted ? m_summary.busyMs / counted : 0;
}

bool CStation::Run(StationSummary& summary)
{
    if (!m_wait.Valid())
        return false;
    Begin();
    for (;;) {
        Schedule();
        if (Done())
            break;
        std::vector<CProcess*> watched;
        for (auto& w : m_workers)
            if (w->process)
                watched.push_back(w->process.get());
        TakeWake(m_wait.Wait(watched, m_monitor ? m_monitor->Fd() : -1, WaitLimitMs()));
        KeepDeadlines();
        m_view.Tick();
        if (m_sync)
            m_view.ServerWaiting(m_sync->Waiting().value_or(0));
    }
    Summarize();
    m_view.Summary(m_summary);
    summary = m_summary;
    return true;
}
