// SPDX-License-Identifier: MIT
// The history command's output: CSV quoting after RFC 4180, and a table whose
// columns line up and whose runs stay one line each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "HistoryFixture.h"
#include "history/RecordJson.h"

namespace {

// Cuts text at each occurrence of end and keeps the pieces between, so "a\r\nb\r\n" split at
// "\r\n" gives {"a", "b"}; empty text gives no lines and passes.
std::vector<std::string> SplitLines(const std::string& text, const std::string& end)
{
    std::vector<std::string> lines;
    size_t from = 0;
    // Each search starts just past the previous terminator, so a multi-byte end such as "\r\n" is
    // never matched across its own bytes.
    for (size_t at; (at = text.find(end, from)) != std::string::npos; from = at + end.size())
        lines.push_back(text.substr(from, at - from));
    // Text after the last terminator is never pushed, so an unterminated last line shows up only
    // through this check, with from stopping short of the text's size.
    EXPECT_EQ(from, text.size()) << "the last line is ended too";
    return lines;
}

// Two runs, the second with every later field set, so both the fixed leading columns and the
// appended ones are checked in the header and in the rows.
TEST(HistoryCsv, HeaderThenOneRowPerRunInOrder)
{
    RunRecord a = SampleRun("2026-12-16T03:14:15.123Z", "A");
    RunRecord b = SampleRun("2026-12-16T04:00:00.000Z", "B");
    b.failedStep = "readback";
    b.versionAfter = "";
    // A negative duration starts with a minus, so the CSV treats it like a formula and writes it
    // as "'-7", quoted.
    b.durationMs = -7;
    b.kind = RunKind::BeginDownload;
    // An unknown exit code must come out as an empty cell, where run a's known 0 is written as 0.
    b.exitCode = std::nullopt;
    b.cause = "write: No such device (errno 19)";
    b.port = "usb-0000:00:14.0-1.3";
    b.toolVersion = "1.12.0";
    b.host = "line-3";
    b.operatorName = "Ana";
    b.stopped = true;
    b.imageFile = "fw.cab";
    b.releaseVersion = "0001.0210";
    b.signature = "verified";
    b.keyFingerprint = "ab12";
    b.componentId = "com.example.q7";
    b.station = "line-3a";
    b.lot = "WO-17";
    b.slot = "B2";
    b.runId = "0123456789abcdef0123456789abcdef";
    b.followsRunId = "fedcba9876543210fedcba9876543210";
    std::ostringstream out;
    WriteCsv(out, {a, b});
    const auto lines = SplitLines(out.str(), "\r\n");
    // Header plus one row per run, each ended by CRLF as RFC 4180 has it.
    ASSERT_EQ(lines.size(), 3u);
    // The twelve columns that scripts read by name and by position, then the later ones.
    EXPECT_EQ(
        lines[0],
        "start_utc,end_utc,node,serial,variant,version_before,version_after,image_sha256,"
        "result,failed_step,duration_ms,front_end,"
        "kind,exit_code,cause,port,tool_version,host,operator,stopped,"
        "image_file,release_version,signature,key_fingerprint,component_id,station,lot,slot,run_id,follows_run_id");
    // Run a keeps SampleRun's defaults: kind upgrade, exit code 0, stopped written as 0, and every
    // later text field empty.
    EXPECT_EQ(lines[1],
              "2026-12-16T03:14:15.123Z,2026-12-16T03:14:20.456Z,/dev/hidraw3,A,1D79:05C1,"
              "0001.0208,0001.0209," +
                  a.imageSha256 + ",PASS,,5333,window,upgrade,0,,,,,,0,,,,,,,,,,");
    // Run b's end time stays SampleRun's, earlier than its new start, and is written as given;
    // stopped true is written as 1.
    EXPECT_EQ(lines[2],
              "2026-12-16T04:00:00.000Z,2026-12-16T03:14:20.456Z,/dev/hidraw3,B,1D79:05C1,"
              "0001.0208,," +
                  b.imageSha256 +
                  ",PASS,readback,\"'-7\",window,begin-download,,write: No such device (errno 19),"
                  "usb-0000:00:14.0-1.3,1.12.0,line-3,Ana,1,fw.cab,0001.0210,verified,ab12,com.example.q7,"
                  "line-3a,WO-17,B2,0123456789abcdef0123456789abcdef,fedcba9876543210fedcba9876543210");
}

// Quoting after RFC 4180, and the guard against formula injection: a cell a
// spreadsheet would run gets a quote before it and is quoted.
TEST(HistoryCsv, QuotesOnlyTheFieldsThatNeedIt)
{
    // value is what goes into the record, written is the cell expected in the CSV.
    struct Case {
        const char* value;
        const char* written;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"with space ", "with space "},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"crlf\r\n", "\"crlf\r\n\""},
        {",\",\n", "\",\"\",\n\""},
        {"semi;colon'apostrophe", "semi;colon'apostrophe"},
        {"=1+2", "\"'=1+2\""},
        {"+1", "\"'+1\""},
        {"-1", "\"'-1\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        {"\rx", "\"'\rx\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"a=b+c-d@e", "a=b+c-d@e"},
        {"0001.0209", "0001.0209"},
        {" =1", " =1"},
    };
    // Only a first character of =, +, -, @, tab or CR gets the apostrophe, so " =1" and
    // "a=b+c-d@e" pass unchanged; commas, quotes, CR and LF anywhere force quoting, and inner
    // quotes are doubled.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        // The value in middle columns and in the last one, where a slip in
        // the separator or the line end would show.
        RunRecord r = SampleRun("2026-12-16T03:14:15.123Z", c.value);
        // Serial is the fourth column and front_end the twelfth, with more columns after both, so
        // each cell is checked with a separator on either side.
        r.frontEnd = c.value;
        std::ostringstream out;
        WriteCsv(out, {r});
        const std::string text = out.str();
        // The row is everything after the header's CRLF, its own CRLF included, which is why the
        // expected text ends in "\r\n".
        const std::string row = text.substr(text.find("\r\n") + 2);
        EXPECT_EQ(row, "2026-12-16T03:14:15.123Z,2026-12-16T03:14:20.456Z,/dev/hidraw3," + std::string(c.written) +
                           ",1D79:05C1,0001.0208,0001.0209," + r.imageSha256 + ",PASS,,5333," + c.written +
                           ",upgrade,0,,,,,,0,,,,,,,,,,\r\n");
    }
}

