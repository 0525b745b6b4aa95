// SPDX-License-Identifier: MIT
// The station's live table at sizes no terminal here has: its layout, and the
// frames it writes, played on a small model of a terminal that wraps, scrolls
// and clamps the cursor at the screen's top as real ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Station.h"
#include "cli/StationView.h"

namespace {

RunResult Result(Outcome outcome, std::string port = {}, std::string step = {})
{
    RunResult r;
    r.SetOutcome(outcome);
    if (!step.empty())
        r.failedStep = std::move(step);
    r.port = std::move(port);
    r.durationMs = 4200;
    return r;
}

std::string Port(int i)
{
    return "usb-0000:00:14.0-1." + std::to_string(i);
}

// A line's name for the socket of Port(i): A1 ... D4.
std::string Slot(int i)
{
    return std::string(1, static_cast<char>('A' + (i - 1) / 4)) + std::to_string((i - 1) % 4 + 1);
}

// 16 rows: passed, failed, left, running and waiting ones, with ports and serials;
// the first `slotted` with their slots.
StationBoard Board(bool ports = true, int slotted = 0)
{
    StationBoard b;
    for (int i = 1; i <= 16; ++i) {
        StationRow r;
        r.node = "/dev/hidraw" + std::to_string(i);
        r.serial = "SN" + std::to_string(1000 + i);
        if (ports)
            r.port = Port(i);
        if (i <= slotted)
            r.slot = Slot(i);
        r.version = "0001.0209";
        if (i <= 10) {
            r.result = Result(Outcome::Pass, r.port);
            r.state = "done";
            r.percent = 100;
            r.ms = 4200;
        } else if (i == 11) {
            r.result = Result(Outcome::Fail, r.port, "checksum read-back");
            r.state = "done";
            r.percent = 99;
        } else if (i == 12) {
            r.result = Result(Outcome::Left, r.port);
            r.state = "done";
        } else if (i <= 14) {
            r.running = true;
            r.state = "downloading";
            r.percent = 40;
            r.ms = 1500;
        } else {
            r.state = "queued";
        }
        if (r.result)
            r.result->slot = r.slot;
        b.rows.push_back(r);
    }
    b.passed = 10;
    b.failed = 2;
    b.perHour = 412;
    b.footer = "Ctrl-C: let the running upgrades finish. Twice: stop them.";
    return b;
}

bool IsHeader(const std::string& line)
{
    return line.rfind("SLOT ", 0) == 0 || line.rfind("PORT ", 0) == 0 || line.rfind("NODE ", 0) == 0;
}

std::vector<std::string> Split(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

TEST(StationViewText, VisibleWidthAndCut)
{
    const std::string red = "\033[1;31m", reset = "\033[0m";
    struct Case {
        std::string text;
        size_t width;
        size_t cutTo;
        std::string cut;
    } cases[] = {
        {"PASS 3", 6, 10, "PASS 3"},
        {"PASS 3", 6, 4, "PASS"},
        {red + "FAIL" + reset + " at step", 12, 6, red + "FAIL" + reset + " a" + reset},
        {red + "FAIL at step" + reset, 12, 4, red + "FAIL" + reset},  // colour ends at the cut
        {"\u2026 3 more", 8, 3, "\u2026 3"},                          // a code point takes one column
        {"", 0, 5, ""},
        // Only colours pass: a row never moves the cursor, clears the screen or sets the title.
        {"sim1\033[2J\033[Hx", 5, 10, "sim1x"},
        {"sim1\033[2J\033[H tail", 9, 6, "sim1 t"},
        {"a\033]0;title\007b", 9, 20, "a0;title\007b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VisibleWidth(c.text), c.width) << c.text;
        EXPECT_EQ(CutToWidth(c.text, c.cutTo), c.cut) << c.text;
        EXPECT_LE(VisibleWidth(CutToWidth(c.text, c.cutTo)), c.cutTo) << c.text;
    }
}

// At every size: the counter first, one header, nothing as wide as the screen, one line fewer than its height.
TEST(StationViewLayout, FitsEverySize)
{
    for (const int slotted : {0, 15, 16})
        for (const int columns : {60, 61, 80, 100, 132, 200})
            for (const int rows : {6, 10, 20, 24, 50})
                for (const bool color : {false, true}) {
                    const StationBoard board = Board(true, slotted);
                    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows) + (color ? " colour" : "") +
                                 ", " + std::to_string(slotted) + " slotted");
                    const auto lines = StationTableLines(board, columns, rows, color);
                    ASSERT_LE(lines.size(), static_cast<size_t>(rows - 1));
                    EXPECT_EQ(lines[0], CutToWidth(StationCounterLine(board, color), columns - 1));
                    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return IsHeader(l); }), 1);
                    for (const auto& l : lines)
                        EXPECT_LT(VisibleWidth(l), static_cast<size_t>(columns)) << l;
                    // Colour changes nothing a reader counts.
                    const auto plain = StationTableLines(board, columns, rows, false);
                    ASSERT_EQ(plain.size(), lines.size());
                    for (size_t i = 0; i < lines.size(); ++i)
                        EXPECT_EQ(VisibleWidth(lines[i]), VisibleWidth(plain[i])) << plain[i];
                }
}

