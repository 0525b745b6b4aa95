// SPDX-License-Identifier: MIT
// `history`'s filters, and its reports: `history report --by KEY` (yield per
// slot, port, operator, lot, image, day or station) and `history attention`
// (the units whose last run did not end well).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "history/History.h"

// Where a report's runs come from: the filter's runs, or none with `error` (a
// time that cannot be read). `partial` says what could not be read, when not
// all could. Each message names its source. Today the local history; a
// server's would be another.
using RunQuery = std::function<std::optional<std::vector<RunRecord>>(const HistoryFilter& filter, std::string& partial,
                                                                     std::string& error)>;

// The history database at `path` (DefaultHistoryPath()), with its spool when the database cannot be read.
RunQuery LocalHistoryRuns(std::string path);

// --since, --until, --serial, --port, --operator, --lot, --image, --last, and with `results` --result: one
// definition for `history` and its reports.
void AddHistoryFilters(CLI::App& command, HistoryFilter& filter, bool results);

// `report` and `attention` under `history`. The filters and output flags of
// `history` itself are given too, so that they may come before the report's
// name as well as after it.
class CHistoryReports {
public:
    struct Shared {
        HistoryFilter& filter;
        bool& csv;
        bool& json;
        bool& wide;
    };
    CHistoryReports(CLI::App& history, Shared shared);

    // The exit code of the report that was asked for; none when none was.
    // `failed`: the code when the runs cannot be had (a server away is no usage error).
    std::optional<int> Run(const RunQuery& query, int failed) const;

private:
    Shared m_shared;
    CLI::App* m_report = nullptr;
    CLI::App* m_attention = nullptr;
    std::string m_by;
    bool m_all = false;
};
