// SPDX-License-Identifier: MIT
// Workers through CreateProcessW. Each has no console (a keyboard's Ctrl-C
// never reaches it), inherits only its three standard handles, and joins a
// job that kills it when the job's last handle closes: when this process
// ends, however it ends. One thread per worker reads both its pipes
// (overlapped) and watches it end; what it reads waits in the worker's
// buffers, and an event wakes the loop.
#include "os/Process.h"
#include "os/ProcessTesting_win.h"

#include "device/WinText.h"
#include "os/CommandLine.h"
#include "os/WinStopEvent.h"

// After our headers: see device/hid/HidPlatform.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// 128 + SIGKILL, as shells report a killed process.
constexpr UINT KILLED_EXIT_CODE = 137;
constexpr DWORD PIPE_BUFFER = 64 * 1024;
// A worker gone while something else still holds its pipes: what it wrote is
// taken for this long, then its pipes are given up.
constexpr DWORD DRAIN_MS = 1000;

class CHandle {
public:
    CHandle() = default;
    explicit CHandle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    CHandle(CHandle&& other) noexcept : m_h(std::exchange(other.m_h, nullptr)) {}
    CHandle& operator=(CHandle&& other) noexcept
    {
        Reset(std::exchange(other.m_h, nullptr));
        return *this;
    }
    ~CHandle() { Reset(); }
    HANDLE Get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }
    void Reset(HANDLE h = nullptr)
    {
        if (m_h)
            CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h = nullptr;
};

// Set by tests: the next wait of a reader thread fails.
std::atomic<bool> g_failNextReaderWait{false};

std::string Failed(const char* call)
{
    return std::string(call) + ": " + WinErrorText(GetLastError());
}

// The job every worker joins, made once and never closed: the system closes
// it when this process ends, and that ends the workers.
HANDLE WorkerJob(std::string& error)
{
    static const HANDLE job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (h && !SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(h);
            h = nullptr;
        }
        return h;
    }();
    if (!job)
        error = Failed("CreateJobObjectW");
    return job;
}

// A pipe whose read end is ours, for overlapped reads, and whose write end the
// worker inherits. Named, since an anonymous pipe cannot be read overlapped.
bool MakePipe(CHandle& readEnd, CHandle& writeEnd, std::string& error)
{
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\q7-upgrade-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + L"-" + std::to_wstring(GetTickCount64());
    readEnd = CHandle(CreateNamedPipeW(name.c_str(),
                                       PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, PIPE_BUFFER, 0, nullptr));
    if (!readEnd) {
        error = Failed("CreateNamedPipeW");
        return false;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    writeEnd = CHandle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!writeEnd) {
        error = Failed("CreateFileW (pipe)");
        return false;
    }
    return true;
}

}  // namespace