// With slots the slot leads and stays; the port goes before the stage and the
// progress once every row shown has a slot, and stays while one has none.
TEST(StationViewLayout, TheSlotColumnLeadsAndStays)
{
    struct Case {
        int columns;
        int slotted;
        std::vector<std::string> header;
    } cases[] = {
        {200, 16, {"SLOT", "PORT", "NODE", "SERIAL", "STAGE", "PROGRESS", "VERSION", "TIME", "RESULT"}},
        {120, 16, {"SLOT", "PORT", "NODE", "SERIAL", "STAGE", "PROGRESS", "TIME", "RESULT"}},
        {100, 16, {"SLOT", "PORT", "STAGE", "PROGRESS", "TIME", "RESULT"}},
        {80, 16, {"SLOT", "STAGE", "PROGRESS", "RESULT"}},
        {60, 16, {"SLOT", "PROGRESS", "RESULT"}},
        {40, 16, {"SLOT", "%", "RESULT"}},
        // The last row's port is not in the file: the port names it, and stays.
        {80, 15, {"SLOT", "PORT", "PROGRESS", "RESULT"}},
        {60, 15, {"SLOT", "PORT", "RESULT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + ", " + std::to_string(c.slotted) + " slotted");
        const auto lines = StationTableLines(Board(true, c.slotted), c.columns, 50, false);
        EXPECT_EQ(Split(lines[1]), c.header);
        for (const auto& l : lines)
            EXPECT_LT(VisibleWidth(l), static_cast<size_t>(c.columns)) << l;
        // The failed row leads with its slot; the LEFT one says which slot to plug it into.
        const auto failed = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("C3 ", 0) == 0; });
        ASSERT_NE(failed, lines.end());
        EXPECT_NE(failed->find("FAIL"), std::string::npos) << *failed;
        const auto left = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("C4 ", 0) == 0; });
        ASSERT_NE(left, lines.end());
        EXPECT_NE(left->find("LEFT"), std::string::npos) << *left;
        if (c.columns >= 100) {
            EXPECT_NE(left->find("LEFT: plug it into C4 again"), std::string::npos) << *left;
        }
        // The row without a slot: its port first.
        if (c.slotted < 16) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) {
                const size_t text = l.find_first_not_of(' ');
                return text > 0 && text != std::string::npos && l.compare(text, Port(16).size(), Port(16)) == 0;
            }));
        }
    }
}

// Narrower screens drop columns in order; the port and the result stay to the last.
TEST(StationViewLayout, DropsColumnsByPriority)
{
    struct Case {
        int columns;
        bool ports;
        std::vector<std::string> header;
    } cases[] = {
        {200, true, {"PORT", "NODE", "SERIAL", "STAGE", "PROGRESS", "VERSION", "TIME", "RESULT"}},
        {120, true, {"PORT", "NODE", "SERIAL", "STAGE", "PROGRESS", "TIME", "RESULT"}},
        {100, true, {"PORT", "SERIAL", "STAGE", "PROGRESS", "TIME", "RESULT"}},
        {90, true, {"PORT", "STAGE", "PROGRESS", "RESULT"}},
        {72, true, {"PORT", "PROGRESS", "RESULT"}},
        {60, true, {"PORT", "%", "RESULT"}},
        // Without ports the node names the row, and is never dropped.
        {60, false, {"NODE", "%", "RESULT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + (c.ports ? " with ports" : " without"));
        const auto lines = StationTableLines(Board(c.ports), c.columns, 50, false);
        EXPECT_EQ(Split(lines[1]), c.header);
        // Each row still says where and how it ended.
        const auto failed = std::find_if(lines.begin(), lines.end(), [](auto& l) {
            return l.find("FAIL") == 0 || l.find(" FAIL at") != std::string::npos;
        });
        ASSERT_NE(failed, lines.end());
        EXPECT_EQ(Split(*failed)[0], c.ports ? Port(11) : "/dev/hidraw11");
    }
}

// Too many rows for the screen: the running and failed ones stay, the rest are counted.
TEST(StationViewLayout, KeepsTheRelevantRowsOnAShortScreen)
{
    const StationBoard board = Board();
    for (const int rows : {8, 12, 20, 50}) {
        SCOPED_TRACE(rows);
        const auto lines = StationTableLines(board, 200, rows, false);
        auto has = [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
        };
        const size_t rowLines = static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("usb-", 0) == 0; }));
        // Running (13, 14) and failed (11, 12) first, then the waiting ones (15, 16), then the passes.
        const int relevance[] = {13, 14, 11, 12, 15, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        for (size_t k = 0; k < 16; ++k)
            EXPECT_EQ(has(Port(relevance[k]) + " "), k < rowLines) << relevance[k];
        if (rowLines < 16) {
            EXPECT_EQ(lines.size(), static_cast<size_t>(rows - 1));
            EXPECT_TRUE(has("\u2026 " + std::to_string(16 - rowLines) + " more"));
        } else {
            EXPECT_FALSE(has("more"));
        }
        // Rows keep the order they were first seen in.
        std::vector<std::string> ports;
        for (const auto& l : lines)
            if (l.rfind("usb-", 0) == 0)
                ports.push_back(Split(l)[0]);
        EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), [](auto& a, auto& b) {
            return std::stoi(a.substr(a.rfind('.') + 1)) < std::stoi(b.substr(b.rfind('.') + 1));
        }));
    }
}

