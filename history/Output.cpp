// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "history/History.h"
#include "history/RecordJson.h"
#include "history/RunColumns.h"
#include "history/TextTable.h"
#include "history/Timestamps.h"

namespace {

// The twelve columns scripts already read, by name and by position, then the later ones.
constexpr const char* kCsvColumns[] = {"start_utc",     "end_utc",
                                       "node",          "serial",
                                       "variant",       "version_before",
                                       "version_after", "image_sha256",
                                       "result",        "failed_step",
                                       "duration_ms",   "front_end",
                                       "kind",          "exit_code",
                                       "cause",         "port",
                                       "tool_version",  "host",
                                       "operator",      "stopped",
                                       "image_file",    "release_version",
                                       "signature",     "key_fingerprint",
                                       "component_id",  "station",
                                       "lot",           "slot",
                                       "run_id",        "follows_run_id"};

// Empty when the code is not known, as for a run of the window.
std::string ExitCodeText(const RunRecord& r)
{
    return r.exitCode ? std::to_string(*r.exitCode) : std::string();
}

std::vector<std::string> CsvRow(const RunRecord& r)
{
    std::vector<std::string> row;
    for (const char* name : kCsvColumns) {
        const history::RunField* field = history::FindRunField(name);
        row.push_back(field ? history::FieldText(*field, r).value_or("") : r.runId);
    }
    return row;
}

// A spreadsheet takes a cell that starts with one of these for a formula
// (=HYPERLINK(...), a serial "=1+2"): as OWASP advises, a quote before it
// makes it text, and the cell is quoted.
bool LooksLikeAFormula(const std::string& field)
{
    return !field.empty() && std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos;
}

void WriteCsvField(std::ostream& out, const std::string& field)
{
    const bool formula = LooksLikeAFormula(field);
    if (!formula && field.find_first_of(",\"\r\n") == std::string::npos) {
        out << field;
        return;
    }
    out << '"';
    if (formula)
        out << '\'';
    for (char c : field) {
        if (c == '"')
            out << '"';
        out << c;
    }
    out << '"';
}

template <class Fields>
void WriteCsvFields(std::ostream& out, const Fields& fields)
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

// The length of the UTF-8 sequence at `at`, or 0 where the bytes are no
// valid one (a stray continuation, a cut or overlong sequence, a surrogate,
// beyond U+10FFFF). `cp` gets its code point.
size_t Utf8Sequence(const std::string& text, size_t at, char32_t& cp)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        cp = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3f);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return length;
}

// Cells for people: a control character (C0, DEL, or C1 such as the 8-bit
// CSI U+009B) would break the row or drive the terminal, so it shows as '?';
// bytes that are no UTF-8 show as U+FFFD.
std::string Printable(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        const size_t length = Utf8Sequence(text, at, cp);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++at;
            continue;
        }
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
            out += '?';
        else
            out.append(text, at, length);
        at += length;
    }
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
    WriteCsvFields(out, std::vector<std::string>(std::begin(kCsvColumns), std::end(kCsvColumns)));
    for (const RunRecord& r : runs)
        WriteCsvFields(out, CsvRow(r));
}

namespace history {

void WriteCsvLine(std::ostream& out, const std::vector<std::string>& fields)
{
    WriteCsvFields(out, fields);
}

void WriteFittedTable(std::ostream& out, std::vector<std::vector<std::string>> rows, size_t columns,
                      std::span<const char* const> dropOrder)
{
    for (auto& row : rows)
        for (auto& cell : row)
            cell = Printable(cell);

    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], Width(row[i]));

    // On a terminal, whole columns make room, the least telling first; a value
    // is never cut (a version split over two lines reads as two versions).
    // Columns not in the order stay, even if the line must wrap then.
    std::vector<bool> shown(widths.size(), true);
    const auto lineWidth = [&] {
        size_t sum = 0, n = 0;
        for (size_t i = 0; i < widths.size(); ++i)
            if (shown[i]) {
                sum += widths[i];
                ++n;
            }
        return sum + 2 * (n ? n - 1 : 0);
    };
    for (const char* title : dropOrder) {
        // The last column stays free: a full line wraps on some terminals.
        if (columns == 0 || lineWidth() < columns)
            break;
        for (size_t i = 0; i < rows[0].size(); ++i)
            if (rows[0][i] == title)
                shown[i] = false;
    }

    for (const auto& row : rows) {
        std::string line;
        size_t last = row.size();
        while (last > 0 && !shown[last - 1])
            --last;
        for (size_t i = 0; i < last; ++i) {
            if (!shown[i])
                continue;
            line += row[i];
            if (i + 1 < last)
                line.append(widths[i] - Width(row[i]) + 2, ' ');
        }
        // An empty last cell would leave padding at the end of the line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out << line << '\n';
    }
}

}  // namespace history

void WriteTable(std::ostream& out, const std::vector<RunRecord>& runs, size_t columns)
{
    constexpr size_t kShownHash = 12;
    std::vector<std::vector<std::string>> rows;
    // The cause goes last: it is the longest text, and there it pads no other column.
    rows.push_back({"START",  "MS",    "STATION",  "SLOT", "PORT",  "NODE",        "SERIAL",  "VARIANT",
                    "BEFORE", "AFTER", "RESULT",   "KIND", "EXIT",  "FAILED STEP", "STOPPED", "BY",
                    "TOOL",   "HOST",  "OPERATOR", "LOT",  "IMAGE", "CAUSE"});
    for (const RunRecord& r : runs)
        rows.push_back({history::LocalIso(r.startUtc),
                        std::to_string(r.durationMs),
                        r.station,
                        r.slot,
                        r.port,
                        r.node,
                        r.serial,
                        r.variant,
                        r.versionBefore,
                        r.versionAfter,
                        r.result,
                        RunKindText(r.kind),
                        ExitCodeText(r),
                        r.failedStep,
                        r.stopped ? "yes" : "",
                        r.frontEnd,
                        r.toolVersion,
                        r.host,
                        r.operatorName,
                        r.lot,
                        r.imageSha256.substr(0, kShownHash),
                        r.cause});
    static constexpr const char* kDropOrder[] = {"HOST",    "TOOL",     "BY",   "IMAGE",      "KIND",
                                                 "VARIANT", "NODE",     "EXIT", "STOPPED",    "MS",
                                                 "LOT",     "OPERATOR", "SLOT", "CAUSE",      "BEFORE",
                                                 "STATION", "SERIAL",   "PORT", "FAILED STEP"};
    // START, RESULT and AFTER stay, even if the line must wrap then.
    history::WriteFittedTable(out, std::move(rows), columns, kDropOrder);
}

void WriteJsonLines(std::ostream& out, const std::vector<RunRecord>& runs)
{
    for (const RunRecord& r : runs)
        out << JsonLine(RecordToJson(r)) << '\n';
}