// One object per line with every field, as the CSV names them: read back, each run is the one written.
TEST(HistoryJson, EachLineIsOneRunWithEveryField)
{
    // A serial with a formula start, an ESC and a newline: JSON must escape the newline to keep
    // one run per line, and must carry the text back exactly, with no CSV-style apostrophe.
    RunRecord a = SampleRun("2026-12-16T03:14:15.123Z", "=1+2\x1b\n");
    a.port = "usb-0000:00:14.0-1.3";
    a.toolVersion = "1.12.0";
    a.host = "line-3";
    a.operatorName = "Ana";
    a.stopped = true;
    a.imageFile = "fw.cab";
    a.releaseVersion = "0001.0210";
    a.signature = "unsigned";
    a.componentId = "com.example.q7";
    a.station = "line-3a";
    a.lot = "WO-17";
    a.slot = "B2";
    a.runId = "0123456789abcdef0123456789abcdef";
    a.followsRunId = "fedcba9876543210fedcba9876543210";
    RunRecord b = SampleRun("2026-12-16T04:00:00.000Z", "B");
    b.kind = RunKind::BeginDownload;
    b.exitCode = std::nullopt;
    // A result outside the PASS/FAIL texts seen elsewhere still has to round-trip.
    b.result = "SWITCHED";
    std::ostringstream out;
    WriteJsonLines(out, {a, b});
    const auto lines = SplitLines(out.str(), "\n");
    ASSERT_EQ(lines.size(), 2u);
    const RunRecord* want[] = {&a, &b};
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        // Thirty keys, as many as the CSV header has columns.
        EXPECT_EQ(j.size(), 30u) << lines[i];
        // RecordFromJson must rebuild the very record that was written, so every field, run ids
        // included, survives the round trip.
        EXPECT_EQ(RecordFromJson(j), std::optional<RunRecord>(*want[i])) << lines[i];
    }
    // An unknown exit code is JSON null rather than 0, which the round trip alone would not tell
    // apart from a missing key.
    EXPECT_TRUE(nlohmann::json::parse(lines[1])["exit_code"].is_null()) << "not known, not 0";
}