TEST(StationViewLayout, CounterLine)
{
    StationBoard b = Board();
    EXPECT_EQ(StationCounterLine(b, false), "PASS 10  FAIL 2  RUNNING 2  412/h");
    b.perHour.reset();
    EXPECT_EQ(StationCounterLine(b, false), "PASS 10  FAIL 2  RUNNING 2  --/h");
    EXPECT_NE(StationCounterLine(b, true).find("\033[1;31mFAIL 2"), std::string::npos);
}

// A rate from the first second would read 25000/h: none until a minute has
// gone by, then the units finished in the last ten minutes, an hour's worth.
TEST(StationViewLayout, UnitsPerHourOverASensibleWindow)
{
    struct Case {
        std::vector<int64_t> finishedAtMs;
        int64_t nowMs;
        std::optional<int64_t> perHour;
    } cases[] = {
        {{300}, 300, std::nullopt},
        {{5000, 5100, 5200}, RATE_SETTLE_MS - 1, std::nullopt},
        {{}, RATE_SETTLE_MS, 0},
        {{5000, 30000, 59000}, RATE_SETTLE_MS, 180},
        {std::vector<int64_t>(10, 100000), 120000, 300},
        // Only the last ten minutes count: the morning's burst is long gone.
        {{1000, 2000, 3000, 3600000 - 60000}, 3600000, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nowMs);
        EXPECT_EQ(UnitsPerHour(c.finishedAtMs, c.nowMs), c.perHour);
    }
}

TEST(StationViewLayout, SummaryListsFailuresFirstWithTheirPort)
{
    StationSummary s;
    s.runs = {{"sim1", Result(Outcome::Pass, Port(1))},
              {"sim2", Result(Outcome::Fail, Port(2), "checksum read-back")},
              {"sim3", Result(Outcome::Switched)},
              {"sim4", Result(Outcome::Left, Port(4))},
              {"sim5", Result(Outcome::Fail, {}, "worker")},
              {"sim6", Result(Outcome::NoPermission, Port(6), "open")},
              {"sim7", Result(Outcome::Fail, Port(7), "data stream")}};
    s.runs.back().result.stopped = true;
    s.passed = 1;
    s.failed = 5;
    s.switched = 1;
    // The dongle that never opened is no upgrade; the stopped run says it was stopped.
    const std::vector<std::string> expected = {
        "summary: 5 upgraded: 1 passed, 4 failed; 1 could not be opened; 1 gamepad(s) switched to download mode",
        "  " + Port(2) + "  FAIL at checksum read-back  4200 ms",
        "  " + Port(4) + "  LEFT: plug it into " + Port(4) + " again  4200 ms",
        "  sim5  FAIL at worker  4200 ms",
        "  " + Port(6) + "  NO PERMISSION at open  4200 ms",
        "  " + Port(7) + "  FAIL (stopped) at data stream  4200 ms",
        "  " + Port(1) + "  PASS  4200 ms",
        "  sim3  SWITCHED  4200 ms",
        "time per unit: 0 ms a run on average; with the runs side by side, one unit every 0 ms (0 ms with upgrades "
        "running)",
    };
    EXPECT_EQ(StationSummaryLines(s), expected);

    // On a short screen the passes share a line, which says how many it leaves out.
    for (int i = 6; i <= 20; ++i)
        s.runs.push_back({"sim" + std::to_string(i), Result(Outcome::Pass, Port(i))});
    const auto lines = StationSummaryLines(s, 120, 12);
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_EQ(lines[1], expected[1]);
    EXPECT_EQ(lines[6].rfind("  16 PASS: " + Port(1) + " " + Port(6), 0), 0u) << lines[6];
    EXPECT_EQ(lines[6].substr(lines[6].size() - 5), " more") << lines[6];
    EXPECT_EQ(lines[8], expected[8]);
    // Narrower, the lines wrap at a word and none is lost.
    const auto narrow = StationSummaryLines(s, 60, 18);
    EXPECT_LE(narrow.size() + 2, 18u);
    EXPECT_EQ(narrow.back(), "    running)");
    for (const auto& l : narrow)
        EXPECT_LT(VisibleWidth(l), 60u) << l;
}

