// SPDX-License-Identifier: MIT
// Workers through fork and exec, their pipes and pidfds watched with poll.
#include "os/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/UniqueFd.h"

namespace {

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

// What /proc/self/exe points to, read once.
const std::string& SelfName()
{
    static const std::string name = [] {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    }();
    return name;
}

// To the worker's group; to the worker alone should it have left the group.
void SignalWorker(pid_t pid, int sig)
{
    if (kill(-pid, sig) != 0)
        kill(pid, sig);
}

}  // namespace

struct CProcess::Impl {
    pid_t pid = -1;
    CUniqueFd pidFd;
    CUniqueFd outFd;
    CUniqueFd errFd;
    std::optional<ProcessEnd> end;
};

struct CEventWait::Impl {
    CUniqueFd wakeFd;  // Post writes here, for Wait to read
    CUniqueFd wakeWriteFd;
};

std::string EndText(const ProcessEnd& end)
{
    if (end.signal) {
        const char* name = strsignal(end.signal);
        return "ended by signal " + std::to_string(end.signal) + (name ? std::string(" (") + name + ")" : "");
    }
    return "exited with status " + std::to_string(end.exitCode);
}

CProcess::CProcess(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
CProcess::~CProcess() = default;

std::unique_ptr<CProcess> CProcess::Start(const std::vector<std::string>& args, CEventWait&, std::string& error)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // ps and top show the program's own name, not the link it was started through.
    const std::string program = args.front();
    if (program == "/proc/self/exe" && !SelfName().empty())
        argv[0] = const_cast<char*>(SelfName().c_str());

    CUniqueFd outRead, outWrite, errRead, errWrite;
    const CUniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const pid_t parent = getpid();
    pid_t pid = -1;
    // SIGTERM held from the fork on, until the worker takes it (its interrupt watch waits for it
    // blocked): one that comes while it is still starting up then stops its run, instead of
    // ending it unrecorded.
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &held, &before);
    if (devNull && MakePipe(outRead, outWrite) && MakePipe(errRead, errWrite))
        pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the station may have threads.
        // A group of its own, so that a terminal's Ctrl-C reaches only the station.
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &held, nullptr);
        // A station that dies unexpectedly still stops its workers cleanly.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            kill(getpid(), SIGTERM);  // gone already: the worker finds it waiting
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        dup2(devNull.Get(), STDIN_FILENO);
        dup2(outWrite.Get(), STDOUT_FILENO);
        dup2(errWrite.Get(), STDERR_FILENO);
        execv(program.c_str(), argv.data());
        static const char text[] = "cannot start the worker program\n";
        [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
        _exit(127);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(forkError) + " (error " + std::to_string(forkError) + ")";
        return nullptr;
    }
    // The worker holds its own ends now: ours would keep its pipes open after it is gone.
    outWrite.Reset();
    errWrite.Reset();
    setpgid(pid, pid);  // as the child does, so that a signal to the group cannot come too early
    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->pidFd = OpenPidFd(pid);
    impl->outFd = std::move(outRead);
    impl->errFd = std::move(errRead);
    for (const CUniqueFd* fd : {&impl->outFd, &impl->errFd})
        fcntl(fd->Get(), F_SETFL, fcntl(fd->Get(), F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<CProcess>(new CProcess(std::move(impl)));
}

int64_t CProcess::Id() const
{
    return m_impl->pid;
}

CProcess::ReadState CProcess::Read(Stream stream, std::string& into)
{
    CUniqueFd& fd = stream == Stream::Err ? m_impl->errFd : m_impl->outFd;
    char chunk[8192];
    while (fd) {
        const ssize_t n = read(fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadState::Empty;
        if (n <= 0)
            break;
        into.append(chunk, static_cast<size_t>(n));
        return ReadState::Data;
    }
    fd.Reset();
    return ReadState::End;
}

void CProcess::Stop()
{
    if (!m_impl->end)
        SignalWorker(m_impl->pid, SIGTERM);
}

void CProcess::Kill()
{
    if (!m_impl->end)
        SignalWorker(m_impl->pid, SIGKILL);
}

std::optional<ProcessEnd> CProcess::Reap()
{
    if (m_impl->end)
        return m_impl->end;
    int status = 0;
    const pid_t r = waitpid(m_impl->pid, &status, WNOHANG);
    if (r == 0)
        return std::nullopt;
    if (r != m_impl->pid)
        status = 0;
    ProcessEnd end;
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    else
        end.exitCode = WEXITSTATUS(status);
    m_impl->end = end;
    m_impl->pidFd.Reset();
    return end;
}

CEventWait::CEventWait() : m_impl(std::make_unique<Impl>())
{
    MakePipe(m_impl->wakeFd, m_impl->wakeWriteFd, O_NONBLOCK);
}

CEventWait::~CEventWait() = default;

bool CEventWait::Valid() const
{
    return static_cast<bool>(m_impl->wakeFd);
}

void CEventWait::Post(char what)
{
    [[maybe_unused]] ssize_t n = write(m_impl->wakeWriteFd.Get(), &what, 1);
}

CEventWait::Woken CEventWait::Wait(const std::vector<CProcess*>& workers, int fd, int timeoutMs)
{
    enum class Source { Wake, Fd, Out, Err, Exit };
    std::vector<pollfd> fds;
    std::vector<std::pair<Source, CProcess*>> what;
    auto watch = [&](int f, Source s, CProcess* p) {
        if (f < 0)
            return;
        fds.push_back({f, POLLIN, 0});
        what.emplace_back(s, p);
    };
    // The descriptors stay owned where they are; poll only borrows them.
    watch(m_impl->wakeFd.Get(), Source::Wake, nullptr);
    watch(fd, Source::Fd, nullptr);
    bool unwatchedExit = false;
    for (CProcess* p : workers) {
        watch(p->m_impl->outFd.Get(), Source::Out, p);
        watch(p->m_impl->errFd.Get(), Source::Err, p);
        watch(p->m_impl->pidFd.Get(), Source::Exit, p);
        unwatchedExit |= !p->m_impl->pidFd && !p->m_impl->end;
    }
    if (unwatchedExit)  // no pidfd on this kernel: look for ended workers now and then
        timeoutMs = timeoutMs < 0 ? 100 : std::min(timeoutMs, 100);

    Woken woken;
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
        if (errno != EINTR) {
            woken.failed = true;
            usleep(100 * 1000);  // whatever comes next, not in a tight loop
        }
        return woken;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents)
            continue;
        auto [source, p] = what[i];
        switch (source) {
        case Source::Wake: {
            char c[16];
            ssize_t n;
            while ((n = read(m_impl->wakeFd.Get(), c, sizeof c)) > 0)
                woken.posted.append(c, static_cast<size_t>(n));
            break;
        }
        case Source::Fd: woken.readable = true; break;
        case Source::Out: woken.streams.emplace_back(p, CProcess::Stream::Out); break;
        case Source::Err: woken.streams.emplace_back(p, CProcess::Stream::Err); break;
        case Source::Exit: break;
        }
    }
    return woken;
}