TEST(HistoryTable, ColumnsLineUpAndEveryRunIsOneLine)
{
    RunRecord shortOne = SampleRun("2026-12-16T03:14:15.123Z", "S");
    // The newline in this serial is shown as '?', so the run stays on one line.
    RunRecord longOne = SampleRun("2026-12-16T04:00:00.000Z", "A-much-longer-serial\nwith a break");
    longOne.node = "/dev/hidraw123";
    longOne.result = "FAIL";
    longOne.failedStep = "checksum";
    longOne.kind = RunKind::BeginDownload;
    longOne.exitCode = 1;
    longOne.cause = "write: No such device (errno 19)";
    // Wider in bytes than in characters, so alignment counted in bytes would push later columns
    // right.
    RunRecord wide = SampleRun("2026-12-16T05:00:00.000Z", "S\xc3\xa9rie");  // 5 characters, 6 bytes
    wide.failedStep = "\xe2\x80\x94";                                        // one character, three bytes
    wide.kind = RunKind::ReadVersion;
    wide.exitCode = std::nullopt;
    wide.cause = "timeout\r\nretry";
    std::ostringstream out;
    WriteTable(out, {shortOne, longOne, wide});
    const auto lines = SplitLines(out.str(), "\n");
    // One heading line and one line per run, the embedded newlines notwithstanding.
    ASSERT_EQ(lines.size(), 4u);

    // Each column starts where its heading does: find a cell by its text,
    // counting characters, not bytes.
    auto column = [](const std::string& line, const std::string& cell) {
        // Counts the characters before the cell by skipping UTF-8 continuation bytes (10xxxxxx);
        // "Série" before a cell counts 5, not 6.
        const size_t at = line.find(cell);
        EXPECT_NE(at, std::string::npos) << cell << " in " << line;
        size_t chars = 0;
        for (size_t i = 0; i < at; ++i)
            chars += (static_cast<unsigned char>(line[i]) & 0xc0) != 0x80;
        return chars;
    };
    EXPECT_EQ(column(lines[1], "/dev/hidraw3"), column(lines[0], "NODE"));
    EXPECT_EQ(column(lines[2], "/dev/hidraw123"), column(lines[0], "NODE"));
    EXPECT_EQ(column(lines[2], "A-much-longer-serial?with a break"), column(lines[0], "SERIAL"));
    EXPECT_EQ(column(lines[1], "PASS"), column(lines[0], "RESULT"));
    EXPECT_EQ(column(lines[2], "FAIL"), column(lines[0], "RESULT"));
    EXPECT_EQ(column(lines[3], "PASS"), column(lines[0], "RESULT"));
    EXPECT_EQ(column(lines[2], "checksum"), column(lines[0], "FAILED STEP"));
    EXPECT_EQ(column(lines[3], "window"), column(lines[0], "BY"));
    EXPECT_EQ(column(lines[3], shortOne.imageSha256.substr(0, 12)), column(lines[0], "IMAGE"));
    // The table shows the first 12 hex digits of the hash and no more.
    EXPECT_EQ(lines[1].find(shortOne.imageSha256.substr(0, 13)), std::string::npos)
        << "the hash is cut short in the table";
    // Padding is never left after the last cell, even when the last cell is empty.
    for (const std::string& line : lines)
        EXPECT_NE(line.back(), ' ');

    // The text that starts where a heading does, up to the gap before the next column.
    auto under = [&](size_t row, const std::string& heading) {
        // Byte offset equals character offset in the heading line only because it is ASCII.
        const size_t chars = lines[0].find(heading);  // the headings are ASCII
        const std::string& line = lines[row];
        size_t at = 0;
        // Walks the row to the byte where the chars-th character starts; a row shorter than that
        // leaves at at its end, and the cell reads as empty.
        for (size_t n = 0; at < line.size(); ++at)
            if ((static_cast<unsigned char>(line[at]) & 0xc0) != 0x80 && n++ == chars)
                break;
        const std::string rest = line.substr(at);
        // The cell ends at the first double space, so this relies on columns being separated by at
        // least two spaces; a blank cell starts with padding and reads as "".
        return rest.substr(0, rest.find("  "));
    };
    struct Cell {
        size_t row;
        const char* heading;
        const char* text;
    } cells[] = {
        {1, "KIND", "upgrade"},
        {2, "KIND", "begin-download"},
        {3, "KIND", "read-version"},
        {1, "EXIT", "0"},
        {2, "EXIT", "1"},
        {3, "EXIT", ""},  // not known
        {1, "CAUSE", ""},
        {2, "CAUSE", "write: No such device (errno 19)"},
        {3, "CAUSE", "timeout??retry"},
        {3, "RESULT", "PASS"},
        {3, "FAILED STEP", "\xe2\x80\x94"},
    };
    for (const Cell& c : cells)
        EXPECT_EQ(under(c.row, c.heading), c.text) << c.heading << " of line " << c.row;
    // RESULT, KIND and EXIT sit next to each other in that order.
    EXPECT_THAT(lines[0], ::testing::ContainsRegex("RESULT +KIND +EXIT"));
    EXPECT_THAT(lines[0], ::testing::EndsWith("CAUSE")) << "the longest text last";
}

