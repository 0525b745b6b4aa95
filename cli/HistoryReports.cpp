// SPDX-License-Identifier: MIT
#include "cli/HistoryReports.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "cli/Reporter.h"
#include "cli/SystemWords.h"
#include "history/Outcome.h"
#include "history/Report.h"
#include "history/Timestamps.h"
#include "os/Terminal.h"

namespace {

// The result words the history holds, from the outcome table: a word that is
// none of them would find nothing, and an empty table reads as "no failures".
CLI::Validator ResultWord()
{
    // Builds the list of accepted words each time a value is checked: the distinct result words of
    // OUTCOMES in table order, then UNFINISHED_RESULT. A value is upper-cased before it is
    // compared, so "fail" and "Fail" both pass as FAIL. The returned message quotes the value as
    // typed.
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            std::string upper = text;
            // The cast to unsigned char keeps bytes above 127 out of the negative range, where
            // std::toupper is undefined.
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Several outcome rows can share one result word; the find keeps each word once, so it
            // appears once in the message.
            std::vector<std::string_view> words;
            for (const OutcomeRow& row : OUTCOMES)
                if (std::find(words.begin(), words.end(), row.result) == words.end())
                    words.push_back(row.result);
            words.push_back(UNFINISHED_RESULT);  // a run whose worker and station were both killed
            // In CLI11, an empty string from a validator means the value is accepted.
            if (std::find(words.begin(), words.end(), upper) != words.end())
                return {};
            // The message lists the words joined by ", ", for example "takes one of PASS, FAIL,
            // ..., not 'passed'".
            std::string listed;
            for (const std::string_view w : words)
                listed += (listed.empty() ? "" : ", ") + std::string(w);
            return "takes one of " + listed + ", not '" + text + "'";
        },
        "");
}

// Accepts exactly the text that history::ParseUserTime can read. Any other text gets a message
// that lists the forms it takes.
std::string TimeCheck(const std::string& text)
{
    return history::ParseUserTime(text)
               ? std::string()
               : "not a date or time: '" + text + "' (YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS], or with a zone: Z, +01:00)";
}

// An empty value is an unset variable in a script, never "any".
std::string NotEmptyCheck(const std::string& text)
{
    // Used by --operator, --lot and --image.
    return text.empty() ? "needs a value, not an empty one" : std::string();
}

// A count of runs, 1 or more: 0 would show nothing, and a negative count means nothing.
std::string RunCountCheck(const std::string& text)
{
    // Nine digits allow at most 999999999, which std::stoll reads without overflow. A leading zero
    // is allowed ("007" is 7). "0" passes the digit test and is refused by the < 1 test. "-3" and
    // "" fail the digit test.
    constexpr size_t kMostDigits = 9;  // far more runs than any history holds, and no overflow
    const bool digits = !text.empty() && text.size() <= kMostDigits &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The || stops before std::stoll when the digit test fails, so stoll only sees 1 to 9 decimal
    // digits and cannot throw.
    if (!digits || std::stoll(text) < 1)
        return "takes a number of runs, 1 or more, not '" + text + "'";
    return {};
}

// Works like ResultWord, but the rule is history::ParseReportKey, and the message lists
// ReportKeyWords().
CLI::Validator ReportKeyWord()
{
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            return history::ParseReportKey(text) ? std::string()
                                                 : "takes one of " + history::ReportKeyWords() + ", not '" + text + "'";
        },
        "");
}

// A table fits the terminal unless --wide; piped, every column.
size_t TableColumns(bool wide)
{
    // 0 stands for no width limit. It is used with --wide and when stdout is not a terminal. A
    // negative width from TerminalColumns is clamped to 0, which also means no limit.
    return !wide && ChooseOutputMode(false, STDOUT_FILENO) == OutputMode::Terminal
               ? static_cast<size_t>(std::max(TerminalColumns(STDOUT_FILENO), 0))
               : 0;
}

// As `history`: 1 when only part of the history could be read.
constexpr int HISTORY_UNREADABLE_EXIT = 1;