// With slots, each unit is named by its slot, then its port; one without a slot by its port alone.
TEST(StationViewLayout, SummaryNamesEachUnitBySlotThenPort)
{
    auto slotted = [](Outcome outcome, int i, std::string step = {}) {
        RunResult r = Result(outcome, Port(i), std::move(step));
        r.slot = Slot(i);
        return r;
    };
    StationSummary s;
    s.runs = {{"sim1", slotted(Outcome::Pass, 1)},
              {"sim2", slotted(Outcome::Fail, 2, "checksum read-back")},
              {"sim3", slotted(Outcome::Switched, 3)},
              {"sim4", slotted(Outcome::Left, 4)},
              {"sim5", Result(Outcome::Fail, Port(5), "data stream")}};
    s.passed = 1;
    s.failed = 3;
    s.switched = 1;
    s.switchedNotBack = {Port(3)};
    const std::vector<std::string> expected = {
        "summary: 4 upgraded: 1 passed, 3 failed; 1 gamepad(s) switched to download mode; 1 need attention",
        "  A3  " + Port(3) +
            "  needs attention: switched to download mode, its dongle never came back: plug it in again for its "
            "upgrade",
        "  A2  " + Port(2) + "  FAIL at checksum read-back  4200 ms",
        "  A4  " + Port(4) + "  LEFT: plug it into A4 again  4200 ms",
        "  " + Port(5) + "  FAIL at data stream  4200 ms",
        "  A1  " + Port(1) + "  PASS  4200 ms",
        "  A3  " + Port(3) + "  SWITCHED  4200 ms",
        "time per unit: 0 ms a run on average; with the runs side by side, one unit every 0 ms (0 ms with upgrades "
        "running)",
    };
    EXPECT_EQ(StationSummaryLines(s), expected);

    // On a short screen the passes share a line, by slot.
    for (int i = 6; i <= 20; ++i)
        s.runs.push_back({"sim" + std::to_string(i), slotted(Outcome::Pass, i)});
    const auto lines = StationSummaryLines(s, 120, 12);
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.rfind("  16 PASS: A1 B2 B3 ", 0) == 0; }));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l == "  1 SWITCHED: A3"; }));
}

// Records not in the database are said right under the counts, so that
// "all passed" never hides a history that could not be written.
TEST(StationViewLayout, SummarySaysWhichRecordsAreOnlySpooledOrLost)
{
    struct Case {
        int spooled, lost;
        std::string line;  // the summary's second line; empty: none about records
    } cases[] = {
        {0, 0, ""},
        {2, 0, "history: 2 record(s) only in the spool beside the history, added by its next write"},
        {0, 3, "history: 3 run(s) NOT RECORDED: neither the history nor its spool could be written"},
        {1, 1,
         "history: 1 run(s) NOT RECORDED: neither the history nor its spool could be written; 1 record(s) only in "
         "the spool beside the history, added by its next write"},
    };
    for (const Case& c : cases) {
        StationSummary s;
        s.runs = {{"sim1", Result(Outcome::Pass, Port(1))}};
        s.passed = 1;
        s.recordsSpooled = c.spooled;
        s.recordsLost = c.lost;
        const auto lines = StationSummaryLines(s);
        ASSERT_GE(lines.size(), 2u);
        if (c.line.empty()) {
            EXPECT_EQ(lines[1].find("history:"), std::string::npos) << lines[1];
        } else {
            EXPECT_EQ(lines[1], c.line);
        }
        EXPECT_EQ(StationExitCode(s), c.lost ? 6 : 0);
    }
}

// A terminal as far as the table uses one: a screen of `rows` lines over its
// scrollback, lines that wrap at `columns`, "\n", CSI n F (up, clamped at the
// screen's top), CSI J and CSI K, SGR (ignored) and the bell. As tmux does
// (its scroll-on-clear), erasing the whole screen keeps its lines in the scrollback.
class CTerminalModel {
public:
    CTerminalModel(int columns, int rows) : m_columns(static_cast<size_t>(columns)), m_screen(rows) {}

