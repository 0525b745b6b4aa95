// SPDX-License-Identifier: MIT
// Workers and the wait for them, and the interruptions, on every platform,
// with a small program of ours as the worker (os_child): what it prints comes
// back whole and in order with its exit code, its arguments arrive as given,
// a stop reaches its interrupt watch as a Terminate, a kill ends it, and
// Ctrl-C (SIGINT) reaches the watch as an Interrupt, once each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QuotingCases.h"
#include "common/Subprocess.h"
#include "os/Process.h"

namespace {

struct Finished {
    std::string out, err;
    std::optional<ProcessEnd> end;
};

// Takes what `p` writes until it has ended; calls `onOut` with stdout so far
// each time more of it has come. Wait has no limit: a hang is the test's
// timeout, never a race against the clock.
Finished RunToEnd(CEventWait& wait, CProcess& p, const std::function<void(const std::string&)>& onOut = {})
{
    Finished f;
    bool outOpen = true, errOpen = true;
    for (;;) {
        const CEventWait::Woken woken = wait.Wait({&p}, -1, -1);
        EXPECT_FALSE(woken.failed);
        for (const auto& [process, stream] : woken.streams) {
            EXPECT_EQ(process, &p);
            bool& open = stream == CProcess::Stream::Out ? outOpen : errOpen;
            std::string& into = stream == CProcess::Stream::Out ? f.out : f.err;
            CProcess::ReadState state;
            while (open && (state = p.Read(stream, into)) != CProcess::ReadState::Empty)
                open = state != CProcess::ReadState::End;
            if (stream == CProcess::Stream::Out && onOut)
                onOut(f.out);
        }
        if ((f.end = p.Reap())) {
            // Whatever it wrote before it ended is there to read.
            while (p.Read(CProcess::Stream::Out, f.out) == CProcess::ReadState::Data) {
            }
            while (p.Read(CProcess::Stream::Err, f.err) == CProcess::ReadState::Data) {
            }
            return f;
        }
    }
}

std::unique_ptr<CProcess> StartChild(CEventWait& wait, std::vector<std::string> args)
{
    args.insert(args.begin(), Q7_OS_CHILD);
    std::string error;
    auto p = CProcess::Start(args, wait, error);
    EXPECT_TRUE(p) << error;
    return p;
}

std::string Hex(const std::string& text)
{
    std::string hex;
    for (const unsigned char c : text) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

TEST(Process, WhatAWorkerPrintsComesBackWithItsExitCode)
{
    struct Case {
        int code;
        std::string out, err;
        int times;
    };
    const std::vector<Case> cases = {
        {0, "PASS", "nothing wrong", 1},
        {3, "a line", "cannot open the database", 1},
        {1, "a line of many, more than a pipe holds at once", "after them", 5000},
    };
    CEventWait wait;
    ASSERT_TRUE(wait.Valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto p = StartChild(wait, {"echo", std::to_string(c.code), c.out, c.err, std::to_string(c.times)});
        ASSERT_TRUE(p);
        EXPECT_GT(p->Id(), 0);
        const Finished f = RunToEnd(wait, *p);
        ASSERT_TRUE(f.end);
        EXPECT_EQ(f.end->exitCode, c.code);
        EXPECT_EQ(f.end->signal, 0);
        EXPECT_EQ(EndText(*f.end), "exited with status " + std::to_string(c.code));
        std::string lines;
        for (int i = 0; i < c.times; ++i)
            lines += c.out + "\n";
        EXPECT_EQ(f.out, lines) << "whole, in order, lines ending in \\n as written";
        EXPECT_EQ(f.err, c.err + "\n");
        std::string more;
        EXPECT_EQ(p->Read(CProcess::Stream::Out, more), CProcess::ReadState::End);
    }
}

TEST(Process, EachArgumentArrivesAsItWasGiven)
{
    std::vector<std::string> args{"args"};
    for (const QuotingCase& c : QUOTING_CASES)
        args.push_back(c.arg);
    CEventWait wait;
    auto p = StartChild(wait, args);
    ASSERT_TRUE(p);
    const Finished f = RunToEnd(wait, *p);
    ASSERT_TRUE(f.end);
    EXPECT_EQ(f.end->exitCode, 0) << f.err;
    std::string wanted;
    for (const QuotingCase& c : QUOTING_CASES)
        wanted += Hex(c.arg) + "\n";
    EXPECT_EQ(f.out, wanted);
}

TEST(Process, AStopReachesTheWorkersWatchAsATerminateAndAKillEndsItAtOnce)
{
    CEventWait wait;
    auto watching = StartChild(wait, {"watch"});
    ASSERT_TRUE(watching);
    bool stopped = false;
    const Finished f = RunToEnd(wait, *watching, [&](const std::string& out) {
        if (!stopped && out.find("ready\n") != std::string::npos) {
            stopped = true;
            watching->Stop();
        }
    });
    ASSERT_TRUE(f.end);
    EXPECT_EQ(f.out, "ready\nterminate\n") << f.err;
    EXPECT_EQ(f.end->exitCode, 0) << "it ended by itself, cleanly";

    auto sleeping = StartChild(wait, {"sleep"});
    ASSERT_TRUE(sleeping);
    sleeping->Kill();
    const Finished killed = RunToEnd(wait, *sleeping);
    ASSERT_TRUE(killed.end);
    std::string text = EndText(*killed.end);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(text.find("killed"), std::string::npos) << text;
}

// A stop that comes while the worker is still starting up (a station killed at
// once, its workers told by the system) waits for its watch: it does not end
// the worker before the worker can end cleanly.
TEST(Process, AStopBeforeTheWorkerIsReadyWaitsForItsWatch)
{
    CEventWait wait;
    auto watching = StartChild(wait, {"watch"});
    ASSERT_TRUE(watching);
    watching->Stop();
    const Finished f = RunToEnd(wait, *watching);
    ASSERT_TRUE(f.end);
    EXPECT_EQ(f.end->signal, 0) << EndText(*f.end);
    EXPECT_EQ(f.end->exitCode, 0) << f.err;
    // The watch may take it before or after it says it is ready.
    EXPECT_TRUE(f.out == "ready\nterminate\n" || f.out == "terminate\nready\n") << f.out;
}

TEST(Process, APostFromAnotherThreadWakesTheWait)
{
    CEventWait wait;
    std::thread poster([&] { wait.Post('I'); });
    std::string posted;
    while (posted.empty())
        posted += wait.Wait({}, -1, -1).posted;
    poster.join();
    wait.Post('T');
    wait.Post('I');
    posted += wait.Wait({}, -1, -1).posted;
    EXPECT_EQ(posted, "ITI") << "in the order they came";
    EXPECT_TRUE(wait.Wait({}, -1, 0).posted.empty()) << "each is handed back once";
}

// The program as a person runs it: Ctrl-C (SIGINT) twice, then a request to
// end, each reaching its watch once, as what it is.
TEST(Interrupts, CtrlCTwiceThenAStopReachTheWatchOnceEachAsWhatTheyAre)
{
    const std::vector<std::string> expected = {"ready", "interrupt", "interrupt", "terminate"};
    size_t lines = 0;
    SubprocessOptions options;
    options.onLine = [&](const std::string& line, pid_t pid) {
        ++lines;
        // The next one once the last has been seen.
        if (lines < 3)
            SendInterrupt(pid);
        else if (lines == 3)
            SendTerminate(pid);
        (void)line;
    };
    const SubprocessResult r = RunProgram(Q7_OS_CHILD, {"watch"}, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string wanted;
    for (const auto& e : expected)
        wanted += e + "\n";
    EXPECT_EQ(r.out, wanted);
}

}  // namespace