// The text is shared by the footers of both reports. Code 1 is HISTORY_UNREADABLE_EXIT, and code 2
// is the Usage code that Run returns for refused flag mixes.
constexpr char REPORT_EXIT_CODES[] =
    "Exit codes:\n  0  the report, also an empty one\n  1  the history could not be read: only the runs waiting in "
    "its spool are counted,\n     and stderr says why\n  2  bad usage\n";

}  // namespace

RunQuery LocalHistoryRuns(std::string path)
{
    // The path is moved into the closure. Each call opens its own CHistory, so the query can be
    // run again.
    return [path = std::move(path)](const HistoryFilter& filter, std::string& partial,
                                    std::string& error) -> std::optional<std::vector<RunRecord>> {
        CHistory history(path);
        std::string unreadable;
        // QueryReadable can return runs and also fill `unreadable`: the database part failed but
        // the spool was read. That case is reported as partial, not as an error.
        auto runs = history.QueryReadable(filter, unreadable, error);
        // The prefix names the source on both messages; an empty path shows as "(no path)".
        const std::string named = "history " + (path.empty() ? std::string("(no path)") : path) + ": ";
        if (!runs) {
            error = named + error;
            return std::nullopt;
        }
        // Example partial: "history H: <reason>; read: only the 3 run(s) waiting in <spool>",
        // where 3 is the number of runs returned.
        if (!unreadable.empty())
            partial = named + unreadable + "; read: only the " + std::to_string(runs->size()) + " run(s) waiting in " +
                      history.SpoolPath();
        return runs;
    };
}

// The same HistoryFilter is bound by each command that calls this, so a filter given before or
// after a report's name fills the same field.
void AddHistoryFilters(CLI::App& command, HistoryFilter& filter, bool results)
{
    command
        .add_option("--since", filter.since,
                    "Only runs that started at TIME or later: YYYY-MM-DD or YYYY-MM-DD HH:MM[:SS] in local time, "
                    "or with a zone after it (Z, +01:00)")
        ->type_name("TIME")
        ->check(TimeCheck);
    command
        .add_option("--until", filter.until,
                    "Only runs that started before TIME, as --since; a date alone means to the end of that day")
        ->type_name("TIME")
        ->check(TimeCheck);
    // --result is added only when `results` is true. The constructor passes false for attention.
    if (results)
        command
            .add_option("--result", filter.result,
                        "Only runs with this result: PASS, FAIL, LEFT, SWITCHED, NO PERMISSION, ... (any case)")
            ->type_name("RESULT")
            ->check(ResultWord());
    command.add_option("--serial", filter.serial, "Only runs of the dongle with this serial");
    command.add_option("--port", filter.port, std::string("Only runs at this USB port, e.g. ") + PORT_EXAMPLE);
    command.add_option("--operator", filter.operatorName, "Only runs by this operator (the whole name, any case)")
        ->type_name("NAME")
        ->check(NotEmptyCheck);
    command.add_option("--lot", filter.lot, "Only runs of this work order or batch (the whole text, any case)")
        ->type_name("TEXT")
        ->check(NotEmptyCheck);
    command
        .add_option("--image", filter.image,
                    "Only runs with this image: its file name, its release (0001.0210), or its SHA-256, whole or "
                    "its first 8 or more hex digits (any case)")
        ->type_name("IMAGE")
        ->check(NotEmptyCheck);
    command
        .add_option("--last", filter.last,
                    "Only the N newest of the runs the other filters leave (still shown oldest first)")
        ->type_name("N")
        ->check(RunCountCheck);
}

