// SPDX-License-Identifier: MIT
#include "cli/Station.h"

#include "device/HidDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "cli/Trace.h"
#include "cli/UpgradeRun.h"
#include "history/History.h"

namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this is no event of ours: it is dropped, not buffered.
constexpr size_t MAX_LINE = 64 * 1024;
// The monitor can drop events when its buffer overflows; the list is looked at again now and then.
constexpr std::chrono::milliseconds RESCAN_EVERY{2000};

int64_t MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

CUniqueFd OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return CUniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return CUniqueFd();
#endif
}

// Both ends of a new pipe, closed on exec; false when the system has none to give.
bool MakePipe(CUniqueFd& readEnd, CUniqueFd& writeEnd, int flags = 0)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | flags) != 0)
        return false;
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    return true;
}

// How a worker that gave no result ended: the cause of its run's failure.
std::string EndText(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = strsignal(sig);
        return "ended by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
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
    CUniqueFd pidFd;
    CUniqueFd outFd;
    CUniqueFd errFd;
    std::string outBuf, errBuf;
    bool exited = false;
    int status = 0;
    std::optional<RunResult> result;
    std::string versionBefore;
    std::string lastError;   // its last stderr line
    std::string startError;  // why it could not be started
    Clock::time_point start;
    std::string startUtc;
    bool termSent = false;
    Clock::time_point termAt;
};

std::vector<std::string> UpgradeWorkerCommand(const StationOptions& options, const std::string& node,
                                              const std::string* simulate)
{
    std::vector<std::string> args{options.program};
    if (options.verbose)
        args.push_back("-v");
    args.insert(args.end(), {"upgrade", "--json"});
    if (simulate)
        args.push_back("--simulate=" + (simulate->empty() ? std::string("ok") : *simulate));
    args.insert(args.end(), {"--device", node});
    if (options.imagePath)
        args.insert(args.end(), {"--image", *options.imagePath});
    if (options.replyTimeoutS) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", *options.replyTimeoutS);
        args.insert(args.end(), {"--reply-timeout", seconds});
    }
    return args;
}

int StationExitCode(const StationSummary& summary)
{
    return ExitCodeOf(summary.failed > 0 ? Outcome::Fail : Outcome::Pass);
}

CStation::CStation(const StationOptions& options, IHidPlatform* platform, IStationView& view, CHistoryRecorder* history)
    : m_options(options), m_platform(platform), m_view(view), m_history(history)
{
    m_command = [this](const std::string& node, const std::string* simulate) {
        return UpgradeWorkerCommand(m_options, node, simulate);
    };
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0)
        m_selfName.assign(self, static_cast<size_t>(n));
    MakePipe(m_wakeFd, m_wakeWriteFd, O_NONBLOCK);
}

CStation::~CStation() = default;

void CStation::Interrupt()
{
    const char c = 'I';
    [[maybe_unused]] ssize_t n = write(m_wakeWriteFd.Get(), &c, 1);
}

void CStation::Terminate()
{
    const char c = 'T';
    [[maybe_unused]] ssize_t n = write(m_wakeWriteFd.Get(), &c, 1);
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
        // Asked again while they stop: no more waiting for them.
        for (auto& w : m_workers)
            if (!w->exited && kill(-w->pid, SIGKILL) != 0)
                kill(w->pid, SIGKILL);
        return;
    }
    m_stopping = true;
    m_view.Stopping();
    DropQueued();
    const auto now = Clock::now();
    for (auto& w : m_workers) {
        if (w->exited)
            continue;
        // Each worker leads its own group; the group goes too, should it ever have one.
        if (kill(-w->pid, SIGTERM) != 0)
            kill(w->pid, SIGTERM);
        w->termSent = true;
        w->termAt = now;
    }
}

CStation::Unit& CStation::UnitFor(const std::string& node)
{
    for (Unit& u : m_units)
        if (u.node == node)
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
        if (u.node != node || !u.present)
            continue;
        u.present = false;
        u.fresh = false;
        u.queuedShown = false;
        m_view.Removed(node);
    }
}