    void Feed(const std::string& s)
    {
        for (size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
                size_t j = i + 2;
                while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E))
                    ++j;
                const std::string param = s.substr(i + 2, j - i - 2);
                if (s[j] == 'F') {
                    const size_t n = param.empty() ? 1 : std::stoul(param);
                    m_row = m_row >= n ? m_row - n : 0;
                    m_col = 0;
                } else if (s[j] == 'J') {
                    if (m_row == 0 && m_col == 0)
                        for (const auto& line : m_screen)
                            m_history.push_back(line);
                    m_screen[m_row].resize(std::min(m_screen[m_row].size(), m_col));
                    for (size_t r = m_row + 1; r < m_screen.size(); ++r)
                        m_screen[r].clear();
                } else if (s[j] == 'K') {
                    m_screen[m_row].resize(std::min(m_screen[m_row].size(), m_col));
                }
                i = j;
            } else if (c == '\n') {
                NextLine();
            } else if (c == '\a') {
                ++bells;
            } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
                m_screen[m_row].back() += c;  // a code point's next byte
            } else {
                if (m_col == m_columns) {
                    ++wraps;
                    NextLine();
                }
                auto& line = m_screen[m_row];
                line.resize(std::max(line.size(), m_col + 1), " ");
                line[m_col++] = std::string(1, c);
            }
        }
    }
    // The scrollback and the screen.
    std::vector<std::string> All() const
    {
        std::vector<std::string> out = Text(m_history);
        for (auto& l : Screen())
            out.push_back(l);
        return out;
    }
    std::vector<std::string> Screen() const { return Text(m_screen); }
    int wraps = 0;
    int bells = 0;

private:
    using Line = std::vector<std::string>;  // one cell a column

    static std::vector<std::string> Text(const std::vector<Line>& lines)
    {
        std::vector<std::string> out;
        for (const auto& cells : lines) {
            std::string l;
            for (const auto& cell : cells)
                l += cell;
            out.push_back(l);
        }
        return out;
    }
    void NextLine()
    {
        m_col = 0;
        if (m_row + 1 < m_screen.size()) {
            ++m_row;
            return;
        }
        m_history.push_back(m_screen.front());
        m_screen.erase(m_screen.begin());
        m_screen.emplace_back();
    }
    size_t m_columns;
    std::vector<Line> m_history;
    std::vector<Line> m_screen;
    size_t m_row = 0;
    size_t m_col = 0;
};

// A station's 16 runs with a message between each event, so that every one redraws; with `slots`, each has its slot.
void PlayStation(IStationView& view, bool slots = false)
{
    view.Ready(ReadyEvent{StationMode::Simulate, 16, 0, {}, "", "", ""});
    for (int i = 1; i <= 16; ++i)
        view.Queued("sim" + std::to_string(i));
    for (int i = 1; i <= 16; ++i) {
        const std::string node = "sim" + std::to_string(i);
        view.Started(node, 100 + i, nullptr, node, slots ? Slot(i) : std::string());
        view.WorkerEvent(RunEvent(StageEvent{RunStage::Downloading}, node));
        view.WorkerEvent(RunEvent(MessageEvent{"debug line"}, node));
        view.WorkerEvent(RunEvent(ProgressEvent{50}, node));
        view.WorkerEvent(RunEvent(MessageEvent{"debug line"}, node));
    }
    StationSummary s;
    for (int i = 1; i <= 16; ++i) {
        const std::string node = "sim" + std::to_string(i);
        RunResult r = i == 7   ? Result(Outcome::Fail, Port(i), "checksum read-back")
                      : i == 9 ? Result(Outcome::Left, Port(i))
                      : i == 5 ? Result(Outcome::Switched, Port(i))
                               : Result(Outcome::Pass, Port(i));
        r.node = node;
        r.serial = "SN" + std::to_string(i);
        if (slots)
            r.slot = Slot(i);
        if (!r.Passed())
            r.message = "take it aside";
        view.WorkerEvent(RunEvent(ResultEvent{r}, node));
        view.WorkerEvent(RunEvent(MessageEvent{"debug line"}, node));
        s.runs.push_back({node, r});
        if (r.outcome == Outcome::Switched)
            ++s.switched;
        else
            ++(r.Passed() ? s.passed : s.failed);
    }
    view.Summary(s);
}