// Shared holds references to the bools and filter of `history`. The report flags bind to those
// same variables, so Run sees them wherever they were typed.
CHistoryReports::CHistoryReports(CLI::App& history, Shared shared) : m_shared(shared)
{
    m_report = history.add_subcommand(
        "report", "Units, runs, passed, failed, yield and median duration of the upgrades, per slot, port, ...");
    // --by is required and checked by ReportKeyWord, so ParseReportKey in Run always succeeds.
    m_report->add_option("--by", m_by, "Group by: " + history::ReportKeyWords())
        ->type_name("KEY")
        ->required()
        ->check(ReportKeyWord());
    AddHistoryFilters(*m_report, shared.filter, true);
    auto* csv = m_report->add_flag("--csv", shared.csv, "Comma-separated values with a header row");
    // excludes() only sees flags given after `report`; Run checks again for those given before it.
    m_report->add_flag("--json", shared.json, "One JSON object per group")->excludes(csv);
    m_report->add_flag("--wide", shared.wide, "Every column of the table, however wide");
    m_report->footer(
        "Only upgrades count, not a gamepad's switch nor a version read. A unit is a serial (a run without\n"
        "one is a unit of its own); it passed when one of its runs passed (PASS, or CURRENT: it already\n"
        "had the firmware). PASSED and FAILED count units; YIELD is passed units of all units; MEDIAN is\n"
        "the median duration of the runs. A day is the UTC date of the start.\n\n" +
        std::string(REPORT_EXIT_CODES));

    m_attention =
        history.add_subcommand("attention",
                               "The units whose last run did not end well: FAIL, LEFT, stopped, UNFINISHED, a gamepad "
                               "switched whose dongle never came back");
    AddHistoryFilters(*m_attention, shared.filter, false);
    m_attention->add_flag("--all", m_all, "Also the units a later run of the same serial passed (resolved)");
    m_attention->add_flag("--json", shared.json, "One JSON object per unit, with its last run that did not end well");
    m_attention->add_flag("--wide", shared.wide, "Every column of the table, however wide");
    m_attention->footer(
        "A unit is a serial, or a run without one alone. TRIES counts the serial's runs; a\n"
        "gamepad switched to download mode is fine once a later run used its port (its dongle came\n"
        "back). A unit a later run passed is resolved: listed only with --all, with the time of that\n"
        "pass. Only the runs the filters leave are looked at (--since to --until, --last N, ...).\n\n" +
        std::string(REPORT_EXIT_CODES));
}

std::optional<int> CHistoryReports::Run(const RunQuery& query, int failed) const
{
    // nullopt means neither `report` nor `attention` was parsed. Nothing is read or printed.
    if (!m_report->parsed() && !m_attention->parsed())
        return std::nullopt;
    // `history`'s own flags may come before the report's name, where the parser cannot check them against it.
    const char* refused = nullptr;
    // Only the first conflict found is reported, in this order: csv with json, then csv with
    // attention, then result with attention.
    if (m_shared.csv && m_shared.json)
        refused = "--csv and --json exclude each other";
    else if (m_attention->parsed() && m_shared.csv)
        refused = "attention has no --csv: the table, or --json";
    else if (m_attention->parsed() && m_shared.filter.result)
        // Only the failures would leave every failed unit's last run a failure, passed later or not.
        refused = "attention looks at the runs of every result: --result does not go with it";
    // Usage errors are refused before the query, so the history is never opened for them.
    if (refused) {
        std::cerr << "q7-upgrade-cli: " << refused << " (--help says more)\n";
        return ExitCodeOf(Outcome::Usage);
    }
    std::string partial, error;
    const auto runs = query(m_shared.filter, partial, error);
    if (!runs) {
        std::cerr << "q7-upgrade-cli: " << error << '\n';
        // The caller chooses the code for runs that cannot be had.
        return failed;
    }
    // A partial read still prints its report from the runs that were read; it changes only the
    // exit code at the end.
    if (!partial.empty())
        std::cerr << "q7-upgrade-cli: " << partial << '\n';
    const size_t columns = TableColumns(m_shared.wide);
    if (m_report->parsed()) {
        // The dereference holds because --by was validated at parse time.
        const history::ReportKey by = *history::ParseReportKey(m_by);
        const auto rows = history::BuildReport(*runs, by);
        if (m_shared.json)
            history::WriteReportJsonLines(std::cout, rows, by);
        else if (m_shared.csv)
            history::WriteReportCsv(std::cout, rows, by);
        else
            history::WriteReportTable(std::cout, rows, by, columns);
    } else {
        // m_all (--all) also keeps the units a later run resolved.
        const auto units = history::FindAttention(*runs, m_all);
        if (m_shared.json)
            history::WriteAttentionJsonLines(std::cout, units);
        else
            history::WriteAttentionTable(std::cout, units, columns);
    }
    // Example: a report printed from spool runs alone, after the database failed, exits 1, not 0.
    return partial.empty() ? ExitCodeOf(Outcome::Pass) : HISTORY_UNREADABLE_EXIT;
}
