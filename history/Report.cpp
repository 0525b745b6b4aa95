// SPDX-License-Identifier: MIT
#include "history/Report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <utility>

#include "history/Outcome.h"
#include "history/RecordJson.h"
#include "history/TextTable.h"
#include "history/Timestamps.h"

namespace history {

namespace {

// The one table that maps each ReportKey to its --by word. ReportKeyText, ParseReportKey and
// ReportKeyWords all walk it, so its order is the order of the words in help and errors. The array
// size must grow with it.
constexpr std::array<std::pair<ReportKey, const char*>, 7> kKeys = {{{ReportKey::Slot, "slot"},
                                                                     {ReportKey::Port, "port"},
                                                                     {ReportKey::Operator, "operator"},
                                                                     {ReportKey::Lot, "lot"},
                                                                     {ReportKey::Image, "image"},
                                                                     {ReportKey::Day, "day"},
                                                                     {ReportKey::Station, "station"}}};

// PASS and CURRENT count as a pass. Every other result text fails, an empty one too.
bool Passed(const RunRecord& r)
{
    return r.result == ResultTextOf(Outcome::Pass) || r.result == ResultTextOf(Outcome::Current);
}

// A run that found no dongle touched no unit.
bool CountsAsUpgrade(const RunRecord& r)
{
    return r.kind == RunKind::Upgrade && r.result != ResultTextOf(Outcome::NoDongle);
}

// Only Day derives its key: when IsWallClockIso accepts the start, the first ten characters are
// the date part of the ISO text. Any other start gives an empty key, which the report shows as
// NO_KEY.
std::string KeyOf(const RunRecord& r, ReportKey by)
{
    switch (by) {
    case ReportKey::Slot: return r.slot;
    case ReportKey::Port: return r.port;
    case ReportKey::Operator: return r.operatorName;
    case ReportKey::Lot: return r.lot;
    case ReportKey::Image: return r.imageSha256;
    case ReportKey::Day:
        // The stored start is UTC: its date is the UTC day.
        return IsWallClockIso(r.startUtc) ? r.startUtc.substr(0, 10) : std::string();
    case ReportKey::Station: return r.station;
    }
    // Reached only by a value outside the enumerators the switch covers.
    return {};
}

// Takes the values by copy, so sorting leaves the caller's vector alone; an empty vector gives 0.
// For an even count, the lower middle plus half the gap avoids overflowing a sum and rounds toward
// zero. For example, {100, 300, 200, 401} sorts to {100, 200, 300, 401} and gives 200 + 100 / 2 =
// 250.
int64_t Median(std::vector<int64_t> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    if (values.size() % 2 == 1)
        return values[mid];
    return values[mid - 1] + (values[mid] - values[mid - 1]) / 2;
}

// "98.5": one decimal, as a person compares yields.
std::string Percent(double value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Milliseconds as seconds with one decimal: 1234 gives "1.2 s".
std::string Seconds(int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// ASCII letters only, with no dependence on the locale.
std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The same order as the CSV header WriteReportCsv writes, yield with one decimal; the key is
// written as the row holds it, NO_KEY included.
std::vector<std::string> ReportFields(const ReportRow& row)
{
    return {row.key,
            row.detail,
            std::to_string(row.units),
            std::to_string(row.runs),
            std::to_string(row.passed),
            std::to_string(row.failed),
            Percent(row.yieldPercent),
            std::to_string(row.medianMs)};
}

}  // namespace

// Gives "" for a value that kKeys lacks.
const char* ReportKeyText(ReportKey key)
{
    for (const auto& [k, text] : kKeys)
        if (k == key)
            return text;
    return "";
}

// An exact, case-sensitive match against the words of kKeys.
std::optional<ReportKey> ParseReportKey(std::string_view text)
{
    for (const auto& [k, word] : kKeys)
        if (text == word)
            return k;
    return std::nullopt;
}

std::string ReportKeyWords()
{
    std::string words;
    for (const auto& [k, text] : kKeys)
        words += (words.empty() ? "" : ", ") + std::string(text);
    return words;
}

std::vector<ReportRow> BuildReport(const std::vector<RunRecord>& runs, ReportKey by)
{
    // serials keeps, for each serial, whether any of its runs in the group passed.
    struct Group {
        std::vector<int64_t> durations;
        std::map<std::string, bool> serials;  // serial: passed
        int unitsWithoutSerial = 0, passedWithoutSerial = 0;
        std::string detail;
    };
    std::map<std::string, Group> groups;
    for (const RunRecord& r : runs) {
        if (!CountsAsUpgrade(r))
            continue;
        // operator[] makes the group on its first run; runs without a key share the empty-string
        // group.
        Group& g = groups[KeyOf(r, by)];
        g.durations.push_back(r.durationMs);
        if (r.serial.empty()) {
            ++g.unitsWithoutSerial;
            g.passedWithoutSerial += Passed(r);
        } else {
            // Once true it stays true, so FAIL then PASS for one serial is one passed unit.
            g.serials[r.serial] = g.serials[r.serial] || Passed(r);
        }
        // An image by its release and file, as the latest package that carried it said.
        if (by == ReportKey::Image && !(r.releaseVersion.empty() && r.imageFile.empty())) {
            g.detail = r.releaseVersion;
            if (!r.imageFile.empty())
                g.detail += (g.detail.empty() ? "" : " ") + r.imageFile;
        }
    }
    std::vector<ReportRow> rows;
    for (auto& [key, g] : groups) {
        ReportRow row;
        row.key = key.empty() ? NO_KEY : key;
        row.detail = g.detail;
        row.runs = static_cast<int>(g.durations.size());
        // Units are the distinct serials plus one per run without a serial. For runs A FAIL, A
        // PASS, B FAIL and one serial-less PASS: 3 units, 4 runs, 2 passed, 1 failed, yield 66.7.
        row.units = static_cast<int>(g.serials.size()) + g.unitsWithoutSerial;
        row.passed = g.passedWithoutSerial;
        for (const auto& [serial, passed] : g.serials)
            row.passed += passed;
        row.failed = row.units - row.passed;
        // units is at least 1, since each group holds at least one run and every run adds a serial
        // or a serial-less unit, so this never divides by zero.
        row.yieldPercent = 100.0 * row.passed / row.units;
        row.medianMs = Median(std::move(g.durations));
        rows.push_back(std::move(row));
    }
    // The map put the empty key first; a group without a key reads best last.
    if (!rows.empty() && groups.begin()->first.empty())
        std::rotate(rows.begin(), rows.begin() + 1, rows.end());
    return rows;
}

std::vector<AttentionUnit> FindAttention(const std::vector<RunRecord>& runs, bool all)
{
    // Runs in start order, as queries give them; equal starts keep their order.
    std::vector<const RunRecord*> ordered;
    // Unlike the report, the gamepad's switch (BeginDownload) is kept here as well as upgrades;
    // runs that found no dongle are still dropped.
    for (const RunRecord& r : runs)
        if ((r.kind == RunKind::Upgrade || r.kind == RunKind::BeginDownload) &&
            r.result != ResultTextOf(Outcome::NoDongle))
            ordered.push_back(&r);
    // The starts are compared as text.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const RunRecord* a, const RunRecord* b) { return a->startUtc < b->startUtc; });

    // A gamepad switched to download mode comes back as the dongle on the same
    // port. Its dongle's run names it where the tool knew (a station, `upgrade
    // --wait`); otherwise a later run there that follows no other gamepad is taken
    // for it. Either way the unit goes on as that run, judged by its own result.
    const auto cameBack = [&](size_t at) {
        // Scans only the runs after this one. It matches either a run that names this run's id or
        // a run on the same port that follows no run; the first such run decides.
        const RunRecord& r = *ordered[at];
        for (size_t i = at + 1; i < ordered.size(); ++i) {
            const RunRecord& later = *ordered[i];
            if (!r.runId.empty() && later.followsRunId == r.runId)
                return true;
            if (!r.port.empty() && later.port == r.port && later.followsRunId.empty())
                return true;
        }
        return false;
    };
    // Only a Switched result depends on later runs; any other run ends well only when it passed.
    const auto endedWell = [&](size_t at) {
        const RunRecord& r = *ordered[at];
        return r.result == ResultTextOf(Outcome::Switched) ? cameBack(at) : Passed(r);
    };

    // Counts every kept run of the serial, good or bad.
    std::map<std::string, int> tries;
    for (const RunRecord* r : ordered)
        if (!r->serial.empty())
            ++tries[r->serial];

    // By serial: the last bad run, and the first pass after it. A run without
    // a serial is a unit of its own, as the report counts it.
    struct Seen {
        // An index into ordered, like passedAfter.
        size_t lastBad;
        std::optional<size_t> passedAfter;
    };
    std::map<std::string, Seen> bySerial;
    std::vector<AttentionUnit> units;
    for (size_t i = 0; i < ordered.size(); ++i) {
        const RunRecord& r = *ordered[i];
        const bool well = endedWell(i);
        if (r.serial.empty()) {
            if (!well) {
                AttentionUnit u;
                u.port = r.port;
                u.slot = r.slot;
                u.tries = 1;
                u.last = r;
                units.push_back(std::move(u));
            }
            continue;
        }
        auto found = bySerial.find(r.serial);
        // A bad run starts the entry afresh, so a pass before a later failure resolves nothing.
        // FAIL, PASS, FAIL gives lastBad 2 and no passedAfter, so the unit is listed even without
        // all.
        if (!well)
            bySerial[r.serial] = Seen{i, std::nullopt};
        else if (found != bySerial.end() && !found->second.passedAfter && Passed(r))
            found->second.passedAfter = i;
    }
    for (const auto& [serial, seen] : bySerial) {
        // Resolved units are skipped unless all asks for them.
        if (seen.passedAfter && !all)
            continue;
        const RunRecord& r = *ordered[seen.lastBad];
        AttentionUnit u;
        u.serial = serial;
        u.port = r.port;
        u.slot = r.slot;
        u.tries = tries[serial];
        u.last = r;
        if (seen.passedAfter)
            u.passedUtc = ordered[*seen.passedAfter]->startUtc;
        units.push_back(std::move(u));
    }
    // Serial-less units were added first, so the stable sort keeps them ahead of serial units with
    // an equal start.
    std::stable_sort(units.begin(), units.end(),
                     [](const AttentionUnit& a, const AttentionUnit& b) { return a.last.startUtc < b.last.startUtc; });
    return units;
}

std::string ResultText(const RunRecord& run)
{
    // Appends " (stopped)" only when the stopped flag is set, so any result can carry it.
    return run.stopped ? run.result + " (stopped)" : run.result;
}

void WriteReportTable(std::ostream& out, const std::vector<ReportRow>& rows, ReportKey by, size_t columns)
{
    // The table shows only the first 12 characters of an image hash, and never cuts NO_KEY; CSV
    // and JSON keep the whole hash.
    constexpr size_t kShownHash = 12;
    const bool image = by == ReportKey::Image;
    std::vector<std::vector<std::string>> table;
    // RELEASE is added to the header only for images, as the detail is added to each row below, so
    // every row has as many cells as the header.
    table.push_back({Upper(ReportKeyText(by)), "UNITS", "RUNS", "PASSED", "FAILED", "YIELD", "MEDIAN"});
    if (image)
        table[0].push_back("RELEASE");
    for (const ReportRow& row : rows) {
        table.push_back({image && row.key != NO_KEY ? row.key.substr(0, kShownHash) : row.key,
                         std::to_string(row.units), std::to_string(row.runs), std::to_string(row.passed),
                         std::to_string(row.failed), Percent(row.yieldPercent) + " %", Seconds(row.medianMs)});
        if (image)
            table.back().push_back(row.detail);
    }
    // Each entry is a header text from the first row of the table above.
    static constexpr const char* kDropOrder[] = {"RELEASE", "MEDIAN", "RUNS", "FAILED"};
    WriteFittedTable(out, std::move(table), columns, kDropOrder);
}

void WriteReportCsv(std::ostream& out, const std::vector<ReportRow>& rows, ReportKey by)
{
    // The first column is named by the key word, for example "lot".
    WriteCsvLine(out, {ReportKeyText(by), "detail", "units", "runs", "passed", "failed", "yield_percent", "median_ms"});
    for (const ReportRow& row : rows)
        WriteCsvLine(out, ReportFields(row));
}

void WriteReportJsonLines(std::ostream& out, const std::vector<ReportRow>& rows, ReportKey by)
{
    for (const ReportRow& row : rows) {
        // NO_KEY goes out as "", and the yield is rounded to one decimal: 66.666 becomes
        // round(666.66) / 10 = 66.7. detail is added only for images.
        nlohmann::json j = {{ReportKeyText(by), row.key == NO_KEY ? "" : row.key},
                            {"units", row.units},
                            {"runs", row.runs},
                            {"passed", row.passed},
                            {"failed", row.failed},
                            {"yield_percent", std::round(row.yieldPercent * 10) / 10},
                            {"median_ms", row.medianMs}};
        if (by == ReportKey::Image)
            j["detail"] = row.detail;
        out << JsonLine(j) << '\n';
    }
}

void WriteAttentionTable(std::ostream& out, const std::vector<AttentionUnit>& units, size_t columns)
{
    std::vector<std::vector<std::string>> table;
    // A serial-less unit shows NO_KEY. Times are shown through LocalIso, and PASSED LATER stays
    // blank for an unresolved unit.
    table.push_back({"SERIAL", "PORT", "SLOT", "TRIES", "LAST", "RESULT", "FAILED STEP", "PASSED LATER", "CAUSE"});
    for (const AttentionUnit& u : units)
        table.push_back({u.serial.empty() ? NO_KEY : u.serial, u.port, u.slot, std::to_string(u.tries),
                         LocalIso(u.last.startUtc), ResultText(u.last), u.last.failedStep,
                         u.passedUtc ? LocalIso(*u.passedUtc) : "", u.last.cause});
    static constexpr const char* kDropOrder[] = {"LAST", "TRIES", "FAILED STEP", "SLOT", "CAUSE", "PORT"};
    WriteFittedTable(out, std::move(table), columns, kDropOrder);
}

void WriteAttentionJsonLines(std::ostream& out, const std::vector<AttentionUnit>& units)
{
    // resolved mirrors passedUtc, which is null when absent. last goes through RecordToJson, so it
    // has the same shape as a line of the history.
    for (const AttentionUnit& u : units)
        out << JsonLine({{"serial", u.serial},
                         {"port", u.port},
                         {"slot", u.slot},
                         {"tries", u.tries},
                         {"resolved", u.passedUtc.has_value()},
                         {"passed_utc", u.passedUtc ? nlohmann::json(*u.passedUtc) : nlohmann::json()},
                         {"last", RecordToJson(u.last)}})
            << '\n';
}

}  // namespace history
