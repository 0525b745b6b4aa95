// SPDX-License-Identifier: MIT
// A small program for the tests of os/: it says what it was given, ends as
// told, watches its interruptions, or starts a worker of its own.
//   os_child echo CODE OUT ERR [N]  OUT on stdout (N times), ERR on stderr, exit CODE
//   os_child args ARG...         each argument on a line of its own, in hex
//   os_child watch               "ready", then a line per interruption; exits at a Terminate
//   os_child sleep               sleeps until it is ended
//   os_child spawn               starts `os_child sleep` as a worker, prints its id, sleeps
//   os_child terminal [console]  on stderr, whether stdout (or, given "console", the
//                                Windows console it is pointed at) is a terminal, and its width;
//                                with "console" first the console's row after PrepareOutput and
//                                after "T\u00e9l\u00e9chargements" was written to it
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleOut.h"
#include "os/Interrupt.h"
#include "os/Paths.h"
#include "os/Process.h"
#include "os/Terminal.h"

namespace {

void Line(const std::string& text)
{
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void SleepForEver()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv)
{
    UseUtf8Arguments(argc, argv);
    PrepareOutput();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo" && (argc == 5 || argc == 6)) {
        for (int i = 0, n = argc == 6 ? std::atoi(argv[5]) : 1; i < n; ++i)
            std::fputs((std::string(argv[3]) + "\n").c_str(), stdout);
        std::fputs((std::string(argv[4]) + "\n").c_str(), stderr);
        return std::atoi(argv[2]);
    }
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) {
            std::string hex;
            for (const unsigned char c : std::string(argv[i])) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", c);
                hex += two;
            }
            Line(hex);
        }
        return 0;
    }
    if (mode == "watch") {
        std::mutex mutex;
        std::condition_variable changed;
        bool terminated = false;
        const CInterruptWatch watch([&](Interruption what) {
            Line(what == Interruption::Interrupt ? "interrupt" : "terminate");
            std::lock_guard lock(mutex);
            terminated |= what == Interruption::Terminate;
            changed.notify_all();
        });
        if (!watch.Watching()) {
            std::fprintf(stderr, "%s\n", watch.Error().c_str());
            return 3;
        }
        Line("ready");
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return terminated; });
        return 0;
    }
    if (mode == "sleep")
        SleepForEver();
    if (mode == "spawn") {
        CEventWait wait;
        std::string error;
        const auto worker = CProcess::Start({OwnProgramPath(), "sleep"}, wait, error);
        if (!worker) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 3;
        }
        Line(std::to_string(worker->Id()));
        SleepForEver();
    }
    if (mode == "terminal") {
        // Pointed at the console the program has even when its output is piped (Windows).
        if (argc > 2 && std::string(argv[2]) == "console" && PointStdoutAtConsole()) {
            const std::string before = ConsoleRowAtCursor();
            PrepareOutput();
            // Whatever finding out about escapes took leaves no trace.
            std::fprintf(stderr, "row %s\n",
                         ConsoleRowAtCursor() == before ? "untouched" : ConsoleRowAtCursor().c_str());
            std::fputs("T\u00e9l\u00e9chargements", stdout);
            std::fflush(stdout);
            std::fprintf(stderr, "shown %s\n", ConsoleRowAtCursor().c_str());
        }
        std::fprintf(stderr, "terminal %s columns %d\n", IsTerminal(1) ? "yes" : "no", TerminalColumns(1));
        return 0;
    }
    std::fprintf(stderr, "usage: os_child echo|args|watch|sleep|spawn|terminal ...\n");
    return 2;
}