TEST(StationViewFrames, OneHeaderAndTheWholeSummaryOnTheLastScreen)
{
    for (const bool slots : {false, true})
        for (const auto& [columns, rows] : {std::pair{80, 24}, {60, 20}, {200, 50}, {80, 12}, {132, 40}}) {
            SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows) + (slots ? " with slots" : ""));
            std::ostringstream out;
            ConsoleStyle style{true, true, true};
            PlayStation(*CreateTableStationView(out, style, [&] { return TerminalSize{columns, rows}; }), slots);
            CTerminalModel term(columns, rows);
            term.Feed(out.str());

            const auto all = term.All();
            EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& l) { return IsHeader(l); }), 1);
            EXPECT_EQ(term.wraps, 0);
            EXPECT_EQ(term.bells, 2);  // the FAIL and the LEFT
            // The gamepad that switched to download mode is neither a pass nor a failure.
            EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                                    [](auto& l) { return l.rfind("PASS 13  FAIL 2  RUNNING 0", 0) == 0; }));
            EXPECT_TRUE(
                std::any_of(all.begin(), all.end(), [](auto& l) { return l.find("  SWITCHED") != std::string::npos; }));
            const auto screen = term.Screen();
            const auto summary =
                std::find_if(screen.begin(), screen.end(), [](auto& l) { return l.rfind("summary:", 0) == 0; });
            ASSERT_NE(summary, screen.end());
            auto at = [&](const std::string& text) {
                return std::find_if(summary, screen.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
            };
            // The failures, before any pass.
            const auto pass = at(" PASS");
            ASSERT_NE(pass, screen.end());
            EXPECT_LT(at(Port(7) + "  FAIL"), pass);
            EXPECT_LT(at(Port(9) + "  LEFT"), pass);
            if (slots) {
                EXPECT_NE(at("B3  " + Port(7) + "  FAIL"), screen.end());
                EXPECT_NE(at("C1  " + Port(9) + "  LEFT: plug it into C1 again"), screen.end());
                // The message above the table names the slot too.
                EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto& l) {
                    return l.rfind("B3 sim7: FAIL at checksum read-back", 0) == 0;
                }));
                // Every row of the last table leads with its slot.
                const auto header = std::find_if(all.rbegin(), all.rend(), [](auto& l) { return IsHeader(l); });
                ASSERT_NE(header, all.rend());
                EXPECT_EQ(header->rfind("SLOT ", 0), 0u) << *header;
            }
            EXPECT_TRUE(std::any_of(summary, screen.end(), [](auto& l) { return l.rfind("time per unit", 0) == 0; }));
        }
}

// The slot view: one tile per slot of the line in its order, one more per port
// no slot names; each says its state in a word its colour repeats, and the
// grid fits the terminal.
TEST(StationSlotView, EveryTileSaysItsStateInAWordAndFits)
{
    StationBoard board;
    auto row = [&](const std::string& slot, const std::string& port) -> StationRow& {
        board.rows.emplace_back();
        board.rows.back().node = "sim" + std::to_string(board.rows.size());
        board.rows.back().slot = slot;
        board.rows.back().port = port;
        return board.rows.back();
    };
    StationRow& running = row("A1", Port(1));
    running.running = true;
    running.percent = 45;
    running.serial = "SN-RUN";
    row("A2", Port(2)).result = Result(Outcome::Pass, Port(2));
    row("A3", Port(3)).result = Result(Outcome::Fail, Port(3), "checksum read-back");
    row("A4", Port(4)).result = Result(Outcome::Left, Port(4), "data stream");
    row("", "usb-9").result = Result(Outcome::Pass, "usb-9");
    const std::vector<std::string> slots = {"A1", "A2", "A3", "A4", "B1"};
    const std::vector<std::pair<std::string, std::string>> words = {{"A1", "RUNNING 45%"}, {"A2", "PASS"},
                                                                    {"A3", "FAIL"},        {"A4", "ATTENTION"},
                                                                    {"B1", "IDLE"},        {"usb-9", "PASS"}};
    for (const bool color : {false, true})
        for (const auto& [columns, rows] : {std::pair{80, 24}, {132, 40}, {60, 20}, {200, 50}}) {
            SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows) + (color ? " in colour" : ""));
            const auto lines = StationSlotLines(board, slots, columns, rows, color);
            EXPECT_LE(lines.size(), size_t(rows - 1));
            std::string all;
            for (const auto& l : lines) {
                EXPECT_LT(VisibleWidth(l), size_t(columns)) << l;
                all += l + "\n";
            }
            EXPECT_EQ(lines.at(0).rfind(color ? "\033[1;32mPASS 0" : "PASS 0", 0), 0u) << "the counter line leads";
            // Each tile's name, and its word centred under it on the next line (no colour, as a
            // terminal's columns count).
            const auto plain = color ? StationSlotLines(board, slots, columns, rows, false) : lines;
            for (const auto& [name, word] : words) {
                bool found = false;
                for (size_t i = 0; i + 1 < plain.size() && !found; ++i) {
                    const size_t at = plain[i].find(name);
                    const size_t under = plain[i + 1].find(word);
                    found = at != std::string::npos && under != std::string::npos &&
                            std::abs(int(2 * at + name.size()) - int(2 * under + word.size())) <= 2;
                }
                EXPECT_TRUE(found) << name << " " << word << "\n" << all;
            }
            EXPECT_NE(all.find("checksum read-back"), std::string::npos) << "a failure's step" << all;
            EXPECT_NE(all.find("SN-RUN"), std::string::npos) << all;
            EXPECT_EQ(all.find("\033[97;41m") != std::string::npos, color) << "red only in colour, with its word";
        }
    // A line's hub of four by four stays four by four on an 80x24 terminal.
    std::vector<std::string> hub;
    for (int i = 1; i <= 16; ++i)
        hub.push_back(Slot(i));
    const auto lines = StationSlotLines(StationBoard{}, hub, 80, 24, false);
    const auto first = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("A1") != l.npos; });
    ASSERT_NE(first, lines.end());
    EXPECT_NE(first->find("A4"), std::string::npos) << *first;
    EXPECT_EQ(first->find("B1"), std::string::npos) << *first;
    // A screen too small for every tile shows those that fit and counts the rest.
    const auto tiny = StationSlotLines(StationBoard{}, hub, 40, 10, false);
    EXPECT_LE(tiny.size(), 9u);
    EXPECT_TRUE(std::any_of(tiny.begin(), tiny.end(), [](auto& l) { return l.find(" more") != l.npos; }));
}