// With no runs the heading is still printed, and nothing after it.
TEST(HistoryTable, NoRunsIsJustTheHeading)
{
    std::ostringstream out;
    WriteTable(out, {});
    const auto lines = SplitLines(out.str(), "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("START "));
}

// A serial or a cause is the device's or the system's text: nothing in it may
// reach the terminal as a control, nor break the row.
TEST(HistoryTable, ControlCharactersAndBytesThatAreNoUtf8AreReplaced)
{
    // Each byte that is not valid UTF-8 turns into one of these: a cut two-byte sequence gives
    // two, a four-byte sequence past U+10FFFF gives four.
    const std::string bad = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        const char* what;
        std::string serial;
        std::string shown;
    } cases[] = {
        {"plain", "SN-1", "SN-1"},
        {"two-byte letter", "S\xc3\xa9rie", "S\xc3\xa9rie"},
        {"four-byte emoji", "x\xf0\x9f\x98\x80", "x\xf0\x9f\x98\x80"},
        {"ESC (7-bit CSI)", "\x1b[2Jred", "?[2Jred"},
        {"BEL", "bell\x07", "bell?"},
        {"DEL", "del\x7f", "del?"},
        {"C1 CSI, U+009B",
         "\xc2\x9b"
         "2J",
         "?2J"},
        {"C1 NEL, U+0085",
         "a\xc2\x85"
         "b",
         "a?b"},
        {"a lone 8-bit CSI byte",
         "\x9b"
         "2J",
         bad + "2J"},
        {"cut sequence", "ab\xe2\x82", "ab" + bad + bad},
        {"overlong slash", "\xc0\xaf", bad + bad},
        {"surrogate", "\xed\xa0\x80", bad + bad + bad},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", bad + bad + bad + bad},
        {"stray continuation",
         "a\x80"
         "b",
         "a" + bad + "b"},
    };
    // Control code points become one '?' each, C1 ones included even though they take two bytes; a
    // lone 0x9b byte is not UTF-8 and gets the replacement character instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRecord r = SampleRun("2026-12-16T03:14:15.123Z", c.serial);
        r.cause = c.serial;
        std::ostringstream out;
        WriteTable(out, {r});
        const auto lines = SplitLines(out.str(), "\n");
        ASSERT_EQ(lines.size(), 2u);
        // The serial sits between two-space gaps, and the cause, being the last column, ends the
        // line.
        EXPECT_THAT(lines[1], ::testing::HasSubstr("  " + c.shown + "  "));  // the serial, padded
        EXPECT_THAT(lines[1], ::testing::EndsWith("  " + c.shown));          // the cause, last
        // Whatever the input, no C0 control or DEL byte reaches the row.
        for (unsigned char ch : lines[1])
            EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << int(ch);
        EXPECT_EQ(lines[1].find("\xc2\x9b"), std::string::npos);
    }
}

}  // namespace

