// SPDX-License-Identifier: MIT
// The station's last words: the summary of its runs, and its first: the ready lines.
#include <algorithm>
#include <map>
#include <sstream>

#include "cli/Station.h"
#include "cli/StationView.h"
#include "cli/StationWords.h"
#include "cli/TerminalText.h"

namespace {

// Said whenever a run's record is not in the database: a count that reads "all passed" must not hide it.
std::string RecordsLine(const StationSummary& s)
{
    std::string line;
    if (s.recordsLost)
        line =
            std::to_string(s.recordsLost) + " run(s) NOT RECORDED: neither the history nor its spool could be written";
    if (s.recordsSpooled)
        line += (line.empty() ? "" : "; ") + std::to_string(s.recordsSpooled) +
                " record(s) only in the spool beside the history, added by its next write";
    if (s.serverWaiting)
        line += (line.empty() ? "" : "; ") + std::to_string(s.serverWaiting) +
                " run(s) not yet on the history server: `q7-upgrade-cli history sync` sends them";
    return line.empty() ? line : "history: " + line;
}

// One unit of the attention list: where it is, which unit, how it ended, how often it was tried.
std::string AttentionLine(const StationAttention& a)
{
    std::string line = "  " + (a.slot.empty() ? a.port : a.slot + "  " + a.port) + "  " +
                       (a.serial.empty() ? std::string("(no serial)") : a.serial) + "  " + a.result +
                       (a.failedStep.empty() ? "" : " at " + a.failedStep) + "  " + std::to_string(a.tries) +
                       (a.tries == 1 ? " try" : " tries");
    if (a.passedUtc)
        return line + "  passed on a later try";
    return a.cause.empty() ? line : line + ": " + a.cause;
}

// The head line: the units upgraded, passed and failed, then those counted apart.
std::string SummaryHead(const StationSummary& s)
{
    // A dongle that was never opened was not upgraded: it is counted apart.
    const int notOpened = static_cast<int>(std::count_if(s.runs.begin(), s.runs.end(), [](const StationUnitRun& run) {
        return Failed(run.result) && run.result.failedStep == OPEN_STEP;
    }));
    const int failedUpgrades = s.failed - std::min(notOpened, s.failed);
    std::string head = "summary: " + std::to_string(s.passed + failedUpgrades) +
                       " upgraded: " + std::to_string(s.passed) + " passed, " + std::to_string(failedUpgrades) +
                       " failed";
    if (notOpened)
        head += "; " + std::to_string(notOpened) + " could not be opened";
    if (s.current)
        head += "; " + std::to_string(s.current) + " already up to date";
    if (s.switched)
        head += "; " + std::to_string(s.switched) + " gamepad(s) switched to download mode";
    if (s.skipped)
        head += "; " + std::to_string(s.skipped) + " node(s) without a dongle interface";
    if (s.notStarted)
        head += "; " + std::to_string(s.notStarted) + " not started";
    if (!s.switchedNotBack.empty())
        head += "; " + std::to_string(s.switchedNotBack.size()) + " need attention";
    return head;
}

// Left in download mode without firmware: as much a unit to take aside as a failure.
void AddSwitchedNotBack(const StationSummary& s, std::vector<std::string>& lines)
{
    for (const std::string& place : s.switchedNotBack) {
        // Its slot, from its run: the place is its port (or node).
        const auto run = std::find_if(s.runs.begin(), s.runs.end(), [&](const StationUnitRun& r) {
            return !r.result.slot.empty() && (r.result.port == place || (r.result.port.empty() && r.node == place));
        });
        lines.push_back("  " + (run == s.runs.end() ? place : run->result.slot + "  " + place) +
                        "  needs attention: switched to download mode, its dongle never came back: " +
                        "plug it in again for its upgrade");
    }
}

std::string UnitLine(const StationUnitRun& run)
{
    return "  " + SlotAndPort(run.result, run.node) + "  " + ShortVerdict(run.result) + "  " +
           std::to_string(run.result.durationMs) + " ms";
}

// The runs that did not fail, a line per result: "  12 PASS: A1 A2 … 3 more", cut to `columns`.
void AddPassesInOne(const std::vector<const StationUnitRun*>& others, int columns, std::vector<std::string>& out)
{
    std::map<std::string, std::vector<std::string>> byResult;
    for (const StationUnitRun* run : others)
        byResult[run->result.ResultText()].push_back(PlaceOf(run->result, run->node));
    for (const auto& [result, places] : byResult) {
        std::string all = "  " + std::to_string(places.size()) + " " + result + ":";
        for (size_t i = 0; i < places.size(); ++i) {
            const std::string more = " \u2026 " + std::to_string(places.size() - i) + " more";
            if (columns > 1 && VisibleWidth(all + " " + places[i] + more) >= static_cast<size_t>(columns)) {
                all += more;
                break;
            }
            all += " " + places[i];
        }
        out.push_back(all);
    }
}

// Last, nearest the prompt: the units to take aside, and those a later try already set right.
void AddAttention(const StationSummary& s, std::vector<std::string>& out)
{
    if (s.attention.empty())
        return;
    const auto resolved = std::count_if(s.attention.begin(), s.attention.end(),
                                        [](const StationAttention& a) { return a.passedUtc.has_value(); });
    const auto open = static_cast<int64_t>(s.attention.size()) - resolved;
    out.push_back("needs attention: " + std::to_string(open) + " unit(s)" +
                  (resolved ? ", and " + std::to_string(resolved) + " that passed on a later try" : ""));
    for (const bool laterPassed : {false, true})
        for (const StationAttention& a : s.attention)
            if (a.passedUtc.has_value() == laterPassed)
                out.push_back(AttentionLine(a));
}

// The summary's parts that stay the same whichever way the passes are shown.
struct SummaryParts {
    std::vector<std::string> head;              // the counts, the records, the failures
    std::vector<const StationUnitRun*> others;  // the runs that did not fail
    std::string pace;
};

std::vector<std::string> Finish(const StationSummary& s, const SummaryParts& parts, bool passesInOne, int columns)
{
    std::vector<std::string> out = parts.head;
    if (passesInOne) {
        AddPassesInOne(parts.others, columns, out);
    } else {
        for (const StationUnitRun* run : parts.others)
            out.push_back(UnitLine(*run));
    }
    if (!parts.pace.empty())
        out.push_back(parts.pace);
    AddAttention(s, out);
    if (columns <= 1)
        return out;
    // Nothing redraws a summary: its lines wrap at a word rather than lose their ends.
    std::vector<std::string> wrapped;
    for (const auto& l : out)
        for (auto& part : WrapToWidth(l, static_cast<size_t>(columns - 1)))
            wrapped.push_back(std::move(part));
    return wrapped;
}

}  // namespace