struct CEventWait::Impl {
    CHandle event{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // auto-reset: one wake per news
    std::mutex mutex;
    std::string posted;

    void Wake() { SetEvent(event.Get()); }
};

struct CProcess::Impl {
    CEventWait::Impl& wait;
    DWORD id = 0;
    CHandle process;
    CHandle stop;      // the worker's stop event, held so that its name lives as long as the worker
    CHandle pipes[2];  // Stream::Out, Stream::Err
    CHandle quit{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread reader;

    std::mutex mutex;
    std::string buffers[2];
    bool ended[2] = {false, false};
    bool done = false;  // gone, with everything it wrote in the buffers
    bool news = false;  // something for the loop since it last looked
    std::optional<ProcessEnd> end;

    explicit Impl(CEventWait::Impl& w) : wait(w) {}

    void Tell(const std::function<void()>& change)
    {
        {
            std::lock_guard lock(mutex);
            change();
            news = true;
        }
        wait.Wake();
    }

    void Read();
    // Waits for the process to end; false when the worker object goes first.
    bool AwaitExit();
};

// The reader thread: both pipes and the process, until the process is gone
// and its pipes are closed (or drained for DRAIN_MS), or the worker object goes.
void CProcess::Impl::Read()
{
    struct Pending {
        OVERLAPPED overlapped{};
        CHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        char buffer[8192];
        bool open = true;
        bool busy = false;
    } streams[2];
    auto close = [&](int i) {
        streams[i].open = false;
        Tell([&] { ended[i] = true; });
    };
    // Reads until one must wait; whatever completes at once is handed over.
    auto issue = [&](int i) {
        Pending& s = streams[i];
        while (s.open && !s.busy) {
            s.overlapped = OVERLAPPED{};
            s.overlapped.hEvent = s.event.Get();
            DWORD n = 0;
            if (ReadFile(pipes[i].Get(), s.buffer, sizeof s.buffer, nullptr, &s.overlapped) ||
                GetLastError() == ERROR_IO_PENDING) {
                s.busy = true;
                if (!GetOverlappedResult(pipes[i].Get(), &s.overlapped, &n, FALSE)) {
                    if (GetLastError() == ERROR_IO_INCOMPLETE)
                        return;
                    s.busy = false;
                    close(i);
                    return;
                }
                s.busy = false;
                if (n > 0)
                    Tell([&] { buffers[i].append(s.buffer, n); });
            } else {
                close(i);  // broken pipe: the writer is gone
            }
        }
    };
    for (int i : {0, 1})
        issue(i);

    bool exited = false;
    bool quitting = false;
    ULONGLONG drainUntil = 0;
    while (streams[0].open || streams[1].open || !exited) {
        HANDLE handles[4];
        int which[4];
        DWORD count = 0;
        handles[count] = quit.Get();
        which[count++] = -1;
        if (!exited) {
            handles[count] = process.Get();
            which[count++] = -2;
        }
        for (int i : {0, 1})
            if (streams[i].busy) {
                handles[count] = streams[i].event.Get();
                which[count++] = i;
            }
        DWORD timeout = INFINITE;
        if (exited) {
            const ULONGLONG now = GetTickCount64();
            timeout = now >= drainUntil ? 0 : static_cast<DWORD>(drainUntil - now);
        }
        const DWORD r =
            g_failNextReaderWait.exchange(false) ? WAIT_FAILED : WaitForMultipleObjects(count, handles, FALSE, timeout);
        if (r == WAIT_TIMEOUT || r == WAIT_FAILED || r >= WAIT_OBJECT_0 + count)
            break;
        if (which[r - WAIT_OBJECT_0] == -1) {
            quitting = true;
            break;
        }
        const int what = which[r - WAIT_OBJECT_0];
        if (what == -2) {
            exited = true;
            drainUntil = GetTickCount64() + DRAIN_MS;
            continue;
        }
        Pending& s = streams[what];
        DWORD n = 0;
        s.busy = false;
        if (!GetOverlappedResult(pipes[what].Get(), &s.overlapped, &n, FALSE)) {
            close(what);
            continue;
        }
        if (n > 0)
            Tell([&] { buffers[what].append(s.buffer, n); });
        issue(what);
    }
    for (int i : {0, 1}) {
        if (streams[i].busy) {
            DWORD n = 0;
            CancelIoEx(pipes[i].Get(), &streams[i].overlapped);
            GetOverlappedResult(pipes[i].Get(), &streams[i].overlapped, &n, TRUE);
        }
    }
    // However the pipes ended, the worker's end is its process's: Reap waits
    // for that, so it must come, unless this object is going away.
    if (!exited && !quitting)
        exited = AwaitExit();
    Tell([&] {
        ended[0] = ended[1] = true;
        done = exited;
    });
}

bool CProcess::Impl::AwaitExit()
{
    for (;;) {
        const HANDLE handles[2] = {quit.Get(), process.Get()};
        const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0)
            return false;
        if (r == WAIT_OBJECT_0 + 1)
            return true;
        // The wait itself failed: look at the process now and then instead.
        DWORD code = 0;
        if (!GetExitCodeProcess(process.Get(), &code) || code != STILL_ACTIVE)
            return true;  // gone, or no handle left to tell: Reap says what it can
        if (WaitForSingleObject(quit.Get(), 100) == WAIT_OBJECT_0)
            return false;
    }
}

void FailNextReaderWaitForTesting()
{
    g_failNextReaderWait = true;
}

std::string EndText(const ProcessEnd& end)
{
    const auto code = static_cast<DWORD>(end.exitCode);
    if (code == KILLED_EXIT_CODE)
        return "killed (exit status " + std::to_string(code) + ")";
    if (code >= 0xC0000000) {
        // An NTSTATUS: the system ended it (an access violation, a stack overflow, ...).
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
        return std::string("ended with status ") + hex;
    }
    return "exited with status " + std::to_string(code);
}

CProcess::CProcess(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

CProcess::~CProcess()
{
    if (m_impl->reader.joinable()) {
        SetEvent(m_impl->quit.Get());
        m_impl->reader.join();
    }
}

std::unique_ptr<CProcess> CProcess::Start(const std::vector<std::string>& args, CEventWait& wait, std::string& error)
{
    const auto application = WideFromUtf8(args.front());
    const auto commandLine = WideFromUtf8(CommandLineOf(args));
    if (!application || !commandLine) {
        error = "CreateProcessW: " + WinErrorText(ERROR_NO_UNICODE_TRANSLATION);
        return nullptr;
    }
    const HANDLE job = WorkerJob(error);
    if (!job)
        return nullptr;
    auto impl = std::make_unique<Impl>(*wait.m_impl);
    CHandle outWrite, errWrite;
    if (!impl->quit || !MakePipe(impl->pipes[0], outWrite, error) || !MakePipe(impl->pipes[1], errWrite, error))
        return nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const CHandle nul(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!nul) {
        error = Failed("CreateFileW (NUL)");
        return nullptr;
    }

    // Exactly these three handles go to the worker, whatever else is inheritable here.
    HANDLE inherited[3] = {nul.Get(), outWrite.Get(), errWrite.Get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        error = Failed("InitializeProcThreadAttributeList");
        return nullptr;
    }
    const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.Get();
    startup.StartupInfo.hStdOutput = outWrite.Get();
    startup.StartupInfo.hStdError = errWrite.Get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    std::wstring line = *commandLine;  // CreateProcessW may write to it
    // Suspended until it is in the job and its stop event exists.
    const BOOL started = listed && CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE,
                                                  DETACHED_PROCESS | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                                  nullptr, nullptr, &startup.StartupInfo, &info);
    if (!started)
        error = Failed(listed ? "CreateProcessW" : "UpdateProcThreadAttribute");
    DeleteProcThreadAttributeList(attributes);
    if (!started)
        return nullptr;
    impl->id = info.dwProcessId;
    impl->process.Reset(info.hProcess);
    const CHandle thread(info.hThread);
    if (!AssignProcessToJobObject(job, info.hProcess)) {
        error = Failed("AssignProcessToJobObject");
        TerminateProcess(info.hProcess, KILLED_EXIT_CODE);
        return nullptr;
    }
    impl->stop.Reset(CreateEventW(nullptr, FALSE, FALSE, StopEventName(info.dwProcessId).c_str()));
    if (!impl->stop) {
        // Without it the worker could never be stopped cleanly.
        error = Failed("CreateEventW (stop)");
        TerminateProcess(info.hProcess, KILLED_EXIT_CODE);
        return nullptr;
    }
    ResumeThread(thread.Get());
    // Ours would keep its pipes open after it is gone.
    outWrite.Reset();
    errWrite.Reset();
    impl->reader = std::thread([i = impl.get()] { i->Read(); });
    return std::unique_ptr<CProcess>(new CProcess(std::move(impl)));
}

int64_t CProcess::Id() const
{
    return m_impl->id;
}

CProcess::ReadState CProcess::Read(Stream stream, std::string& into)
{
    const int i = stream == Stream::Err ? 1 : 0;
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->buffers[i].empty()) {
        into += m_impl->buffers[i];
        m_impl->buffers[i].clear();
        return ReadState::Data;
    }
    return m_impl->ended[i] ? ReadState::End : ReadState::Empty;
}