// On a terminal the table fits: whole columns go, the least telling first, and
// a value is never cut ("0001.020" on one line and "9" on the next). Piped, all.
TEST(HistoryTable, FitsTheTerminalByDroppingWholeColumns)
{
    // Every field is filled, long host and cause included, so the widths below force columns out
    // one after another.
    RunRecord run = SampleRun("2026-12-16T03:14:15.123Z", "SN-000123");
    run.result = "FAIL";
    run.failedStep = "checksum read-back";
    run.versionBefore = "0001.0208";
    run.versionAfter = "0001.0209";
    run.port = "usb-0000:00:14.0-1.3";
    run.host = "line3-station-a";
    run.operatorName = "Ana";
    run.cause = "the dongle's checksums differ from the image's";
    struct Case {
        size_t columns;
        std::vector<std::string> kept;     // headings still there
        std::vector<std::string> dropped;  // and gone
    } cases[] = {
        {0, {"HOST", "TOOL", "IMAGE", "CAUSE", "SERIAL"}, {}},
        {200, {"START", "PORT", "SERIAL", "RESULT", "AFTER", "CAUSE", "OPERATOR"}, {"HOST", "TOOL", "BY", "IMAGE"}},
        {132, {"START", "PORT", "SERIAL", "BEFORE", "AFTER", "RESULT", "FAILED STEP"}, {"HOST", "CAUSE"}},
        {80, {"START", "AFTER", "RESULT"}, {"HOST", "CAUSE", "OPERATOR", "NODE"}},
        {20, {"START", "AFTER", "RESULT"}, {"FAILED STEP", "PORT", "SERIAL"}},
    };
    // Width 0 keeps every column, HOST, TOOL and IMAGE included; from 200 down, HOST, TOOL, BY and
    // IMAGE go first, then CAUSE by 132, then OPERATOR and NODE by 80.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        std::ostringstream out;
        // At width 20 nothing more can go, so START, AFTER and RESULT stay and the line runs past
        // the width.
        WriteTable(out, {run}, c.columns);
        const auto lines = SplitLines(out.str(), "\n");
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string& heading : c.kept)
            EXPECT_NE(lines[0].find(heading), std::string::npos) << heading << " in " << lines[0];
        for (const std::string& heading : c.dropped)
            EXPECT_EQ(lines[0].find(heading), std::string::npos) << heading << " in " << lines[0];
        // Whatever fits, fits whole; the three that always stay may wrap on a tiny terminal.
        if (c.columns >= 80) {
            // Byte length stands for width here because this run's text is all ASCII, and each
            // line must stay strictly under the terminal's width.
            for (const std::string& line : lines)
                EXPECT_LT(line.size(), c.columns) << line;
        }
        // Whatever the width, the version and the result appear whole in the row.
        EXPECT_NE(lines[1].find("0001.0209"), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find("FAIL"), std::string::npos) << lines[1];
    }
}