std::vector<std::string> StationSummaryLines(const StationSummary& s, int columns, int rows)
{
    SummaryParts parts;
    parts.head.push_back(SummaryHead(s));
    if (const std::string records = RecordsLine(s); !records.empty())
        parts.head.push_back(records);
    AddSwitchedNotBack(s, parts.head);
    // Failures first: the units to take aside.
    for (const StationUnitRun& run : s.runs) {
        if (Failed(run.result))
            parts.head.push_back(UnitLine(run));
        else
            parts.others.push_back(&run);
    }
    if (s.passed + s.failed > 0)
        parts.pace = "time per unit: " + std::to_string(s.meanUnitMs) + " ms a run on average; with the runs side " +
                     "by side, one unit every " + std::to_string(s.perUnitMs) + " ms (" + std::to_string(s.busyMs) +
                     " ms with upgrades running)";
    // On a screen too short for all (the shell's prompt takes a line too), the
    // passes share a line: the summary stays whole on the last screen.
    std::vector<std::string> all = Finish(s, parts, false, columns);
    if (rows > 0 && all.size() + 2 > static_cast<size_t>(rows))
        return Finish(s, parts, true, columns);
    return all;
}

std::vector<std::string> ReadyLines(const ReadyEvent& ready)
{
    std::vector<std::string> lines;
    std::istringstream image(DescribeImage(ready.image));
    for (std::string line; std::getline(image, line);)
        lines.push_back(line);
    auto named = [](const std::string& what) { return what.empty() ? std::string("(none)") : what; };
    lines.push_back("station name: " + named(ready.station) + ", lot: " + named(ready.lot) +
                    ", operator: " + named(ready.operatorName));
    return lines;
}