// A 16-dongle session drawn as tiles on terminals of many sizes: no line
// wraps, no table header, every tile's last state on screen, and the whole
// summary on the last screen below the last frame.
TEST(StationViewFrames, TheSlotViewFitsEverySizeAndEndsWithTheSummary)
{
    std::vector<std::string> hub;
    for (int i = 1; i <= 16; ++i)
        hub.push_back(Slot(i));
    for (const auto& [columns, rows] : {std::pair{80, 24}, {132, 40}, {60, 20}, {200, 50}}) {
        SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
        std::ostringstream out;
        PlayStation(*CreateTableStationView(
                        out, ConsoleStyle{true, true, true},
                        [&] {
                            return TerminalSize{columns, rows};
                        },
                        StationLayout::Slots, hub),
                    true);
        CTerminalModel term(columns, rows);
        term.Feed(out.str());
        EXPECT_EQ(term.wraps, 0);
        const auto all = term.All();
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& l) { return IsHeader(l); }), 0);
        const auto summary = std::find_if(all.begin(), all.end(), [](auto& l) { return l.rfind("summary:", 0) == 0; });
        ASSERT_NE(summary, all.end());
        // The last frame, just above the summary: B3 failed, C1 was left half written.
        std::string frame;
        for (auto it = all.begin(); it != summary; ++it)
            frame += *it + "\n";
        frame = frame.substr(frame.rfind("PASS 13  FAIL 2  RUNNING 0"));
        for (const char* word : {"FAIL", "ATTENTION", "PASS", "B3", "C1", "D4"})
            EXPECT_NE(frame.find(word), std::string::npos) << word << "\n" << frame;
        EXPECT_EQ(frame.find("RUNNING 50%"), std::string::npos) << "no stale tile\n" << frame;
        const auto screen = term.Screen();
        EXPECT_TRUE(
            std::any_of(screen.begin(), screen.end(), [](auto& l) { return l.rfind("time per unit", 0) == 0; }));
    }
}

TEST(StationViewFrames, RedrawsToANewWidth)
{
    int columns = 120;
    std::ostringstream out;
    auto view = CreateTableStationView(out, ConsoleStyle{false, true, false}, [&] {
        return TerminalSize{columns, 30};
    });
    view->Ready(ReadyEvent{StationMode::Simulate, 1, 0, {}, "", "", ""});
    RunResult r = Result(Outcome::Pass, Port(1));
    r.serial = "SN1";
    view->WorkerEvent(RunEvent(ResultEvent{r}, "sim1"));
    out.str("");
    columns = 60;
    view->Tick();
    const std::string frame = out.str();
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.find("\033[1"), std::string::npos);  // no colour asked for (NO_COLOR), none drawn
    std::istringstream lines(frame.substr(frame.find("\033[J") + 3));
    for (std::string l; std::getline(lines, l);)
        EXPECT_LT(VisibleWidth(l), 60u) << l;
}