void CProcess::Stop()
{
    if (m_impl->stop)
        SetEvent(m_impl->stop.Get());
}

void CProcess::Kill()
{
    TerminateProcess(m_impl->process.Get(), KILLED_EXIT_CODE);
}

std::optional<ProcessEnd> CProcess::Reap()
{
    {
        std::lock_guard lock(m_impl->mutex);
        if (!m_impl->done)
            return std::nullopt;
    }
    if (m_impl->reader.joinable())
        m_impl->reader.join();
    if (!m_impl->end) {
        DWORD code = 0;
        GetExitCodeProcess(m_impl->process.Get(), &code);
        m_impl->end = ProcessEnd{static_cast<int>(code), 0};
    }
    return m_impl->end;
}

CEventWait::CEventWait() : m_impl(std::make_unique<Impl>()) {}
CEventWait::~CEventWait() = default;

bool CEventWait::Valid() const
{
    return static_cast<bool>(m_impl->event);
}

void CEventWait::Post(char what)
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->posted += what;
    }
    m_impl->Wake();
}

CEventWait::Woken CEventWait::Wait(const std::vector<CProcess*>& workers, int, int timeoutMs)
{
    auto collect = [&] {
        Woken woken;
        {
            std::lock_guard lock(m_impl->mutex);
            woken.posted.swap(m_impl->posted);
        }
        for (CProcess* p : workers) {
            std::lock_guard lock(p->m_impl->mutex);
            if (std::exchange(p->m_impl->news, false)) {
                woken.streams.emplace_back(p, CProcess::Stream::Out);
                woken.streams.emplace_back(p, CProcess::Stream::Err);
            }
        }
        return woken;
    };
    Woken woken = collect();
    if (!woken.posted.empty() || !woken.streams.empty())
        return woken;
    if (WaitForSingleObject(m_impl->event.Get(), timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) ==
        WAIT_FAILED) {
        Sleep(100);  // whatever comes next, not in a tight loop
        woken.failed = true;
        return woken;
    }
    return collect();
}