void CStation::Rescan()
{
    std::set<std::string> nodes;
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

bool CStation::Start(Unit& unit)
{
    unit.fresh = false;
    unit.queuedShown = false;
    const std::vector<std::string> args = m_command(unit.node, unit.simulate ? &*unit.simulate : nullptr);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // ps and top show the program's own name, not the link it was started through.
    const std::string program = args.front();
    if (program == "/proc/self/exe" && !m_selfName.empty())
        argv[0] = m_selfName.data();

    auto w = std::make_unique<Worker>();
    w->unit = &unit;
    w->start = Clock::now();
    w->startUtc = WallClockIso(std::chrono::system_clock::now());

    CUniqueFd outRead, outWrite, errRead, errWrite;
    const CUniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const pid_t parent = getpid();
    pid_t pid = -1;
    if (devNull && MakePipe(outRead, outWrite) && MakePipe(errRead, errWrite))
        pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the station may have threads.
        // A group of its own, so that a terminal's Ctrl-C reaches only the station.
        setpgid(0, 0);
        // A station that dies unexpectedly still stops its workers cleanly.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(devNull.Get(), STDIN_FILENO);
        dup2(outWrite.Get(), STDOUT_FILENO);
        dup2(errWrite.Get(), STDERR_FILENO);
        execv(program.c_str(), argv.data());
        static const char text[] = "cannot start the worker program\n";
        [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
        _exit(127);
    }
    const int forkError = errno;
    // The worker holds its own ends now: ours would keep its pipes open after it is gone.
    outWrite.Reset();
    errWrite.Reset();
    if (m_workers.empty())
        m_busySince = w->start;
    unit.worker = w.get();
    if (pid < 0) {
        w->startError = std::string("fork: ") + std::strerror(forkError) + " (error " + std::to_string(forkError) + ")";
        w->exited = true;
        m_workers.push_back(std::move(w));
        Complete(*m_workers.back());
        return false;
    }
    setpgid(pid, pid);  // as the child does, so that a signal to the group cannot come too early
    w->pid = pid;
    w->pidFd = OpenPidFd(pid);
    w->outFd = std::move(outRead);
    w->errFd = std::move(errRead);
    for (const CUniqueFd* fd : {&w->outFd, &w->errFd})
        fcntl(fd->Get(), F_SETFL, fcntl(fd->Get(), F_GETFL) | O_NONBLOCK);
    m_workers.push_back(std::move(w));
    Trace("worker started");
    m_view.Started(unit.node, pid, unit.simulate ? &*unit.simulate : nullptr);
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
        // Shown once the worker is gone, so that a row's result is its last word.
        r->result.node = w.unit->node;
        w.result = std::move(r->result);
        return;
    }
    if (const auto* v = e->As<VersionEvent>(); v && v->when == VersionWhen::Before)
        w.versionBefore = v->version;
    m_view.WorkerEvent(*e);
}

