// SPDX-License-Identifier: MIT
// How a run can end, for every front end. Each outcome has one result text
// and one exit code, here and nowhere else: the history's records, the
// command line's run, station, JSON and --help all take them from this table,
// so a text and a code never part.
#pragma once

#include <optional>
#include <string_view>

enum class Outcome {
    Pass,
    // The dongle already ran the image's release: nothing was written (--allow-reinstall writes it).
    Current,
    Fail,
    WorkerLost,  // the station's: a worker ended without saying how its run ended
    Usage,
    NoPermission,
    NoDongle,
    Left,
    // A gamepad (0738:2217) took Begin Download: it comes back as the dongle, to be upgraded then.
    Switched,
    // --require-history: the run ended, but its record could not be written.
    HistoryUnwritten,
};

struct OutcomeRow {
    Outcome outcome;
    const char* name;    // the outcome's own name in the JSON of a result: "worker-lost" where the text is "FAIL"
    const char* result;  // the result text of the JSON and the lines
    int exitCode;
    const char* failedStep;  // the step an outcome always names; null when the run names it
    const char* help;        // the line the command line's --help gives its exit code; null when another row's says it
};

inline constexpr OutcomeRow OUTCOMES[] = {
    {Outcome::Pass, "pass", "PASS", 0, nullptr,
     "PASS, CURRENT (it already ran the package's version), or SWITCHED: a gamepad sent to download mode"},
    {Outcome::Current, "current", "CURRENT", 0, nullptr, nullptr},
    {Outcome::Fail, "fail", "FAIL", 1, nullptr, "FAIL (the failed step is named)"},
    {Outcome::WorkerLost, "worker-lost", "FAIL", 1, "worker", nullptr},
    {Outcome::Usage, "usage", "ERROR", 2, nullptr, "bad usage or image"},
    {Outcome::NoPermission, "no-permission", "NO PERMISSION", 3, nullptr, "no permission to open the dongle"},
    {Outcome::NoDongle, "no-dongle", "NO DONGLE", 4, nullptr, "no dongle"},
    {Outcome::Left, "left", "LEFT", 5, nullptr, "the dongle left during the run"},
    {Outcome::Switched, "switched", "SWITCHED", 0, nullptr, nullptr},
    {Outcome::HistoryUnwritten, "unrecorded", "UNRECORDED", 6, nullptr,
     "--require-history: the run's record could not be written"},
};

constexpr const OutcomeRow& RowOf(Outcome outcome)
{
    for (const OutcomeRow& row : OUTCOMES)
        if (row.outcome == outcome)
            return row;
    return OUTCOMES[2];  // unreachable: every outcome has its row
}

constexpr const char* ResultTextOf(Outcome outcome)
{
    return RowOf(outcome).result;
}

constexpr int ExitCodeOf(Outcome outcome)
{
    return RowOf(outcome).exitCode;
}

// The run did what it was asked: the dongle runs the image, or took the request to begin.
constexpr bool EndedWell(Outcome outcome)
{
    return outcome == Outcome::Pass || outcome == Outcome::Current || outcome == Outcome::Switched;
}

constexpr const char* OutcomeName(Outcome outcome)
{
    return RowOf(outcome).name;
}

constexpr std::optional<Outcome> OutcomeNamed(std::string_view name)
{
    for (const OutcomeRow& row : OUTCOMES)
        if (name == row.name)
            return row.outcome;
    return std::nullopt;
}

// The outcome a result text and exit code name together; none when they do not
// belong together. "FAIL" is a plain failure: a lost worker is told by its step.
constexpr std::optional<Outcome> OutcomeOf(std::string_view result, int exitCode)
{
    for (const OutcomeRow& row : OUTCOMES)
        if (result == row.result && exitCode == row.exitCode)
            return row.outcome;
    return std::nullopt;
}

static_assert(ExitCodeOf(Outcome::Pass) == 0 && ExitCodeOf(Outcome::Fail) == 1 && ExitCodeOf(Outcome::Usage) == 2,
              "scripts rely on 0, 1 and 2");
