// SPDX-License-Identifier: MIT
// RunProgram on Windows: CreateProcessW with a hidden console of the child's
// own (so that a Ctrl-C can be sent to it and to nothing else), pipes read by
// one thread each, and the environment changes made in this process for the
// moment of the start (tests start one program at a time).
#include "common/Subprocess.h"

#include "common/TempDir.h"
#include "device/WinText.h"
#include "os/CommandLine.h"
#include "os/WinStopEvent.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Shared between the two reader threads and the waiting loop: index 0 is stdout and 1 is stderr. A
// chunk holds only data the loop has not yet taken.
struct Output {
    std::mutex mutex;
    std::condition_variable changed;
    std::string chunks[2];
    bool ended[2] = {false, false};
};

// Appends each read to its stream's chunk and wakes the loop. The stream is marked ended once
// ReadFile fails or returns 0, which happens when the child's write end closes.
void ReadAll(HANDLE pipe, Output& output, int stream)
{
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        std::lock_guard lock(output.mutex);
        output.chunks[stream].append(buffer, n);
        output.changed.notify_all();
    }
    std::lock_guard lock(output.mutex);
    output.ended[stream] = true;
    output.changed.notify_all();
}

// This process's value of each variable the child gets another one of, put back at the end of the scope.
class CEnvironmentFor {
public:
    // Saves this process's value of each listed variable and then sets or removes it, so the child
    // inherits the changed environment.
    explicit CEnvironmentFor(const std::map<std::string, std::optional<std::string>>& env)
    {
        for (const auto& [name, value] : env) {
            const std::wstring wideName = WideFromUtf8(name).value_or(L"");
            // 32767 characters is the largest value an environment variable can hold. If the
            // variable is missing, GetEnvironmentVariableW returns 0, and it is saved as nullopt
            // so the destructor removes it again.
            std::wstring old(32767, L'\0');
            const DWORD n = GetEnvironmentVariableW(wideName.c_str(), old.data(), static_cast<DWORD>(old.size()));
            old.resize(n);
            m_saved.emplace_back(wideName, n > 0 ? std::optional<std::wstring>(old) : std::nullopt);
            const auto wideValue = value ? WideFromUtf8(*value) : std::nullopt;
            SetEnvironmentVariableW(wideName.c_str(), wideValue ? wideValue->c_str() : nullptr);
        }
    }
    ~CEnvironmentFor()
    {
        for (const auto& [name, value] : m_saved)
            SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> m_saved;
};

// Handles every console control event by reporting it handled, so this process is not ended by its
// own Ctrl-C.
BOOL WINAPI Swallow(DWORD)
{
    return TRUE;
}

}  // namespace

SubprocessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const SubprocessOptions& options)
{
    SubprocessResult o;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    auto application = WideFromUtf8(program);
    auto line = WideFromUtf8(CommandLineOf(all));
    // The pipe handles and NUL are created inheritable so the child can get them as its standard
    // handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!application || !line || !CreatePipe(&outRead, &outWrite, &inherit, 0))
        return o;
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0))
        return o;
    // The read ends must not be inherited. If the child held a read end, the pipe would stay open
    // longer than the child needs it.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    BOOL started;
    {
        // The changed environment exists only while CreateProcessW runs. The nullptr environment
        // argument makes the child inherit this process's current environment.
        const CEnvironmentFor env(options.env);
        started = CreateProcessW(application->c_str(), line->data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &startup, &info);
    }
    // The child now holds its own copies of these handles. Closing the parent's write ends lets
    // ReadAll reach end of file once the child exits.
    for (HANDLE h : {outWrite, errWrite, nul})
        CloseHandle(h);
    if (!started) {
        o.err = "CreateProcessW: " + WinErrorText(GetLastError());
        CloseHandle(outRead);
        CloseHandle(errRead);
        return o;
    }
    CloseHandle(info.hThread);

    Output output;
    std::thread outReader(ReadAll, outRead, std::ref(output), 0);
    std::thread errReader(ReadAll, errRead, std::ref(output), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.guardSeconds);
    bool guarded = false;
    size_t lineStart = 0;
    for (;;) {
        std::string chunks[2];
        bool ended;
        {
            std::unique_lock lock(output.mutex);
            // Waits until there is new data, both streams have ended, or the deadline passes. Each
            // pass takes everything pending at once.
            output.changed.wait_until(lock, deadline, [&] {
                return !output.chunks[0].empty() || !output.chunks[1].empty() || (output.ended[0] && output.ended[1]);
            });
            chunks[0].swap(output.chunks[0]);
            chunks[1].swap(output.chunks[1]);
            ended = output.ended[0] && output.ended[1];
        }
        o.out += chunks[0];
        o.err += chunks[1];
        // lineStart carries over between passes, so only complete stdout lines are reported. An
        // unfinished tail waits for its newline.
        if (options.onLine)
            for (size_t nl; (nl = o.out.find('\n', lineStart)) != std::string::npos; lineStart = nl + 1)
                options.onLine(o.out.substr(lineStart, nl - lineStart), static_cast<pid_t>(info.dwProcessId));
        if (ended)
            break;
        // The process is terminated once, after which the loop keeps draining until both readers
        // report end of file.
        if (std::chrono::steady_clock::now() >= deadline && !guarded) {
            // Hung: killed, and its pipes close with it.
            TerminateProcess(info.hProcess, 1);
            guarded = true;
        }
    }
    outReader.join();
    errReader.join();
    CloseHandle(outRead);
    CloseHandle(errRead);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    // A guarded run keeps an exit code of -1 rather than the 1 passed to TerminateProcess.
    if (!guarded && GetExitCodeProcess(info.hProcess, &code))
        o.exitCode = static_cast<int>(code);
    CloseHandle(info.hProcess);
    return o;
}

std::string MakeTempDir(const std::string& prefix)
{
    return Utf8(NewTempDir(prefix));
}

// This process leaves its own console and attaches to the child's console, sends Ctrl-C to every
// process on that console, and then returns to its parent's console. The Swallow handler is
// installed once, so this process ignores the Ctrl-C it sends.
void SendInterrupt(pid_t pid)
{
    // This process is on that console for the moment the event is sent: the event reaches it too.
    static const bool swallowing = SetConsoleCtrlHandler(Swallow, TRUE);
    (void)swallowing;
    FreeConsole();
    if (AttachConsole(static_cast<DWORD>(pid))) {
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        FreeConsole();
    }
    AttachConsole(ATTACH_PARENT_PROCESS);
}

void SendTerminate(pid_t pid)
{
    // The named event is opened by the child's process id. If the child has not created the event,
    // nothing is signalled.
    const HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, StopEventName(static_cast<unsigned long>(pid)).c_str());
    if (stop) {
        SetEvent(stop);
        CloseHandle(stop);
    }
}