void CStation::ReadOutput(Worker& w, bool stderrFd)
{
    CUniqueFd& fd = stderrFd ? w.errFd : w.outFd;
    std::string& buf = stderrFd ? w.errBuf : w.outBuf;
    char chunk[8192];
    while (fd) {
        const ssize_t n = read(fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            fd.Reset();
            // A last line without its newline still counts, if it is whole.
            if (!buf.empty())
                HandleLine(w, buf, stderrFd);
            buf.clear();
            return;
        }
        buf.append(chunk, static_cast<size_t>(n));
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
    int status = 0;
    const pid_t r = waitpid(w.pid, &status, WNOHANG);
    if (r == 0)
        return false;
    w.exited = true;
    Trace("worker reaped");
    w.status = r == w.pid ? status : 0;
    // Gone, so everything it wrote is in the pipes by now.
    ReadOutput(w, false);
    ReadOutput(w, true);
    w.outFd.Reset();
    w.errFd.Reset();
    return true;
}

void CStation::Complete(Worker& w)
{
    const auto now = Clock::now();
    RunResult r;
    if (w.result) {
        r = *w.result;
    } else {
        r.SetOutcome(Outcome::WorkerLost);
        r.cause = !w.startError.empty() ? w.startError : EndText(w.status);
        r.message = !w.startError.empty() ? "could not start a worker: " + w.startError
                                          : "worker " + EndText(w.status) + " without a result" +
                                                (w.lastError.empty() ? "" : ": " + w.lastError);
        r.versionBefore = w.versionBefore;
        r.imageSha256 = m_options.imageSha256;
        r.durationMs = MsBetween(w.start, now);
        r.node = w.unit->node;
        // The worker could not record this run itself.
        if (m_history)
            m_history->Record(RecordOf(r, w.startUtc));
    }
    r.node = w.unit->node;
    if (r.Passed())
        ++m_summary.passed;
    else if (r.outcome == Outcome::NoDongle)
        ++m_summary.skipped;
    else
        ++m_summary.failed;
    m_summary.runs.push_back({r.node, r});
    m_view.WorkerEvent(RunEvent(ResultEvent{r}, r.node));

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

bool CStation::Run(StationSummary& summary)
{
    if (!m_wakeFd)
        return false;
    if (m_platform) {
        // Watch first, then list: a dongle that arrives in between is not missed.
        m_monitor = m_platform->CreateMonitor();
        m_view.Ready("hidraw", 0, m_options.maxParallel);
        Rescan();
        m_nextRescan = Clock::now() + RESCAN_EVERY;
    } else {
        const auto& entries = m_options.simulate.value_or(std::vector<std::string>{});
        m_view.Ready("simulate", entries.size(), m_options.maxParallel);
        for (size_t i = 0; i < entries.size(); ++i) {
            Unit& u = UnitFor("sim" + std::to_string(i + 1));
            u.simulate = entries[i];
            u.present = true;
            u.fresh = true;
            u.seq = m_nextSeq++;
        }
    }

    enum class Source { Signal, Wake, Monitor, Out, Err, Exit };
    for (;;) {
        Schedule();
        if (Done())
            break;

        std::vector<pollfd> fds;
        std::vector<std::pair<Source, Worker*>> what;
        auto watch = [&](int fd, Source s, Worker* w) {
            if (fd < 0)
                return;
            fds.push_back({fd, POLLIN, 0});
            what.emplace_back(s, w);
        };
        // The descriptors stay owned where they are; poll only borrows them.
        watch(m_signalFd.Get(), Source::Signal, nullptr);
        watch(m_wakeFd.Get(), Source::Wake, nullptr);
        if (m_monitor)
            watch(m_monitor->Fd(), Source::Monitor, nullptr);
        bool unwatchedExit = false;
        for (auto& w : m_workers) {
            watch(w->outFd.Get(), Source::Out, w.get());
            watch(w->errFd.Get(), Source::Err, w.get());
            watch(w->pidFd.Get(), Source::Exit, w.get());
            unwatchedExit |= !w->pidFd;
        }

        const auto now = Clock::now();
        int timeout = m_view.TickMs();
        auto atMost = [&](int64_t ms) {
            ms = std::max<int64_t>(ms, 0);
            timeout = timeout < 0 ? static_cast<int>(ms) : static_cast<int>(std::min<int64_t>(timeout, ms));
        };
        if (m_platform && !m_finishing && !m_stopping)
            atMost(MsBetween(now, m_nextRescan) + 1);
        if (unwatchedExit)
            atMost(100);  // no pidfd on this kernel: look for ended workers now and then
        for (auto& w : m_workers)
            if (w->termSent && !w->exited)
                atMost(MsBetween(now, w->termAt + m_options.killAfter) + 1);

        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            // Cannot watch the workers any more: stop them, and find them gone by waiting.
            if (!m_stopping)
                StopAll();
            usleep(100 * 1000);
            for (auto& f : fds)
                f.revents = 0;
        }

        std::vector<Worker*> ended;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            auto [source, w] = what[i];
            switch (source) {
            case Source::Signal: {
                signalfd_siginfo si{};
                while (read(m_signalFd.Get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si))
                    OnSignal(static_cast<int>(si.ssi_signo));
                break;
            }
            case Source::Wake: {
                char c[16];
                ssize_t n;
                while ((n = read(m_wakeFd.Get(), c, sizeof c)) > 0)
                    for (ssize_t k = 0; k < n; ++k)
                        OnSignal(c[k] == 'I' ? SIGINT : SIGTERM);
                break;
            }
            case Source::Monitor:
                for (const HidNotification& n : m_monitor->TakeNotifications()) {
                    if (n.kind == HidNotification::Kind::Arrival && IsDonglePath(n.path))
                        Arrived(m_platform->NodeOf(n.path));
                    else if (n.kind == HidNotification::Kind::Removal)
                        Removed(m_platform->NodeOf(n.path));
                }
                break;
            case Source::Out:
            case Source::Err: ReadOutput(*w, source == Source::Err); break;
            case Source::Exit: break;
            }
        }
        for (auto& w : m_workers)
            if (Reap(*w))
                ended.push_back(w.get());
        for (Worker* w : ended)
            Complete(*w);

        const auto later = Clock::now();
        for (auto& w : m_workers)
            if (w->termSent && !w->exited && later >= w->termAt + m_options.killAfter && kill(-w->pid, SIGKILL) != 0)
                kill(w->pid, SIGKILL);
        if (m_platform && !m_finishing && !m_stopping && later >= m_nextRescan) {
            Rescan();
            m_nextRescan = later + RESCAN_EVERY;
        }
        m_view.Tick();
    }

    int64_t total = 0, counted = 0;
    for (const auto& run : m_summary.runs)
        if (run.result.outcome != Outcome::NoDongle) {
            total += run.result.durationMs;
            ++counted;
        }
    m_summary.meanUnitMs = counted ? total / counted : 0;
    Trace("station done");
    m_summary.busyMs = m_busy.count();
    m_summary.perUnitMs = counted ? m_summary.busyMs / counted : 0;
    m_view.Summary(m_summary);
    summary = m_summary;
    return true;
}
