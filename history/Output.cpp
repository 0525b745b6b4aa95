// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "history/History.h"

namespace {

constexpr size_t kColumns = 12;
using Row = std::array<std::string, kColumns>;

// Empty when the code is not known, as for a run of the window.
std::string ExitCodeText(const RunRecord& r)
{
    return r.exitCode ? std::to_string(*r.exitCode) : std::string();
}

Row CsvRow(const RunRecord& r)
{
    return {r.startUtc,
            r.endUtc,
            r.node,
            r.serial,
            r.variant,
            r.versionBefore,
            r.versionAfter,
            r.imageSha256,
            r.result,
            r.failedStep,
            std::to_string(r.durationMs),
            r.frontEnd};
}

void WriteCsvField(std::ostream& out, const std::string& field)
{
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out << field;
        return;
    }
    out << '"';
    for (char c : field) {
        if (c == '"')
            out << '"';
        out << c;
    }
    out << '"';
}

template <class Fields>
void WriteCsvLine(std::ostream& out, const Fields& fields)
{
    bool first = true;
    for (const std::string& f : fields) {
        if (!first)
            out << ',';
        first = false;
        WriteCsvField(out, f);
    }
    out << "\r\n";
}

// Cells for people: control characters would break the row or move the cursor.
std::string Printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// Width on screen, counting a UTF-8 sequence as one character.
size_t Width(const std::string& text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xc0) != 0x80;
    return n;
}

}  // namespace

void WriteCsv(std::ostream& out, const std::vector<RunRecord>& runs)
{
    // The twelve columns scripts already read, by name and by position; a
    // run's kind, exit code and cause are in the table and in the JSON lines.
    static const Row header = {"start_utc", "end_utc",        "node",          "serial",
                               "variant",   "version_before", "version_after", "image_sha256",
                               "result",    "failed_step",    "duration_ms",   "front_end"};
    WriteCsvLine(out, header);
    for (const RunRecord& r : runs)
        WriteCsvLine(out, CsvRow(r));
}

void WriteTable(std::ostream& out, const std::vector<RunRecord>& runs)
{
    constexpr size_t kShownHash = 12;
    std::vector<std::vector<std::string>> rows;
    // The cause goes last: it is the longest text, and there it pads no other column.
    rows.push_back({"START (UTC)", "MS", "NODE", "SERIAL", "VARIANT", "BEFORE", "AFTER", "RESULT", "KIND", "EXIT",
                    "FAILED STEP", "BY", "IMAGE", "CAUSE"});
    for (const RunRecord& r : runs)
        rows.push_back({r.startUtc, std::to_string(r.durationMs), r.node, r.serial, r.variant, r.versionBefore,
                        r.versionAfter, r.result, RunKindText(r.kind), ExitCodeText(r), r.failedStep, r.frontEnd,
                        r.imageSha256.substr(0, kShownHash), r.cause});
    for (auto& row : rows)
        for (auto& cell : row)
            cell = Printable(cell);

    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], Width(row[i]));

    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line.append(widths[i] - Width(row[i]) + 2, ' ');
        }
        // An empty last cell would leave padding at the end of the line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out << line << '\n';
    }
}
