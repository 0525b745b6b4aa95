// SPDX-License-Identifier: MIT
// What only Windows has: the system's own parser for the quoted command line,
// the job that ends a worker when the process that started it ends, and a
// console that takes escape sequences once the program has prepared it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuotingCases.h"
#include "common/Subprocess.h"
#include "device/WinText.h"
#include "os/CommandLine.h"
#include "os/Process.h"
#include "os/ProcessTesting_win.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

namespace {

TEST(CommandLineWin, CommandLineToArgvWGivesEachArgumentBack)
{
    std::vector<std::string> args{"C:\\Program Files\\q7\\q7-upgrade-cli.exe"};
    for (const QuotingCase& c : QUOTING_CASES)
        args.push_back(c.arg);
    const auto line = WideFromUtf8(CommandLineOf(args));
    ASSERT_TRUE(line);
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(line->c_str(), &count);
    ASSERT_TRUE(parsed);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i)
        back.push_back(Utf8FromWide(parsed[i], static_cast<int>(wcslen(parsed[i]))));
    LocalFree(parsed);
    EXPECT_EQ(back, args);
}

// os_child spawn starts a worker through CProcess and says its id; when
// os_child is killed, its job's last handle closes and the worker ends too.
TEST(ProcessWin, AWorkerEndsWhenTheProcessThatStartedItIsKilled)
{
    CEventWait wait;
    std::string error;
    auto starter = CProcess::Start({Q7_OS_CHILD, "spawn"}, wait, error);
    ASSERT_TRUE(starter) << error;
    std::string out, err;
    while (out.find('\n') == std::string::npos) {
        wait.Wait({starter.get()}, -1, -1);
        starter->Read(CProcess::Stream::Out, out);
        starter->Read(CProcess::Stream::Err, err);
        ASSERT_FALSE(starter->Reap()) << "os_child ended: " << err;
    }
    const DWORD workerId = static_cast<DWORD>(std::stoul(out));
    const HANDLE worker = OpenProcess(SYNCHRONIZE, FALSE, workerId);
    ASSERT_TRUE(worker) << WinErrorText(GetLastError());
    EXPECT_EQ(WaitForSingleObject(worker, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "running while its starter runs";

    starter->Kill();
    while (!starter->Reap())
        wait.Wait({starter.get()}, -1, -1);
    // A guard against a hang, not a limit on speed.
    EXPECT_EQ(WaitForSingleObject(worker, 60 * 1000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(worker);
}

// Wine's console accepts virtual terminal processing and prints the escapes
// as text; Windows 10's acts on them.
bool UnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A console is a terminal only where it acts on escape sequences, which a
// probe finds out, not the mode it accepts: Wine's gets plain lines. The probe
// leaves nothing on the console, and UTF-8 text reaches it whole. A pipe is
// no terminal.
TEST(TerminalWin, AConsoleIsATerminalOnlyWhereItActsOnEscapes)
{
    const SubprocessResult piped = RunProgram(Q7_OS_CHILD, {"terminal"});
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.err, "terminal no columns 80\n");

    // RunProgram gives it a hidden console of its own, empty at the start.
    const SubprocessResult r = RunProgram(Q7_OS_CHILD, {"terminal", "console"});
    EXPECT_EQ(r.exitCode, 0);
    const std::string terminal = UnderWine() ? "terminal no columns " : "terminal yes columns ";
    EXPECT_EQ(r.err.rfind("row untouched\nshown T\u00e9l\u00e9chargements|15\n" + terminal, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "") << "nothing else on stdout";
}

// A reader thread whose wait fails still ends with the worker: Reap comes
// back with its exit code instead of leaving the station waiting for ever.
TEST(ProcessWin, AReaderWhoseWaitFailsStillSeesTheWorkerEnd)
{
    CEventWait wait;
    std::string error;
    FailNextReaderWaitForTesting();
    auto worker = CProcess::Start({Q7_OS_CHILD, "echo", "7", "out", "err"}, wait, error);
    ASSERT_TRUE(worker) << error;
    std::optional<ProcessEnd> end;
    // A guard against a hang, not a limit on speed: 600 looks of 100 ms.
    for (int look = 0; look < 600 && !(end = worker->Reap()); ++look)
        wait.Wait({worker.get()}, -1, 100);
    ASSERT_TRUE(end) << "the worker's end never came";
    EXPECT_EQ(end->exitCode, 7);
}

// "/?" asks for help as Windows' own commands take it; inside another word it stays.
TEST(ProcessWin, SlashQuestionMarkAsksForHelp)
{
    CEventWait wait;
    std::string error;
    auto p = CProcess::Start({Q7_OS_CHILD, "args", "/?", "a/?", "/??"}, wait, error);
    ASSERT_TRUE(p) << error;
    std::string out, err;
    std::optional<ProcessEnd> end;
    for (int look = 0; look < 600 && !(end = p->Reap()); ++look) {
        wait.Wait({p.get()}, -1, 100);
        p->Read(CProcess::Stream::Out, out);
        p->Read(CProcess::Stream::Err, err);
    }
    p->Read(CProcess::Stream::Out, out);
    ASSERT_TRUE(end) << err;
    // os_child prints each argument in hex: "--help", "a/?", "/??".
    EXPECT_EQ(out, "2d2d68656c70\n612f3f\n2f3f3f\n");
}

}  // namespace
