// SPDX-License-Identifier: MIT
// A worker process and the wait a loop over workers sleeps in. A worker
// starts with its stdin on the null device and its stdout and stderr piped to
// this process, out of reach of the terminal's Ctrl-C (a process group of its
// own on Linux; no console on Windows), and it ends when this process dies
// (Linux: SIGTERM from the kernel; Windows: a job that kills it on close).
// Linux: it starts with SIGTERM blocked, so that a stop that comes before it
// is ready waits for it, as Windows' stop event does: its interrupt watch
// takes it then. A worker that never takes it is killed after its grace.
// One file per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CEventWait;

// How a process ended: its exit status, or (Linux) the signal that ended it.
struct ProcessEnd {
    int exitCode = 0;
    int signal = 0;  // 0: it exited
};
// "exited with status 3", "ended by signal 9 (Killed)": why a worker gave no result.
std::string EndText(const ProcessEnd& end);

class CProcess {
public:
    enum class Stream { Out, Err };
    enum class ReadState {
        Data,   // something was appended
        Empty,  // nothing has come yet
        End,    // closed: nothing more will come
    };

    // Starts args[0] (a path, no search) with `args` and this process's
    // environment. `wait` is woken whenever the worker has output or has
    // ended; it must outlive the process. Null, with why in `error`, when the
    // system would not start it.
    static std::unique_ptr<CProcess> Start(const std::vector<std::string>& args, CEventWait& wait, std::string& error);
    ~CProcess();
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    int64_t Id() const;
    // Appends what has come on `stream` so far, without waiting.
    ReadState Read(Stream stream, std::string& into);
    // Asks it to end cleanly: SIGTERM (to its group); on Windows its stop
    // event, which its interrupt watch takes as a Terminate.
    void Stop();
    // Ends it at once: SIGKILL (to its group); TerminateProcess.
    void Kill();
    // Its end, once it has ended; nullopt while it runs. Never waits. What it
    // wrote before it ended can still be read afterwards.
    std::optional<ProcessEnd> Reap();

private:
    friend class CEventWait;
    struct Impl;
    explicit CProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// What a loop over workers sleeps in: until a worker has output or has ended,
// a descriptor (a HID monitor's) is readable, another thread posts, or the
// time is up.
class CEventWait {
public:
    CEventWait();
    ~CEventWait();
    CEventWait(const CEventWait&) = delete;
    CEventWait& operator=(const CEventWait&) = delete;

    // False when the system gave nothing to wait with.
    bool Valid() const;
    // From any thread: wakes Wait, which hands `what` back.
    void Post(char what);

    struct Woken {
        std::string posted;     // what Post was given, in order
        bool readable = false;  // the descriptor
        // Each stream that may have output or its end to read, worker by worker.
        std::vector<std::pair<CProcess*, CProcess::Stream>> streams;
        bool failed = false;  // the wait itself failed: the workers cannot be watched any more
    };
    // `fd` -1: no descriptor (Windows never has one). `timeoutMs` negative: no limit.
    Woken Wait(const std::vector<CProcess*>& workers, int fd, int timeoutMs);

private:
    friend class CProcess;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
