// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli/ConsoleStyle.h"
#include "cli/Reporter.h"
#include "cli/StationView.h"

namespace {

TEST(ConsoleStyle, ColourCursorAndBellFollowTheOptionsAndTheEnvironment)
{
    // Each row feeds ChooseConsoleStyle the colour option, whether a bell is wanted, whether
    // output is a terminal, NO_COLOR and TERM. It expects colour, cursor moves and bell, in the
    // order the aggregate lists them.
    struct Case {
        const char* name;
        ColorWhen when;
        bool bell;
        bool terminal;
        const char* noColor;
        const char* term;
        ConsoleStyle expected;
    };
    // The rows show how the inputs interact. A pipe turns everything off, even a requested bell. A
    // non-empty NO_COLOR turns off only colour, and an empty one is ignored. "always" forces
    // colour but nothing else, even into a pipe. TERM=dumb loses colour and cursor moves but keeps
    // the bell.
    const Case cases[] = {
        {"terminal", ColorWhen::Auto, true, true, nullptr, "xterm", {true, true, true}},
        {"pipe", ColorWhen::Auto, true, false, nullptr, "xterm", {false, false, false}},
        {"NO_COLOR", ColorWhen::Auto, true, true, "1", "xterm", {false, true, true}},
        {"empty NO_COLOR counts as unset", ColorWhen::Auto, true, true, "", "xterm", {true, true, true}},
        {"always beats NO_COLOR", ColorWhen::Always, true, true, "1", "xterm", {true, true, true}},
        {"always into a pipe", ColorWhen::Always, false, false, nullptr, nullptr, {true, false, false}},
        {"never", ColorWhen::Never, true, true, nullptr, "xterm", {false, true, true}},
        {"dumb terminal", ColorWhen::Auto, true, true, nullptr, "dumb", {false, false, true}},
        {"--no-bell", ColorWhen::Auto, false, true, nullptr, "xterm", {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsoleStyle s = ChooseConsoleStyle(c.when, c.bell, c.terminal, c.noColor, c.term);
        EXPECT_EQ(s.color, c.expected.color);
        EXPECT_EQ(s.cursor, c.expected.cursor);
        EXPECT_EQ(s.bell, c.expected.bell);
    }
    EXPECT_EQ(ParseColorWhen("always"), ColorWhen::Always);
    EXPECT_EQ(ParseColorWhen("never"), ColorWhen::Never);
    EXPECT_EQ(ParseColorWhen("auto"), ColorWhen::Auto);
    // A word outside always, never and auto parses to an empty result rather than to a default.
    EXPECT_FALSE(ParseColorWhen("yes"));
}

// The duration is fixed at 5287 ms so every expected line ends in "(5287 ms)".
RunResult Ended(Outcome outcome, std::string before, std::string after)
{
    RunResult r;
    r.SetOutcome(outcome);
    r.versionBefore = std::move(before);
    r.versionAfter = std::move(after);
    r.durationMs = 5287;
    return r;
}

TEST(ResultLine, ShowsTheVersionsBeforeAndAfterTheColouredWordAndTheBell)
{
    const ConsoleStyle plain{};
    // Going by the "UTF-8 arrow" row, the fourth field selects the Unicode arrow in place of "->".
    const ConsoleStyle utf8{false, true, false, true};
    const ConsoleStyle colour{true, true, false, false};
    const ConsoleStyle bell{false, true, true, false};
    struct Case {
        const char* name;
        RunResult result;
        ConsoleStyle style;
        std::string line;
    };
    // The line format depends on which versions exist. With both it reads "WORD before -> after".
    // With only the before version it reads "WORD, version before". With neither it is just the
    // word. Each line ends in the duration. Colour wraps only the word, in bold green for PASS and
    // SWITCHED and bold red for FAIL. The bell leads FAIL, LEFT and a lost worker, but not PASS.
    const Case cases[] = {
        {"both versions", Ended(Outcome::Pass, "0001.0208", "0001.0209"), plain,
         "PASS 0001.0208 -> 0001.0209 (5287 ms)"},
        {"UTF-8 arrow", Ended(Outcome::Pass, "0001.0208", "0001.0209"), utf8,
         "PASS 0001.0208 \u2192 0001.0209 (5287 ms)"},
        {"only before", Ended(Outcome::Fail, "0001.0208", ""), plain, "FAIL, version 0001.0208 (5287 ms)"},
        {"none", Ended(Outcome::NoDongle, "", ""), plain, "NO DONGLE (5287 ms)"},
        {"green pass", Ended(Outcome::Pass, "", ""), colour, "\033[1;32mPASS\033[0m (5287 ms)"},
        {"green switched", Ended(Outcome::Switched, "", ""), colour, "\033[1;32mSWITCHED\033[0m (5287 ms)"},
        {"red fail", Ended(Outcome::Fail, "", ""), colour, "\033[1;31mFAIL\033[0m (5287 ms)"},
        {"bell on FAIL", Ended(Outcome::Fail, "", ""), bell, "\aFAIL (5287 ms)"},
        {"bell on LEFT", Ended(Outcome::Left, "", ""), bell, "\aLEFT (5287 ms)"},
        {"bell on a lost worker", Ended(Outcome::WorkerLost, "", ""), bell, "\aFAIL at worker (5287 ms)"},
        {"no bell on PASS", Ended(Outcome::Pass, "", ""), bell, "PASS (5287 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResultLine(c.result, c.style), c.line);
    }
}

// What each view writes for one run: a terminal with cursor moves redraws a
// bar; TERM=dumb and a pipe get lines without escape sequences; -q the result only.
TEST(Reporter, EachStyleWritesWhatItsOutputCanTake)
{
    struct Case {
        const char* name;
        OutputMode mode;
        ConsoleStyle style;
        bool quiet;
        bool cursorMoves;
        size_t lines;
        std::string last;
    };
    // Both styles want a bell. "dumb" differs from "terminal" by having no colour and no cursor
    // moves, which is what TERM=dumb chooses.
    const ConsoleStyle terminal{true, true, true, false};
    const ConsoleStyle dumb{false, false, true, false};
    // Expected line counts: one line on a cursor terminal, where the bar is redrawn in place, and
    // five for the five events on a dumb terminal or a pipe. With -q the output is one line
    // holding only the result.
    const Case cases[] = {
        {"terminal", OutputMode::Terminal, terminal, false, true, 1,
         "\a\033[1;31mFAIL\033[0m, version 0001.0208 (7 ms)"},
        {"TERM=dumb", OutputMode::Terminal, dumb, false, false, 5, "\aFAIL, version 0001.0208 (7 ms)"},
        {"pipe", OutputMode::Plain, {}, false, false, 5, "FAIL, version 0001.0208 (7 ms)"},
        {"-q on a terminal", OutputMode::Terminal, terminal, true, false, 1,
         "\a\033[1;31mFAIL\033[0m, version 0001.0208 (7 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        const auto reporter = CreateReporter(c.mode, out, c.style, c.quiet);
        // The same five events go to each reporter: connected, the version before, downloading, 50
        // percent, and a failed result carrying a message.
        reporter->OnEvent(RunEvent(StageEvent{RunStage::Connected}, "sim1"));
        reporter->OnEvent(RunEvent(VersionEvent{VersionWhen::Before, "0001.0208"}, "sim1"));
        reporter->OnEvent(RunEvent(StageEvent{RunStage::Downloading}, "sim1"));
        reporter->OnEvent(RunEvent(ProgressEvent{50}, "sim1"));
        RunResult r = Ended(Outcome::Fail, "0001.0208", "");
        r.durationMs = 7;
        r.message = "plug it in again";
        reporter->OnEvent(RunEvent(ResultEvent{r}, "sim1"));
        std::string text = out.str();
        // "\033[K" is the ANSI erase-to-end-of-line code, which only a reporter that redraws the
        // bar in place writes.
        EXPECT_EQ(text.find("\033[K") != std::string::npos, c.cursorMoves) << text;
        // The result line, then what to do about it (not with -q).
        if (!c.quiet) {
            // The message trailer "\nplug it in again\n" is 18 characters: 16 for the words and
            // two newlines. Requiring at least 19 leaves room for a result line before it.
            ASSERT_GE(text.size(), 19u);
            EXPECT_EQ(text.substr(text.size() - 18), "\nplug it in again\n");
            text.resize(text.size() - 18);
        } else {
            EXPECT_EQ(text.find("plug it in again"), std::string::npos);
            // With -q the output ends in the result line's newline, which is removed so the checks
            // below see the line itself.
            text.pop_back();
        }
        EXPECT_TRUE(text.ends_with(c.last)) << text;
        // After the final newline is stripped, n lines leave n - 1 newlines, for example 4 for the
        // five-line pipe.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(c.lines) - 1) << text;
    }
}

}  // namespace

// The redrawn bar fits the terminal: a line as wide as the terminal wraps,
// and every redraw then leaves a line behind (a hundred at 60 columns).
TEST(Reporter, TheProgressLineFitsTheTerminal)
{
    // The bar is 30 cells between brackets. 48 percent of 30 is 14.4, so 14 cells are filled and
    // 16 are blank. The whole line is 67 columns wide.
    const std::string full = "[" + std::string(14, '#') + std::string(16, ' ') + "] 48% downloading  version 0001.0209";
    struct Case {
        int columns;
        std::string line;  // empty: only its width is checked
    } cases[] = {
        {0, full}, {80, full}, {60, ""}, {40, ""}, {12, ""}, {1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = ProgressLine(48, "downloading", "0001.0209", c.columns);
        if (!c.line.empty()) {
            EXPECT_EQ(line, c.line);
        }
        if (c.columns > 0) {
            // The line must be strictly narrower than the terminal, because a line exactly as wide
            // wraps.
            EXPECT_LT(VisibleWidth(line), static_cast<size_t>(c.columns)) << line;
        }
        EXPECT_TRUE(line.empty() || line.front() == '[') << "the bar comes first, however narrow";
    }
    // At 60 columns the bar shrinks rather than the words going.
    const std::string at60 = ProgressLine(48, "downloading", "0001.0209", 60);
    // At 60 columns the 67-column line must lose at least 8 columns. The words must survive whole,
    // so the bar is what shrinks.
    EXPECT_NE(at60.find("48% downloading  version 0001.0209"), std::string::npos) << at60;
}

namespace {

// Keeps every write with the thread that made it.
class CWriteLog : public std::streambuf {
public:
    // One recorded write: the thread that made it and the bytes it carried.
    struct Write {
        std::thread::id thread;
        std::string text;
    };
    // Returns a copy under the lock, so the caller can walk it while another thread may still be
    // writing.
    std::vector<Write> Writes()
    {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

protected:
    // Every bulk write becomes one record, and all n characters are reported as accepted. The
    // mutex is needed because the reporter writes from its own thread.
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard lock(m_mutex);
        m_writes.push_back({std::this_thread::get_id(), std::string(s, static_cast<size_t>(n))});
        return n;
    }
    // Single characters take this path. They are passed through xsputn so every byte, however
    // written, lands in the log.
    int overflow(int c) override
    {
        if (c != traits_type::eof()) {
            const char ch = static_cast<char>(c);
            xsputn(&ch, 1);
        }
        return c;
    }

private:
    std::mutex m_mutex;
    std::vector<Write> m_writes;
};

}  // namespace

// The bar never costs the run's thread a write: each frame is drawn whole, in
// one write, by the reporter's own thread; the last one shows where the run ended.
TEST(Reporter, TheBarIsDrawnOffTheRunsThreadAFrameAWrite)
{
    CWriteLog log;
    std::ostream out(&log);
    const ConsoleStyle terminal{true, true, true, false};
    auto reporter = CreateReporter(OutputMode::Terminal, out, terminal, false);
    reporter->OnEvent(RunEvent(StageEvent{RunStage::Downloading}, "sim1"));
    for (int percent = 0; percent <= 100; ++percent)
        reporter->OnEvent(RunEvent(ProgressEvent{percent}, "sim1"));
    reporter->OnEvent(RunEvent(ResultEvent{Ended(Outcome::Pass, "0001.0209", "0001.0209")}, "sim1"));
    // The log is read only after the reporter is destroyed. The checks rely on its drawing thread
    // having written every frame by then.
    reporter.reset();

    std::vector<std::string> frames;
    for (const auto& w : log.Writes()) {
        // Frames are told apart from the result line by the "% " that follows the percentage in
        // the bar.
        if (w.text.find("% ") == std::string::npos)
            continue;  // the result line, written by the caller after the last frame
        EXPECT_NE(w.thread, std::this_thread::get_id()) << "a frame was drawn on the run's thread";
        frames.push_back(w.text);
    }
    ASSERT_FALSE(frames.empty());
    for (const std::string& f : frames) {
        // rfind with position 0 is a starts-with check. Each frame must begin with a carriage
        // return, the erase-to-end-of-line code and the bar's opening bracket.
        EXPECT_EQ(f.rfind("\r\033[K[", 0), 0u) << f;
        // A second carriage return in one write would mean two frames were joined into a single
        // write.
        EXPECT_EQ(f.find("\r", 1), std::string::npos) << "one frame per write: " << f;
    }
    // Intermediate percentages may be skipped between frames, but the last frame must show the
    // run's final 100 percent.
    EXPECT_NE(frames.back().find("] 100% downloading"), std::string::npos) << frames.back();
}