// The serial is read at the open: the row shows it from then on, and a new unit on the
// port never shows the last one's.
TEST(StationViewFrames, ARowShowsTheSerialFromTheOpen)
{
    std::ostringstream out;
    int columns = 132;  // a new width forces a redraw, which is otherwise paced
    auto view = CreateTableStationView(out, ConsoleStyle{false, true, false}, [&] {
        return TerminalSize{columns, 30};
    });
    view->Ready(ReadyEvent{StationMode::Simulate, 1, 0, {}, "", "", ""});
    auto redrawn = [&] {
        out.str("");
        columns ^= 1;
        view->Tick();
        return out.str();
    };
    view->Started("sim1", 101, nullptr, "sim1", {});
    view->WorkerEvent(RunEvent(StageEvent{RunStage::Connected, "SN-OLD", "sim1"}, "sim1"));
    EXPECT_NE(redrawn().find("SN-OLD"), std::string::npos) << "shown while the run goes on";
    view->WorkerEvent(RunEvent(ResultEvent{Result(Outcome::Pass, "sim1")}, "sim1"));
    view->Started("sim1", 102, nullptr, "sim1", {});
    EXPECT_EQ(redrawn().find("SN-OLD"), std::string::npos) << "another unit on the same port";
}

// Advice of many lines (the udev rule's commands for NO PERMISSION) goes below
// the table once, each command on a line of its own; a row stays one line and
// no redraw leaves old cells behind.
TEST(StationViewFrames, AdviceGoesBelowTheTableOnceWithEachCommandWhole)
{
    const std::vector<std::string> commands = {
        "  sudo install -m 644 /src/res/70-q7-dongle.rules /etc/udev/rules.d/70-q7-dongle.rules",
        "  sudo udevadm control --reload-rules",
        "  sudo udevadm trigger --subsystem-match=hidraw --action=add",
    };
    std::string advice = "No permission to open it. Install and load the udev rule, then plug the dongle in again:";
    for (const auto& c : commands)
        advice += "\n" + c;
    for (const auto& [columns, rows] : {std::pair{132, 40}, {80, 24}}) {
        SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
        std::ostringstream out;
        auto view = CreateTableStationView(out, ConsoleStyle{false, true, false}, [&] {
            return TerminalSize{columns, rows};
        });
        view->Ready(ReadyEvent{StationMode::Simulate, 4, 0, {}, "", "", ""});
        for (int i = 1; i <= 4; ++i)
            view->Started("sim" + std::to_string(i), 100 + i, nullptr, "sim" + std::to_string(i), {});
        for (int i = 1; i <= 3; ++i) {
            RunResult r = Result(Outcome::NoPermission, "sim" + std::to_string(i), "open");
            r.message = advice;
            view->WorkerEvent(RunEvent(ResultEvent{r}, "sim" + std::to_string(i)));
        }
        view->WorkerEvent(RunEvent(ResultEvent{Result(Outcome::Pass, "sim4")}, "sim4"));
        view->Tick();
        CTerminalModel term(columns, rows);
        term.Feed(out.str());
        const auto screen = term.Screen();
        const auto all = term.All();
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& l) { return IsHeader(l); }), 1);
        const auto header = std::find_if(screen.begin(), screen.end(), [](auto& l) { return IsHeader(l); });
        ASSERT_NE(header, screen.end());
        // Each row is one line: its port, then its state, and nothing of the advice in it.
        for (int i = 1; i <= 4; ++i) {
            const std::string port = "sim" + std::to_string(i);
            const auto row = std::find_if(header, screen.end(), [&](auto& l) { return l.rfind(port + " ", 0) == 0; });
            ASSERT_NE(row, screen.end()) << port;
            EXPECT_EQ(row->find("sudo"), std::string::npos) << *row;
        }
        // The commands: once each, below the table, whole where the terminal is wide enough.
        for (const auto& c : commands) {
            const auto shown = std::count_if(screen.begin(), screen.end(),
                                             [&](auto& l) { return l.find(c.substr(2, 30)) != std::string::npos; });
            EXPECT_EQ(shown, 1) << c;
            if (VisibleWidth(c) < static_cast<size_t>(columns)) {
                EXPECT_NE(std::find(header, screen.end(), c), screen.end()) << c;
            }
        }
    }
}

// Without cursor moves (TERM=dumb) the station writes lines, with the bell on a failure.
TEST(StationViewFrames, DumbTerminalGetsLines)
{
    for (const bool bell : {false, true}) {
        std::ostringstream out;
        auto view = CreateStationView(OutputMode::Terminal, out, -1, ConsoleStyle{false, false, bell});
        RunResult r = Result(Outcome::Fail, Port(3), "checksum read-back");
        view->WorkerEvent(RunEvent(ResultEvent{r}, "sim3"));
        EXPECT_EQ(out.str().find('\033'), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find('\a') != std::string::npos, bell) << out.str();
        EXPECT_NE(out.str().find("sim3: FAIL at checksum read-back, port " + Port(3)), std::string::npos) << out.str();
    }
}

}  // namespace
