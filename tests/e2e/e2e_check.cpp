// SPDX-License-Identifier: MIT
// Judges one e2e scenario from what the guest left behind: the dongle's
// transcript (every output report it received, with receive times) and the
// tool's window log. Exit 0 pass, 1 fail, 77 skipped (with the reason printed).
//
//   e2e-check SCENARIO DIR
#include "protocol/Firmware.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// One "R" line of a simulator transcript, as Parse builds it from the line's words: a single
// report the dongle received.
struct Received {
    // Receive time in microseconds, from the line's second word; the pause checks subtract these
    // pairwise through Ms.
    uint64_t us;
    // Which plug-in of the dongle took the report; OfPlug filters on it, and CheckFullUpgrade
    // treats plug + 1 as the next arrival on the same transcript.
    unsigned plug;
    // Length the report had on the wire, from the fifth word; an unnumbered report loses its id
    // byte there, so a 65-byte report here shows 64.
    size_t wireLen;
    // True only when the sixth word is exactly "1"; any other word counts as refused.
    bool accepted;
    // The command name, which may span several words ("Get Version"); Parse rebuilds it by joining
    // every word between the accepted flag and the final hex word.
    std::string command;
    std::vector<uint8_t> bytes;  // model layout: byte 0 the report id
};

// Everything Parse gathers from one transcript, each kind of line in its own list and in file
// order, so indices follow arrival order.
struct Transcript {
    std::vector<Received> received;
    // From "E" lines whose fourth word is "open"; these are the open times used when the kernel
    // trace cannot be matched to the reports.
    std::vector<std::pair<unsigned, uint64_t>> opens;  // plug, time
    // From "P" lines: when each plug-in arrived; CheckFullUpgrade uses this plug's arrival and the
    // next plug's arrival to bound the trace events it looks at.
    std::vector<std::pair<unsigned, uint64_t>> plugs;
    // From "U" lines; the mid-stream scenarios require the first entry here to name the plug that
    // was pulled.
    std::vector<std::pair<unsigned, uint64_t>> unplugs;
    // From "S" lines, keeping only the fifth word.
    std::vector<std::pair<unsigned, std::string>> sent;      // plug, hex
    // From "Q" lines: the fourth and fifth words, plus the sixth only when the fourth is "set".
    std::vector<std::pair<unsigned, std::string>> requests;  // plug, "get N" or "set N hex"
};

// Every line of a text file, split into words.
std::vector<std::vector<std::string>> LinesOfWords(const std::string& path)
{
    // A blank line still adds an empty word list, so every caller checks the word count before
    // indexing.
    std::vector<std::vector<std::string>> lines;
    // A missing or unreadable file yields no lines rather than an error, so a scenario whose file
    // is absent simply finds nothing in it.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream s(line);
        std::vector<std::string>& w = lines.emplace_back();
        // Extraction with >> splits on any run of whitespace, so doubled spaces or tabs never
        // produce empty words.
        for (std::string tok; s >> tok;)
            w.push_back(tok);
    }
    return lines;
}

// One kprobe hit from the guest's kernel trace (trace_clock mono, so the same
// clock as the transcript): a report entering uhid inside the tool's write(),
// or the device being opened.
struct Traced {
    // Event time in microseconds: whole seconds times one million plus the first six digits after
    // the dot.
    uint64_t us;
    // True for a "hidopen:" hit, false for a "hidout:" write.
    bool open;
    // The written report's length from "len="; the checks compare it with the received report's
    // byte count.
    size_t len;
    // From "id=" and "mark=", narrowed to a byte; they are compared with received bytes 0 and 1,
    // which is how a write is matched to a report.
    uint8_t id, mark;
    long pid;      // of the task that wrote or opened: the trace line's "comm-pid"
    uint64_t dev;  // the kernel's hid_device: which dongle
};

// Turns each trace line naming a hidout: or hidopen: event into one Traced, in file order; lines
// with neither are skipped.
std::vector<Traced> ParseTrace(const std::string& path)
{
    std::vector<Traced> out;
    for (const std::vector<std::string>& w : LinesOfWords(path)) {
        // Starts at the second word because the timestamp is the word just before the event name.
        for (size_t i = 1; i < w.size(); ++i) {
            if (w[i] != "hidout:" && w[i] != "hidopen:")
                continue;
            const std::string& ts = w[i - 1];  // "SSSSS.UUUUUU:"
            const auto dot = ts.find('.');
            // A timestamp without a dot ends the search on this line, so the line is dropped
            // rather than given a bogus time.
            if (dot == std::string::npos)
                break;
            // The first word is "comm-pid"; splitting at the last dash keeps a command name that
            // itself contains dashes intact. With no dash the pid is -1, which never matches a
            // worker, since CheckStation requires pids above zero.
            const auto dash = w[0].find_last_of('-');
            const long pid = dash == std::string::npos ? -1 : std::strtol(w[0].c_str() + dash + 1, nullptr, 10);
            // For "12345.678901:" this gives 12345 * 1000000 + 678901 = 12345678901 us; stoull
            // stops at the trailing colon, and substr caps the fraction at six digits.
            const uint64_t us = std::stoull(ts.substr(0, dot)) * 1000000u + std::stoull(ts.substr(dot + 1, 6));
            // Fields start at zero; the key=value words after the event name fill them in whatever
            // order they appear.
            Traced t{us, w[i] == "hidopen:", 0, 0, 0, pid, 0};
            for (size_t j = i + 1; j < w.size(); ++j) {
                auto value = [&](const char* key) -> std::optional<unsigned long long> {
                    const std::string k = std::string(key) + "=";
                    if (w[j].rfind(k, 0) != 0)
                        return std::nullopt;
                    // Base 0 lets stoull read "0x"-prefixed hex as well as decimal, so "id=0x03"
                    // and "len=65" both parse.
                    return std::stoull(w[j].substr(k.size()), nullptr, 0);
                };
                // Each word is tried against the keys in turn and the first that fits wins; words
                // with any other key are ignored.
                if (auto v = value("dev"))
                    t.dev = *v;
                else if (auto v = value("len"))
                    t.len = *v;
                else if (auto v = value("id"))
                    t.id = static_cast<uint8_t>(*v);
                else if (auto v = value("mark"))
                    t.mark = static_cast<uint8_t>(*v);
            }
            // Only the first event name on a line counts; the break then moves on to the next
            // line.
            out.push_back(t);
            break;
        }
    }
    return out;
}

// Count of failed expectations over the whole run; main exits 1 whenever it is nonzero, so each
// check reports and carries on instead of stopping at the first problem.
int g_failures = 0;

// Prints one "FAIL:" line per failed expectation and counts it.
void Fail(const std::string& what)
{
    ++g_failures;
    std::cout << "FAIL: " << what << "\n";
}

// Returns ok so a caller can guard dependent checks, e.g. indexing reports only after their count
// has been confirmed.
bool Expect(bool ok, const std::string& what)
{
    if (!ok)
        Fail(what);
    return ok;
}

// A missing file reads as an empty string; callers either compare the text or treat empty as
// "nothing there", as main does with the notes.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binary mode keeps the bytes unchanged; a missing file gives an empty vector, which the image
// size checks then reject.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True only when the file can be opened for reading, so an unreadable marker counts as absent.
bool Exists(const std::string& path)
{
    return std::ifstream(path).good();
}

// Decodes a transcript's hex word into bytes, two digits per byte.
std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // "-" stands for a report with no bytes at all.
    if (hex == "-")
        return out;
    // Reads digit pairs, so "00cdff" gives 00, CD, FF; a trailing odd digit has no partner and is
    // dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Every transcript line starts with its kind, a time in microseconds and a plug number; the kind
// picks which list the line feeds.
Transcript Parse(const std::string& path)
{
    Transcript t;
    for (const std::vector<std::string>& w : LinesOfWords(path)) {
        // Lines with fewer than three words carry no time or plug and are skipped.
        if (w.size() < 3)
            continue;
        const uint64_t us = std::stoull(w[1]);
        const unsigned plug = static_cast<unsigned>(std::stoul(w[2]));
        // An R line needs at least eight words: kind, time, plug, an unread fourth word, wire
        // length, accepted flag, at least one command word and the hex bytes.
        if (w[0] == "R" && w.size() >= 8) {
            Received r{us, plug, std::stoul(w[4]), w[5] == "1", {}, FromHex(w.back())};
            // Joins words from the seventh up to, not including, the last: "R 100 1 x 64 1 Get
            // Version 00cd..." yields "Get Version".
            for (size_t i = 6; i + 1 < w.size(); ++i)
                r.command += (r.command.empty() ? "" : " ") + w[i];
            t.received.push_back(std::move(r));
        } else if (w[0] == "E" && w[3] == "open") {
            t.opens.emplace_back(plug, us);
        } else if (w[0] == "P") {
            t.plugs.emplace_back(plug, us);
        } else if (w[0] == "U") {
            t.unplugs.emplace_back(plug, us);
        } else if (w[0] == "S" && w.size() >= 5) {
            t.sent.emplace_back(plug, w[4]);
        } else if (w[0] == "Q" && w.size() >= 6) {
            // Builds "get 3" for a get request and "set 3 <hex>" for a set, the form realdongle
            // prints when it fails.
            t.requests.emplace_back(plug, w[3] + " " + w[4] + (w[3] == "set" ? " " + w[5] : ""));
        }
    }
    return t;
}

// Keeps one plug's received reports in their original order, so position i is the i-th report that
// plug saw.
std::vector<Received> OfPlug(const Transcript& t, unsigned plug)
{
    std::vector<Received> out;
    for (const auto& r : t.received)
        if (r.plug == plug)
            out.push_back(r);
    return out;
}

// What follows `key` on each line of the window log that has it.
std::vector<std::string> LogLines(const std::string& log, const std::string& key)
{
    // Only the first occurrence of the key on a line counts, and everything after it is taken:
    // "12:00 status: PASS" with key "status: " gives "PASS".
    std::vector<std::string> out;
    std::istringstream s(log);
    for (std::string line; std::getline(s, line);)
        if (auto at = line.find(key); at != std::string::npos)
            out.push_back(line.substr(at + key.size()));
    return out;
}

// The window's status texts in log order; the scenarios search them for PASS, FAIL and Connected.
std::vector<std::string> StatusLines(const std::string& log)
{
    return LogLines(log, "status: ");
}

// A message box as the window logs it: "caption | text | informative text".
struct Box {
    std::string caption, text, informative;
};

// Splits on the first two " | " separators, so any further " | " stays inside the informative
// text.
std::vector<Box> Boxes(const std::string& log)
{
    std::vector<Box> out;
    for (const std::string& line : LogLines(log, "box: ")) {
        const auto a = line.find(" | ");
        // The second search starts past the first separator; when the first is missing, b stays
        // npos too and the line is rejected below.
        const auto b = a == std::string::npos ? a : line.find(" | ", a + 3);
        if (b == std::string::npos) {
            // A malformed box line counts as a failure, but the remaining lines are still parsed.
            Fail("a box line without caption, text and informative text: " + line);
            continue;
        }
        out.push_back({line.substr(0, a), line.substr(a + 3, b - a - 3), line.substr(b + 3)});
    }
    return out;
}

// A command report as the tool must send it: id, 0xCD, the name, zeros to the end.
void CheckCommandBytes(const Received& r, const std::string& name, size_t len, uint8_t id)
{
    // len includes the id byte: 65 for the dongle's reports and 32 for the gamepad's.
    std::vector<uint8_t> want(len, 0);
    want[0] = id;
    want[1] = 0xCD;
    // The name's characters follow from offset 2; "Get Version" fills bytes 2 to 12 and everything
    // after stays zero.
    std::copy(name.begin(), name.end(), want.begin() + 2);
    Expect(r.bytes == want, "the " + name + " report is not id " + std::to_string(id) + ", 0xCD, \"" + name +
                                "\" and zeros over " + std::to_string(len) + " bytes");
}

// Subtracting as doubles means a pair in the wrong order gives a negative value instead of an
// unsigned wrap; Ms(1000, 4500) is 3.5.
double Ms(uint64_t from, uint64_t to)
{
    return (static_cast<double>(to) - static_cast<double>(from)) / 1000.0;
}

// One complete upgrade of plug `plug`: the report sequence, `image` byte by
// byte, and every pause the dongle relies on, as lower bounds on receive times.
void CheckFullUpgrade(const Transcript& t, unsigned plug, const std::vector<Traced>& trace,
                      std::span<const uint8_t> image)
{
    // All position-based checks below assume the exact order that the sequence test establishes
    // first.
    const auto rs = OfPlug(t, plug);
    const std::string p = "plug " + std::to_string(plug) + ": ";
    std::vector<std::string> want = {"Get Version", "Begin Download", "Stream Start"};
    // Ceiling division: one Data report for every CHUNK_LEN bytes, with the last one topped up
    // with fill.
    const size_t dataCount = (FIRMWARE_SIZE + CHUNK_LEN - 1) / CHUNK_LEN;
    want.insert(want.end(), dataCount, "Data");
    for (const char* c : {"Complete", "ReadBack", "Get Version", "FileIsOK"})
        want.emplace_back(c);
    std::vector<std::string> got;
    for (const auto& r : rs)
        got.push_back(r.command);
    // A wrong count or order stops the check here, because every index below assumes the exact
    // layout; up to twelve received names are printed to help.
    if (!Expect(got == want, p + "the dongle received " + std::to_string(got.size()) +
                                 " reports, not Get Version, Begin Download, Stream Start, " +
                                 std::to_string(dataCount) +
                                 " data reports, Complete, ReadBack, Get Version, "
                                 "FileIsOK in that order (nothing after it)")) {
        for (size_t i = 0; i < got.size() && i < 12; ++i)
            std::cout << "  received " << i << ": " << got[i] << "\n";
        return;
    }
    for (const auto& r : rs) {
        // Each report must be accepted, 65 bytes long with id 0 in the model, and 64 bytes on the
        // wire once the id is stripped.
        Expect(r.accepted && r.bytes.size() == 65 && r.bytes[0] == 0x00 && r.wireLen == 64,
               p + "a " + r.command + " report is not a 64-byte unnumbered report on the wire");
    }
    CheckCommandBytes(rs[0], "Get Version", 65, 0);
    CheckCommandBytes(rs[1], "Begin Download", 65, 0);
    // Stream Start carries 0x01 0xFF after the 0xCD rather than a name, so it is built by hand
    // instead of through CheckCommandBytes.
    std::vector<uint8_t> streamStart(65, 0);
    streamStart[1] = 0xCD;
    streamStart[2] = 0x01;
    streamStart[3] = 0xFF;
    Expect(rs[2].bytes == streamStart, p + "Stream Start is not 00 CD 01 FF and zeros");
    // Index of Complete: three commands come before the data, so the four closing commands sit at
    // end to end + 3.
    const size_t end = 3 + dataCount;
    CheckCommandBytes(rs[end], "Complete", 65, 0);
    CheckCommandBytes(rs[end + 1], "ReadBack", 65, 0);
    CheckCommandBytes(rs[end + 2], "Get Version", 65, 0);
    CheckCommandBytes(rs[end + 3], "FileIsOK", 65, 0);

    // The image, byte by byte, then the fill of the last report.
    std::vector<uint8_t> flash;
    // Each data report carries the 0xDA mark in byte 1 and its payload from byte 2 to the end; the
    // payloads are concatenated in order.
    for (size_t i = 3; i < end; ++i) {
        Expect(rs[i].bytes[1] == 0xDA, p + "data report " + std::to_string(i - 3) + " lacks the data mark");
        flash.insert(flash.end(), rs[i].bytes.begin() + 2, rs[i].bytes.end());
    }
    // firstDiff starts at flash.size() to mean "no difference found".
    size_t firstDiff = flash.size();
    for (size_t i = 0; i < image.size() && i < flash.size(); ++i)
        if (flash[i] != image[i]) {
            firstDiff = i;
            break;
        }
    // The image matches when no byte differs, or when the only difference lies past the image's
    // end.
    Expect(firstDiff == flash.size() || firstDiff >= image.size(),
           p + "the data reports differ from the image first at image offset " + std::to_string(firstDiff));
    const size_t fill = FillCountFor(FIRMWARE_SIZE);
    // The payloads must add up to exactly the image plus FillCountFor's fill, which rules out both
    // a short stream and extra data.
    Expect(flash.size() == image.size() + fill, p + "the data reports carry " + std::to_string(flash.size()) +
                                                    " bytes, not the image plus " + std::to_string(fill) +
                                                    " fill bytes");
    for (size_t i = image.size(); i < flash.size(); ++i)
        Expect(flash[i] == FILL_BYTE, p + "fill byte at " + std::to_string(i) + " is not 0xFF");

    // Times to judge the pauses by: where the reports entered the kernel, when
    // the trace has them, else where the dongle received them.
    uint64_t plugAt = 0, nextPlugAt = UINT64_MAX;
    // plugAt is this plug's arrival; nextPlugAt is plug + 1's, or UINT64_MAX when there is none,
    // so trace events from a later plug-in are left out.
    for (const auto& [pl, us] : t.plugs) {
        if (pl == plug)
            plugAt = us;
        else if (pl == plug + 1)
            nextPlugAt = us;
    }
    std::vector<Traced> writes;
    std::vector<uint64_t> opens;
    for (const auto& w : trace) {
        // Keeps events in the half-open window from this arrival up to the next one.
        if (w.us < plugAt || w.us >= nextPlugAt)
            continue;
        if (w.open)
            opens.push_back(w.us);
        else
            writes.push_back(w);
    }
    std::string source = "kernel write trace";
    // With no trace at all the check goes straight to receive times without recording a failure.
    bool traceOk = !trace.empty();
    // A count mismatch is itself a failure and also switches to receive times, since writes can no
    // longer be paired with reports by index.
    if (traceOk && writes.size() != rs.size()) {
        Fail(p + "the kernel saw " + std::to_string(writes.size()) + " writes, the dongle received " +
             std::to_string(rs.size()) + " reports");
        traceOk = false;
    }
    std::vector<uint64_t> at;
    for (size_t i = 0; traceOk && i < rs.size(); ++i) {
        const Traced& w = writes[i];
        // A write matches its report by length, id and mark; the first mismatch fails, ends the
        // loop and triggers the fallback, so the times pushed so far are cleared.
        traceOk = w.len == rs[i].bytes.size() && w.id == rs[i].bytes[0] && w.mark == rs[i].bytes[1];
        if (!traceOk)
            Fail(p + "kernel write " + std::to_string(i) + " does not match received report " + std::to_string(i));
        at.push_back(w.us);
    }
    // Fallback: the dongle's receive times, paired with the transcript's own open lines for this
    // plug.
    if (!traceOk) {
        source = "dongle receive times";
        at.clear();
        for (const auto& r : rs)
            at.push_back(r.us);
        opens.clear();
        for (const auto& [pl, us] : t.opens)
            if (pl == plug)
                opens.push_back(us);
    }

    // The open that the run used is the last one before its first report.
    uint64_t opened = 0;
    // Scans the opens in list order and keeps the last one at or before the first report; opened
    // stays 0 when none qualifies.
    for (uint64_t us : opens)
        if (us <= at[0])
            opened = us;
    if (Expect(opened != 0, p + "no open of the device before the first report")) {
        const double first = Ms(opened, at[0]);
        // Get Version and the first data report (at[3]) must both come at least 2000 ms after the
        // open.
        Expect(first >= 2000.0, p + "Get Version came " + std::to_string(first) + " ms after the open, under 2000 ms");
        Expect(Ms(opened, at[3]) >= 2000.0, p + "the first data report came under 2000 ms after the open");
    }
    double minGap = 1e9, min60 = 1e9, minRecv = 1e9;
    // Checks the dataCount - 1 gaps between consecutive data reports.
    for (size_t k = 0; k + 1 < dataCount; ++k) {
        const double gap = Ms(at[3 + k], at[4 + k]);
        // The report that carries the last byte of a 4 KiB step is followed by 60 ms.
        const size_t offset = k * CHUNK_LEN;
        // A report is a step end when the offset just past it lies in a later step than its first
        // byte: with 63-byte chunks and 4096-byte steps, k = 65 starts at 4095, and 4158 / 4096 =
        // 1 > 4095 / 4096 = 0.
        const bool stepEnd = (offset + CHUNK_LEN) / SUM_STEP_LEN > offset / SUM_STEP_LEN;
        const double need = stepEnd ? 60.0 : 3.0;
        (stepEnd ? min60 : minGap) = std::min(stepEnd ? min60 : minGap, gap);
        if (!stepEnd)
            minRecv = std::min(minRecv, Ms(rs[3 + k].us, rs[4 + k].us));
        Expect(gap >= need, p + "data report " + std::to_string(k + 1) + " came " + std::to_string(gap) +
                                " ms after report " + std::to_string(k) + ", under " + std::to_string(need) + " ms (" +
                                source + ")");
    }
    // Each of the four closing commands must follow its predecessor by at least 3 ms.
    Expect(Ms(at[end - 1], at[end]) >= 3.0, p + "Complete came under 3 ms after the last data report");
    Expect(Ms(at[end], at[end + 1]) >= 3.0, p + "ReadBack came under 3 ms after Complete");
    Expect(Ms(at[end + 1], at[end + 2]) >= 3.0, p + "the second Get Version came under 3 ms after ReadBack");
    Expect(Ms(at[end + 2], at[end + 3]) >= 3.0, p + "FileIsOK came under 3 ms after the second Get Version");
    // A one-line summary of what passed and the pacing seen, printed whether or not the checks
    // failed.
    std::cout << p << "image matches over " << image.size() << " bytes + " << fill << " fill; pacing from " << source
              << ": first report " << (opened ? Ms(opened, at[0]) : 0) << " ms after open; "
              << "shortest 3 ms gap " << minGap << " ms, shortest 60 ms gap " << min60 << " ms; stream took "
              << Ms(at[3], at[end - 1]) << " ms; shortest 3 ms gap as received " << minRecv << " ms\n";
}

// The hidraw node the scenario found by the dongle's physical path; finding it
// shows that the kernel announced the path the simulator was given.
std::string NodeOf(const std::string& dir)
{
    // Reads the node path that the scenario wrote.
    std::string node = ReadFile(dir + "/node");
    // Strips trailing spaces and newlines; a file holding only those becomes empty, because npos +
    // 1 wraps to 0.
    node.erase(node.find_last_not_of(" \n") + 1);
    // The path must begin "/dev/hidraw" (11 characters) and have at least one character after it.
    Expect(node.rfind("/dev/hidraw", 0) == 0 && node.size() > 11,
           "the scenario found no hidraw node with the dongle's physical path (node file: \"" + node + "\")");
    return node;
}

void PrintBoxes(const std::vector<Box>& boxes)
{
    // Echoes each box in the same "caption | text | informative" form the window log uses.
    for (const Box& b : boxes)
        std::cout << "box: " << b.caption << " | " << b.text << " | " << b.informative << "\n";
}

// The fields of each line of an RFC 4180 file (CRLF line ends, quoted fields).
std::vector<std::vector<std::string>> CsvRows(const std::string& text)
{
    // Starts with one row holding one empty field, so the first character always has a field to
    // append to.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote is one literal quote: "a""b" reads as a"b.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                rows.back().back() += text[++i];
            else if (c == '"')
                quoted = false;
            else
                rows.back().back() += c;
        } else if (c == '"') {
            // A quote opens quoted mode wherever it appears, not only at the start of a field.
            quoted = true;
        } else if (c == ',') {
            // A comma outside quotes starts a new field; inside quotes the first branch keeps it
            // as text.
            rows.back().emplace_back();
        } else if (c == '\n') {
            // A newline outside quotes starts a new row with one empty field; inside quotes it
            // stays part of the field.
            rows.emplace_back(1);
        } else if (c != '\r') {
            // A carriage return outside quotes is dropped, so CRLF and LF line ends read alike.
            rows.back().back() += c;
        }
    }
    // The final line end leaves a row with one empty field, which is removed; an empty text yields
    // no rows at all.
    if (rows.back().size() == 1 && rows.back()[0].empty())
        rows.pop_back();
    return rows;
}

// A worker's own trace events, in order: under the station several workers write at once, and the
// pid keeps each one's writes apart.
std::vector<Traced> TraceOf(const std::vector<Traced>& trace, long pid)
{
    std::vector<Traced> out;
    for (const Traced& t : trace)
        if (t.pid == pid)
            out.push_back(t);
    return out;
}

// The station: four dongles at once, the fourth pulled mid-stream and plugged
// in again. Each plug-in is known by its serial (stationK-PLUG) in the
// station's results and in the history; its worker is the one the station
// started on that node before the result, and the worker's pid picks its
// writes out of the kernel trace.
void CheckStation(const std::string& dir, const std::vector<Traced>& trace)
{
    // The station was given a file, so it must be full size and differ from the built-in image;
    // otherwise a pass would not show which image was streamed.
    const auto image = ReadBytes(dir + "/image.bin");
    const auto builtIn = BuiltInImage();
    if (!Expect(image.size() == FIRMWARE_SIZE &&
                    !std::equal(image.begin(), image.end(), builtIn.begin(), builtIn.end()),
                "the supplied image is missing, of the wrong size, or the built-in one"))
        return;
    // Every history record must name this hash.
    const std::string sha = Sha256Hex(image);

    std::vector<nlohmann::json> events;
    size_t unparsed = 0;
    std::ifstream in(dir + "/station.jsonl");
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions turns a bad line into a discarded value; such lines are
        // counted and reported once below.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object())
            events.push_back(std::move(j));
        else
            ++unparsed;
    }
    Expect(unparsed == 0, std::to_string(unparsed) + " lines of the station's output are not JSON");
    // Counts the events whose "event" field is the given name; events without one count as "".
    auto count = [&](const char* event) {
        return std::count_if(events.begin(), events.end(),
                             [&](const auto& e) { return e.value("event", "") == event; });
    };

    // The expected outcome of one plug-in; node is filled in from the station's own result.
    struct Run {
        int sim, plug;
        std::string result, failedStep;
        std::string node;  // as found
    };
    // Four dongles: the fourth is pulled during the data stream (LEFT at "data stream") and its
    // second plug-in must then pass.
    std::vector<Run> runs = {{1, 1, "PASS", "", ""},
                             {2, 1, "PASS", "", ""},
                             {3, 1, "PASS", "", ""},
                             {4, 1, "LEFT", "data stream", ""},
                             {4, 2, "PASS", "", ""}};
    std::map<int, Transcript> transcripts;
    for (Run& run : runs) {
        const std::string serial = "station" + std::to_string(run.sim) + "-" + std::to_string(run.plug);
        const std::string p = serial + ": ";
        // Each simulator's transcript is parsed once and shared by all its plug-ins, so sim 4's
        // two runs read the same one.
        if (!transcripts.count(run.sim))
            transcripts[run.sim] = Parse(dir + "/sim" + std::to_string(run.sim) + "/transcript");
        const Transcript& t = transcripts[run.sim];

        // If there are several results for this serial, the last one wins.
        size_t at = events.size();
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].value("event", "") == "result" && events[i].value("serial", "") == serial)
                at = i;
        if (!Expect(at < events.size(), p + "no result from the station"))
            continue;
        const nlohmann::json& r = events[at];
        run.node = r.value("node", "");
        Expect(r.value("result", "") == run.result && r.value("failed_step", "") == run.failedStep,
               p + "the result is " + r.dump() + ", not " + run.result + " " + run.failedStep);
        long pid = -1;
        // The worker is the last one started on the result's node before that result, so an
        // earlier worker on the same node is not mistaken for this one.
        for (size_t i = 0; i < at; ++i)
            if (events[i].value("event", "") == "started" && events[i].value("node", "") == run.node)
                pid = events[i].value("pid", -1L);
        if (!Expect(pid > 0, p + "no worker was started on " + run.node))
            continue;
        // Only this worker's kernel events; CheckFullUpgrade narrows them further to this plug's
        // time window.
        const auto writes = TraceOf(trace, pid);
        std::cout << p << run.node << ", worker " << pid << ", " << r.value("result", "") << "\n";
        if (run.result == "PASS") {
            CheckFullUpgrade(t, run.plug, writes, image);
            continue;
        }
        // Pulled at data report 300: no FileIsOK, and the pauses were kept up to there.
        const auto rs = OfPlug(t, run.plug);
        size_t data = 0, fileIsOk = 0;
        for (const auto& x : rs) {
            data += x.command == "Data";
            fileIsOk += x.command == "FileIsOK";
        }
        // The first unplug on this simulator's transcript must be this plug.
        Expect(!t.unplugs.empty() && t.unplugs.front().first == static_cast<unsigned>(run.plug),
               p + "never left the bus");
        Expect(data > 0 && data < 803, p + "left after " + std::to_string(data) + " data reports, not mid-stream");
        Expect(fileIsOk == 0, p + "got FileIsOK although it left mid-stream");
        double minGap = 1e9;
        size_t gaps = 0;
        // Measures from each data write (mark 0xDA) to whatever the worker wrote next; pairs that
        // involve an open are skipped.
        for (size_t i = 0; i + 1 < writes.size(); ++i)
            if (!writes[i].open && !writes[i + 1].open && writes[i].mark == 0xDA) {
                minGap = std::min(minGap, Ms(writes[i].us, writes[i + 1].us));
                ++gaps;
            }
        if (!trace.empty()) {
            // Every data report but possibly the last should be followed by a traced write, hence
            // gaps + 1 >= data; skipped when there is no trace.
            Expect(gaps + 1 >= data, p + "the kernel trace holds " + std::to_string(gaps) +
                                         " gaps after data reports for " + std::to_string(data) +
                                         " data reports received");
            Expect(minGap >= 3.0,
                   p + "a report came " + std::to_string(minGap) + " ms after a data report, under 3 ms");
        }
        std::cout << p << "left after " << data << " data reports; shortest gap after a data report " << minGap
                  << " ms (kernel write trace)\n";
    }
    // One started worker and one result per plug-in, five of each, with nothing extra.
    Expect(count("started") == static_cast<long>(runs.size()),
           std::to_string(count("started")) + " workers started for " + std::to_string(runs.size()) + " plug-ins");
    Expect(count("result") == static_cast<long>(runs.size()),
           std::to_string(count("result")) + " results for " + std::to_string(runs.size()) + " plug-ins");
    const auto summary =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.value("event", "") == "summary"; });
    // The summary's figures are only read when exactly one summary exists, which keeps the find_if
    // result valid.
    if (Expect(count("summary") == 1, "not one summary")) {
        Expect(summary->value("passed", -1) == 4 && summary->value("failed", -1) == 1,
               "the summary says " + summary->dump() + ", not 4 passed and 1 failed");
        std::cout << "summary: " << summary->value("passed", -1) << " passed, " << summary->value("failed", -1)
                  << " failed, " << summary->value("mean_unit_ms", -1) << " ms a run on average, "
                  << summary->value("per_unit_ms", -1) << " ms a unit at the station's pace\n";
    }
    // Exit code 1 is expected because one of the runs did not pass.
    std::string rc = ReadFile(dir + "/station.rc");
    rc.erase(rc.find_last_not_of(" \n") + 1);
    Expect(rc == "1", "the station exited with " + rc + ", not 1 (a run failed)");

    // The history, as `history --csv` printed it in the guest: one record per run, and no other.
    const auto rows = CsvRows(ReadFile(dir + "/history.csv"));
    // Later schemas add columns behind these (kind, exit_code, cause).
    if (!Expect(!rows.empty() && rows[0].size() >= 12 && rows[0][2] == "node" && rows[0][3] == "serial" &&
                    rows[0][7] == "image_sha256" && rows[0][8] == "result" && rows[0][9] == "failed_step" &&
                    rows[0][11] == "front_end",
                "history.csv has no header row with node, serial, image_sha256, result, failed_step and "
                "front_end in columns 3, 4 and 8 to 10 and 12"))
        return;
    // Multisets compare records without regard to order but still count duplicates, so an extra or
    // a repeated record fails.
    std::multiset<std::string> got, want;
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (!Expect(r.size() == rows[0].size(),
                    "a history row without the header's " + std::to_string(rows[0].size()) + " fields"))
            continue;
        // The key "serial node result failed_step" is built the same way as want below.
        got.insert(r[3] + " " + r[2] + " " + r[8] + " " + r[9]);
        Expect(r[7] == sha, "a record's image is " + r[7] + ", not the supplied file's " + sha);
        // Each record must come from the command-line front end.
        Expect(r[11] == "cli", "a record's front end is " + r[11] + ", not cli");
    }
    for (const Run& r : runs)
        want.insert("station" + std::to_string(r.sim) + "-" + std::to_string(r.plug) + " " + r.node + " " + r.result +
                    " " + r.failedStep);
    std::string wanted, recorded;
    for (const auto& w : want)
        wanted += "\n  " + w;
    for (const auto& g : got)
        recorded += "\n  " + g;
    Expect(got == want, "the history holds" + recorded + "\nnot" + wanted);
    std::cout << "history: " << rows.size() - 1 << " records" << recorded << "\n";
}

void CheckNoHang(const std::string& dir)
{
    // The guest writes HANG or EARLY-EXIT into its notes when a process misbehaves; finding either
    // word fails the scenario.
    const std::string notes = ReadFile(dir + "/notes");
    Expect(notes.find("HANG") == std::string::npos, "a process hung: " + notes);
    Expect(notes.find("EARLY-EXIT") == std::string::npos, "a process ended before the test stopped it: " + notes);
}

// ---- The Wine scenarios ------------------------------------------------------

// Data reports in a whole upgrade.
constexpr size_t DATA_REPORTS = (FIRMWARE_SIZE + CHUNK_LEN - 1) / CHUNK_LEN;
// wine_stall's simulator stops reading after this data report (its --stall-after-data).
constexpr size_t STALL_AFTER_DATA = 70;
// The Windows build under Wine in the guest: q7-upgrade-cli.exe, or the
// stand-in e2e-win-probe.exe until the port has it. Both print the command
// line's result event; the scenario keeps its exit code.

struct WinRun {
    // The program's name as the scenario recorded it; an empty name prints as "none".
    std::string tool;       // which program ran
    nlohmann::json result;  // the last result event
    std::string rc;
    // --wait may produce one result per device, so the gamepad scenario checks them in order.
    std::vector<nlohmann::json> results;  // every result event, in order (--wait follows a switch)
};

// Also strips CR, so a file with Windows line ends compares equal to the bare value.
std::string Trimmed(std::string s)
{
    s.erase(s.find_last_not_of(" \r\n") + 1);
    return s;
}

WinRun ReadWinRun(const std::string& dir)
{
    // result starts as a null JSON value, so is_object() stays false when the program printed no
    // result.
    WinRun run{Trimmed(ReadFile(dir + "/tool")), nlohmann::json(), Trimmed(ReadFile(dir + "/tool.rc")), {}};
    std::ifstream in(dir + "/tool.out");
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        // Only JSON objects whose event is "result" are kept; any other line of output is ignored.
        if (j.is_object() && j.value("event", "") == "result")
            run.results.push_back(std::move(j));
    }
    if (!run.results.empty())
        run.result = run.results.back();
    return run;
}

void CheckWinResult(const WinRun& run, const std::string& result, int exitCode, const std::string& failedStep = "")
{
    std::cout << "program: " << (run.tool.empty() ? "none" : run.tool) << "\n";
    // Without a result event nothing else can be judged, and the exit code goes into the message
    // instead.
    if (!Expect(run.result.is_object(), "the program printed no result event (exit code " + run.rc + ")"))
        return;
    std::cout << "result: " << run.result.dump() << "\n";
    // Both the result word and the exit_code field must match; a missing exit_code reads as -1.
    Expect(run.result.value("result", "") == result && run.result.value("exit_code", -1) == exitCode,
           "the result is " + run.result.value("result", "") + " with exit code " +
               std::to_string(run.result.value("exit_code", -1)) + ", not " + result + " with " +
               std::to_string(exitCode));
    // The tool.rc file holds the process's exit code as text and must equal the expected number
    // written in decimal.
    Expect(run.rc == std::to_string(exitCode),
           "the program exited with " + run.rc + ", not " + std::to_string(exitCode));
    // The failed step is only checked when the caller names one.
    if (!failedStep.empty())
        Expect(run.result.value("failed_step", "") == failedStep,
               "the failed step is \"" + run.result.value("failed_step", "") + "\", not \"" + failedStep + "\"");
}

// The file the scenario gave the program, which must be the test image, not the built-in one.
std::optional<std::vector<uint8_t>> SuppliedImage(const std::string& dir)
{
    // Same test as the station's: full size, and not the built-in bytes.
    auto image = ReadBytes(dir + "/image.bin");
    const auto builtIn = BuiltInImage();
    if (!Expect(image.size() == FIRMWARE_SIZE &&
                    !std::equal(image.begin(), image.end(), builtIn.begin(), builtIn.end()),
                "the supplied image is missing, of the wrong size, or the built-in one"))
        return std::nullopt;
    return image;
}

// The first bytes of a report, in hex, for a message.
std::string HexHead(const std::vector<uint8_t>& bytes)
{
    // At most the first four bytes as lowercase hex: {0x03, 0xCD} gives "03cd".
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < 4; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// Under Wine the kernel sees the device opened by Wine's bus driver at the
// plug-in, not by the program: the open before Get Version is that one.
void SayWhoOpened()
{
    // Explains why, under Wine, the open time measured before Get Version is the bus driver's open
    // and not the program's.
    std::cout << "note: under Wine the traced open is winebus's at the plug-in, not the program's CreateFile\n";
}

// A stream the run broke off: Get Version, Begin Download, Stream Start, the
// image's first data reports byte for byte and nothing after them, with every
// pause kept up to there. Returns the number of data reports, or nothing when
// the reports do not even begin that way.
std::optional<size_t> CheckStreamCutShort(const Transcript& t, const std::vector<Traced>& trace,
                                          std::span<const uint8_t> image)
{
    // Always plug 1: these scenarios have a single plug-in.
    const auto rs = OfPlug(t, 1);
    // Needs more than three reports, so at least one follows Stream Start.
    if (!Expect(rs.size() > 3 && rs[0].command == "Get Version" && rs[1].command == "Begin Download" &&
                    rs[2].command == "Stream Start",
                "the dongle did not receive Get Version, Begin Download and Stream Start first"))
        return std::nullopt;
    size_t data = 0;
    // Counts the Data reports that directly follow Stream Start.
    while (3 + data < rs.size() && rs[3 + data].command == "Data")
        ++data;
    // Anything after the data fails; the message names the first report after them, with the index
    // clamped to stay inside rs.
    Expect(3 + data == rs.size(), "the dongle received " + rs[std::min(3 + data, rs.size() - 1)].command +
                                      " after the data reports, although the stream was cut short");
    for (size_t k = 0; k < data; ++k) {
        const auto& b = rs[3 + k].bytes;
        // Byte offset into the image where report k's payload starts.
        const size_t at = k * CHUNK_LEN;
        // The image's bytes from `at`, and fill bytes past its end.
        const size_t n = std::min(CHUNK_LEN, image.size() - std::min(at, image.size()));
        // The report's payload must match the image for n bytes and be fill after that; the first
        // bad report stops the loop so one error does not repeat for every later report.
        if (!Expect(b.size() == 65 && b[0] == 0 && b[1] == 0xDA &&
                        std::equal(b.begin() + 2, b.begin() + 2 + n, image.begin() + at) &&
                        std::all_of(b.begin() + 2 + n, b.end(), [](uint8_t x) { return x == FILL_BYTE; }),
                    "data report " + std::to_string(k) + " is not the image's bytes from offset " + std::to_string(at)))
            break;
    }
    // The kernel's times when its writes are the reports received, in order; else the receive times.
    std::vector<Traced> writes;
    for (const auto& w : trace)
        if (!w.open)
            writes.push_back(w);
    // Writes are paired with reports by index from the start, so the trace must hold at least as
    // many writes and each pair must match by length, id and mark.
    bool traced = writes.size() >= rs.size();
    for (size_t i = 0; traced && i < rs.size(); ++i)
        traced =
            writes[i].len == rs[i].bytes.size() && writes[i].id == rs[i].bytes[0] && writes[i].mark == rs[i].bytes[1];
    double minGap = 1e9;
    for (size_t k = 0; k + 1 < data; ++k) {
        // Takes the kernel's times when every pair matched, else the dongle's receive times.
        const double gap = traced ? Ms(writes[3 + k].us, writes[4 + k].us) : Ms(rs[3 + k].us, rs[4 + k].us);
        minGap = std::min(minGap, gap);
        Expect(gap >= 3.0, "data report " + std::to_string(k + 1) + " came " + std::to_string(gap) +
                               " ms after report " + std::to_string(k) + ", under 3 ms");
    }
    std::cout << data << " data reports, all the image's bytes, nothing after them; shortest gap after a data report "
              << minGap << " ms (" << (traced ? "kernel write trace" : "dongle receive times") << ")\n";
    // The count lets each scenario judge where the stream stopped.
    return data;
}

// The times of the simulator's T lines with this word ("stall", "set-report-output").
std::vector<uint64_t> TranscriptEvents(const std::string& dir, const std::string& word)
{
    // Reads the scenario's main transcript again, keeping only T lines of exactly four words for
    // plug 1 whose last word is the one asked for.
    std::vector<uint64_t> at;
    for (const std::vector<std::string>& w : LinesOfWords(dir + "/transcript"))
        if (w.size() == 4 && w[0] == "T" && w[2] == "1" && w[3] == word)
            at.push_back(std::stoull(w[1]));
    return at;
}

// How a write to a dongle that stopped reading may end on Windows, in the
// system's words and code:
//  - pending in the HID class, it meets the program's deadline: "write timed
//    out" (ERROR_TIMEOUT), as on Windows, whose HID class pends the write
//    while the USB transfer waits;
//  - Wine's HID class writes inside WriteFile (its bus driver's write() to
//    hidraw, in the dispatch routine), so WriteFile itself waits until the
//    kernel gives the SET_REPORT up after 5 s, and fails with
//    ERROR_GEN_FAILURE: the deadline never starts. The run still ends, FAIL
//    at the step.
// Both are the run's end in Windows' words; errno's words or a bare number are not.
void CheckStalledWrite(const WinRun& run)
{
    if (!run.result.is_object())
        return;
    // A missing cause reads as "" and matches neither form.
    const std::string cause = run.result.value("cause", "");
    // The deadline form: starts "write timed out (" and has ", error 1460)" somewhere after it.
    const bool deadline = cause.rfind("write timed out (", 0) == 0 && cause.find(", error 1460)") != std::string::npos;
    // The Wine form must match this exact text.
    const bool heldInWriteFile = cause == "write: I/O error (General failure, error 31)";
    // Prints which of the two paths the write took, but only when one of them matched.
    if (Expect(deadline || heldInWriteFile, "the cause \"" + cause +
                                                "\" is neither the write's deadline (ERROR_TIMEOUT) nor the "
                                                "kernel's failed write (ERROR_GEN_FAILURE) in Windows' words"))
        std::cout << "the stalled write ended "
                  << (deadline ? "at the program's deadline (the HID class pended it)"
                               : "inside WriteFile with the kernel's 5 s timeout (Wine's HID class wrote "
                                 "synchronously, so the deadline never started)")
                  << "\n";
}

// A failure in Windows' words for its timeout: the kind, then FormatMessage's
// text of ERROR_TIMEOUT and its number; never errno's words or a number the
// system cannot name.
void CheckWindowsTimeout(const WinRun& run, const std::string& call)
{
    if (!run.result.is_object())
        return;
    const std::string cause = run.result.value("cause", "");
    // For call "read" the cause must begin "read timed out (".
    const std::string kind = call + " timed out (";
    // At least two characters must follow the kind, so a bare "read timed out (" with nothing else
    // fails.
    Expect(cause.rfind(kind, 0) == 0 && cause.size() > kind.size() + 1,
           "the cause \"" + cause + "\" does not begin \"" + kind + "\" with the system's words");
    // Matching "imeout" accepts the system's message whether its first word is written "Timeout"
    // or "timeout".
    Expect(cause.find("imeout") != std::string::npos && cause.find(", error 1460)") != std::string::npos,
           "the cause \"" + cause + "\" is not Windows' ERROR_TIMEOUT (1460) in its own words");
    // Linux's wording, Linux's number 110, or "Unknown error" would show the cause was formed
    // outside Windows' own terms.
    for (const char* foreign : {"Connection timed out", "error 110)", "Unknown error"})
        Expect(cause.find(foreign) == std::string::npos,
               "the cause \"" + cause + "\" has \"" + foreign + "\": words or a code of the wrong system");
}

// The kernel trace's events of the one device whose writes are the reports
// this dongle received, in order, each entering the kernel before its receipt;
// of several such devices the one written closest before the receipts. Empty
// when none is: the pauses are then judged on receive times.
std::vector<Traced> TraceOfDongle(const std::vector<Traced>& trace, const std::vector<Received>& rs)
{
    // Groups the trace by kernel device; under Wine one task writes for every dongle, so the
    // device is the only way to tell them apart.
    std::map<uint64_t, std::vector<Traced>> byDev;
    for (const Traced& t : trace)
        byDev[t.dev].push_back(t);
    std::vector<Traced> best;
    double bestLag = 1e300;
    for (const auto& [dev, events] : byDev) {
        std::vector<Traced> writes;
        for (const Traced& t : events)
            if (!t.open)
                writes.push_back(t);
        // Events with no dev= field are grouped under 0 and never chosen; a device fits only with
        // exactly as many writes as reports received.
        bool fits = dev != 0 && writes.size() == rs.size();
        double lag = 0;
        for (size_t i = 0; fits && i < rs.size(); ++i) {
            // Each write must match its report and enter the kernel no later than the dongle's
            // receipt of it.
            fits = writes[i].len == rs[i].bytes.size() && writes[i].id == rs[i].bytes[0] &&
                   writes[i].mark == rs[i].bytes[1] && writes[i].us <= rs[i].us;
            // Total delay from write to receipt; once a pair fails, the loop ends and this lag is
            // never used.
            lag += double(rs[i].us - writes[i].us);
        }
        // The smallest total lag wins; on a tie the device with the lower id, met first in the
        // map, is kept.
        if (fits && lag < bestLag) {
            bestLag = lag;
            // Returns all of the device's events, opens included, so CheckFullUpgrade still finds
            // the open before Get Version.
            best = events;
        }
    }
    return best;
}

// The station under Wine: two dongles at once, each upgraded in full from the
// file, then Ctrl-C. Both dongles' writes come from Wine's bus driver, one
// task: the trace's device tells them apart.
void CheckWineStation(const std::string& dir, const std::vector<Traced>& trace, std::span<const uint8_t> image)
{
    std::vector<nlohmann::json> events;
    std::ifstream in(dir + "/station.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        // Each line that is not JSON counts as a failure of its own, and the rest of the lines are
        // still read.
        if (Expect(j.is_object(), "a line of the station's output is not JSON: " + line))
            events.push_back(std::move(j));
    }
    size_t results = 0;
    for (const auto& e : events)
        results += e.value("event", "") == "result";
    // Exactly two results are expected, one for each dongle.
    Expect(results == 2, std::to_string(results) + " results for 2 plug-ins");
    for (int k = 1; k <= 2; ++k) {
        const std::string serial = "station" + std::to_string(k) + "-1";
        const auto r = std::find_if(events.begin(), events.end(), [&](const nlohmann::json& e) {
            return e.value("event", "") == "result" && e.value("serial", "") == serial;
        });
        if (Expect(r != events.end(), serial + ": no result from the station")) {
            std::cout << serial << ": " << r->dump() << "\n";
            Expect(r->value("result", "") == "PASS", serial + ": the result is not PASS");
        }
        const Transcript t = Parse(dir + "/sim" + std::to_string(k) + "/transcript");
        // Each dongle's upgrade is judged on the kernel events of its own device; an empty list
        // makes CheckFullUpgrade use receive times.
        CheckFullUpgrade(t, 1, TraceOfDongle(trace, OfPlug(t, 1)), image);
    }
    const auto summary = std::find_if(events.begin(), events.end(),
                                      [](const nlohmann::json& e) { return e.value("event", "") == "summary"; });
    if (Expect(summary != events.end(), "the station gave no summary")) {
        std::cout << "summary: " << summary->dump() << "\n";
        Expect(summary->value("passed", -1) == 2 && summary->value("failed", -1) == 0,
               "the summary says " + summary->dump() + ", not 2 passed and 0 failed");
    }
    // Ending with Ctrl-C after two passes must still exit 0.
    const std::string rc = Trimmed(ReadFile(dir + "/station.rc"));
    Expect(rc == "0", "the station exited with " + rc + " after Ctrl-C, not 0");
}

void CheckWineScenario(const std::string& scenario, const std::string& dir, const Transcript& t,
                       const std::vector<Traced>& trace)
{
    // Without the expected image nothing here can be judged, so the scenario returns early,
    // skipping even the hang check.
    const auto image = SuppliedImage(dir);
    if (!image)
        return;
    if (scenario == "wine_upgrade") {
        CheckFullUpgrade(t, 1, trace, *image);
        SayWhoOpened();
        const WinRun run = ReadWinRun(dir);
        CheckWinResult(run, "PASS", 0);
        if (run.result.is_object())
            Expect(run.result.value("image_sha256", "") == Sha256Hex(*image),
                   "the result names another image than the file given");
    } else if (scenario == "wine_unplug") {
        // The dongle must have been pulled, and its first unplug must be plug 1.
        Expect(!t.unplugs.empty() && t.unplugs.front().first == 1, "the dongle never left the bus");
        const auto data = CheckStreamCutShort(t, trace, *image);
        // The stream must have started and stopped before the last data report.
        Expect(data && *data > 0 && *data < DATA_REPORTS, "the dongle did not leave mid-stream");
        // A pull during the data stream is expected to end with LEFT and exit code 5.
        CheckWinResult(ReadWinRun(dir), "LEFT", 5, "data stream");
    } else if (scenario == "wine_timeout") {
        // Get Version and Begin Download, whose reply never comes: nothing after it.
        const auto rs = OfPlug(t, 1);
        // The first two reports are checked byte by byte only when exactly these two arrived.
        if (Expect(rs.size() == 2 && rs[0].command == "Get Version" && rs[1].command == "Begin Download",
                   "the dongle received " + std::to_string(rs.size()) +
                       " reports, not Get Version then Begin Download and nothing after it")) {
            CheckCommandBytes(rs[0], "Get Version", 65, 0);
            CheckCommandBytes(rs[1], "Begin Download", 65, 0);
        }
        const WinRun run = ReadWinRun(dir);
        // The step that failed is the wait for Begin Download's OK reply.
        CheckWinResult(run, "FAIL", 1, "Begin Download reply (OK)");
        CheckWindowsTimeout(run, "read");
        if (run.result.is_object())
            Expect(run.result.value("message", "") == "no reply within 2 s (--reply-timeout)",
                   "the message is \"" + run.result.value("message", "") + "\", not the reply timeout's");
    } else if (scenario == "wine_stall") {
        // The dongle took data report STALL_AFTER_DATA and then stopped reading:
        // the write of the next one waited, and nothing came after it.
        Expect(!TranscriptEvents(dir, "set-report-output").empty(),
               "the output reports did not go over the control pipe, where a write waits for the dongle");
        // Exactly one stall event: the dongle stopped reading once.
        Expect(TranscriptEvents(dir, "stall").size() == 1, "the dongle never stopped reading");
        const auto data = CheckStreamCutShort(t, trace, *image);
        // An empty optional compares unequal, so a stream that never began fails too; otherwise
        // STALL_AFTER_DATA + 1 data reports must have arrived, 71.
        Expect(data == STALL_AFTER_DATA + 1, "the dongle took " + (data ? std::to_string(*data) : "no") +
                                                 " data reports, not the " + std::to_string(STALL_AFTER_DATA + 1) +
                                                 " up to its stall");
        const WinRun run = ReadWinRun(dir);
        CheckWinResult(run, "FAIL", 1, "data stream");
        // The cause must be one of the two ways a stalled write can end on Windows.
        CheckStalledWrite(run);
    } else if (scenario == "wine_gamepad") {
        // The gamepad numbers its output report 3: the HID class refuses Get
        // Version's 0 before the wire, and Begin Download reaches it with its 3.
        const auto rs = OfPlug(t, 1);
        // Only Begin Download should have reached the gamepad.
        if (Expect(rs.size() == 1 && rs[0].command == "Begin Download",
                   "the gamepad received " + std::to_string(rs.size()) + " reports, not Begin Download alone")) {
            // A 32-byte report that keeps its id 0x03 in byte 0.
            CheckCommandBytes(rs[0], "Begin Download", 32, 0x03);
            Expect(rs[0].wireLen == 32, "Begin Download did not reach the wire with its 0x03 in front");
            Expect(rs[0].accepted, "the gamepad refused Begin Download");
        } else {
            // Otherwise lists what did arrive and what the kernel was sent, to show where the id
            // byte went.
            for (const auto& r : rs)
                std::cout << "  received: " << r.command << " (" << r.bytes.size() << " bytes, " << r.wireLen
                          << " on the wire, first bytes " << HexHead(r.bytes) << ")\n";
            // Where a lost id byte went: what Wine's bus driver wrote to hidraw.
            for (const auto& w : trace)
                if (!w.open)
                    std::cout << "  kernel write: " << w.len << " bytes, byte 0 = " << unsigned(w.id)
                              << ", byte 1 = " << unsigned(w.mark) << "\n";
        }
        // Then it came back as the dongle, which --wait followed and upgraded in full.
        CheckFullUpgrade(t, 2, trace, *image);
        const WinRun run = ReadWinRun(dir);
        CheckWinResult(run, "PASS", 0);
        // Two results in order: the gamepad's SWITCHED run, then the dongle's PASS run.
        if (Expect(run.results.size() == 2,
                   std::to_string(run.results.size()) + " result events, not the gamepad's and then the dongle's")) {
            const nlohmann::json& gamepad = run.results.front();
            std::cout << "first result: " << gamepad.dump() << "\n";
            Expect(gamepad.value("result", "") == "SWITCHED",
                   "the gamepad's run ended " + gamepad.value("result", "") + ", not SWITCHED");
            Expect(gamepad.value("variant", "") == "0738:2217",
                   "the gamepad's result names the variant " + gamepad.value("variant", "") + ", not 0738:2217");
            const std::string cause = gamepad.value("cause", "");
            // The cause must say the report id was refused and carry the Windows error 87.
            Expect(cause.rfind("Get Version write: report id refused (", 0) == 0 &&
                       cause.find("error 87)") != std::string::npos,
                   "the cause is \"" + cause + "\", not Get Version's refused report id in Windows' words");
            Expect(run.result.value("variant", "") == "1D79:05C1",
                   "the second run names the variant " + run.result.value("variant", "") + ", not 1D79:05C1");
        }
    } else if (scenario == "wine_station") {
        CheckWineStation(dir, trace, *image);
    } else {
        // Any other wine_ name is a failure; the hang check below still runs.
        Fail("unknown scenario " + scenario);
    }
    CheckNoHang(dir);
}

}  // namespace

int main(int argc, char** argv)
{
    // Exit 2 for bad usage, kept apart from 1 (fail) and 77 (skip).
    if (argc != 3) {
        std::cerr << "usage: e2e-check SCENARIO DIR\n";
        return 2;
    }
    const std::string scenario = argv[1];
    const std::string dir = argv[2];
    // The run's root is the parent of DIR; with no slash in DIR, find_last_of gives npos and the
    // root is DIR itself.
    const std::string root = dir.substr(0, dir.find_last_of('/'));
    // A SKIPPED file at the root skips every scenario, and a skip file in DIR skips only this one;
    // each prints its reason and exits 77.
    if (Exists(root + "/SKIPPED")) {
        std::cout << "SKIP: " << ReadFile(root + "/SKIPPED");
        return 77;
    }
    if (Exists(dir + "/skip")) {
        std::cout << "SKIP: " << ReadFile(dir + "/skip");
        return 77;
    }
    // Without the guest's done marker the scenario never finished, and nothing else is judged.
    if (!Expect(Exists(dir + "/done"), "the guest did not finish this scenario (no " + dir + "/done)"))
        return 1;
    std::cout << "scenario " << scenario << ": wall time " << ReadFile(dir + "/wall_ms");
    const std::string notes = ReadFile(dir + "/notes");
    if (!notes.empty())
        std::cout << "guest notes:\n" << notes;

    // These inputs are read for every scenario; missing files just give empty results.
    const Transcript t = Parse(dir + "/transcript");
    const std::vector<Traced> trace = ParseTrace(dir + "/writes");
    const std::string log = ReadFile(dir + "/tool.log");
    const auto statuses = StatusLines(log);

    // Every scenario whose name begins with "wine_" is judged by CheckWineScenario.
    if (scenario.rfind("wine_", 0) == 0) {
        CheckWineScenario(scenario, dir, t, trace);
    } else if (scenario == "full") {
        // Without a supplied file the tool streams its built-in image.
        CheckFullUpgrade(t, 1, trace, BuiltInImage());
        Expect(std::find(statuses.begin(), statuses.end(), "PASS") != statuses.end(), "the window never showed PASS");
        Expect(std::find(statuses.begin(), statuses.end(), "FAIL") == statuses.end(), "the window showed FAIL");
        Expect(log.find("version: ") != std::string::npos, "the window never showed the device version");
        CheckNoHang(dir);
    } else if (scenario == "replug") {
        // Plug 1 is pulled mid-stream, and plug 2 must then upgrade in full.
        const auto first = OfPlug(t, 1);
        size_t data = 0;
        for (const auto& r : first)
            data += r.command == "Data";
        Expect(!t.unplugs.empty() && t.unplugs.front().first == 1, "plug 1 never left the bus");
        Expect(data > 0 && data < 803, "plug 1 left after " + std::to_string(data) + " data reports, not mid-stream");
        Expect(std::count_if(first.begin(), first.end(), [](const Received& r) { return r.command == "FileIsOK"; }) ==
                   0,
               "plug 1 got FileIsOK although it left mid-stream");
        CheckFullUpgrade(t, 2, trace, BuiltInImage());
        // After the second arrival the window must end on PASS.
        const auto connected = std::find(statuses.rbegin(), statuses.rend(), "Connected");
        Expect(connected != statuses.rend(), "the window never showed Connected");
        bool passAfter = false;
        for (auto it = statuses.rbegin(); it != connected; ++it)
            passAfter |= *it == "PASS";
        Expect(passAfter, "no PASS after the second arrival");
        CheckNoHang(dir);
    } else if (scenario == "wrongdat") {
        // After a wrong read-back the run must end on WrongDat, sent once, directly after the only
        // ReadBack.
        const auto rs = OfPlug(t, 1);
        Expect(!rs.empty() && rs.back().command == "WrongDat",
               "the last report the dongle received is " + (rs.empty() ? std::string("none") : rs.back().command) +
                   ", not WrongDat");
        size_t readBacks = 0, wrongDats = 0, fileIsOk = 0;
        for (const auto& r : rs) {
            readBacks += r.command == "ReadBack";
            wrongDats += r.command == "WrongDat";
            fileIsOk += r.command == "FileIsOK";
        }
        Expect(readBacks == 1, "ReadBack sent " + std::to_string(readBacks) + " times, not once");
        Expect(wrongDats == 1, "WrongDat sent " + std::to_string(wrongDats) + " times, not once");
        Expect(fileIsOk == 0, "FileIsOK sent after five wrong read-backs");
        // Needs two reports so that the one before the last exists.
        if (rs.size() >= 2) {
            CheckCommandBytes(rs.back(), "WrongDat", 65, 0);
            Expect(rs[rs.size() - 2].command == "ReadBack", "WrongDat does not directly follow ReadBack");
        }
        Expect(std::find(statuses.begin(), statuses.end(), "FAIL") != statuses.end(), "the window never showed FAIL");
        Expect(std::find(statuses.begin(), statuses.end(), "PASS") == statuses.end(), "the window showed PASS");
        CheckNoHang(dir);
    } else if (scenario == "gamepad") {
        // The gamepad's Get Version goes with id 0 over 32 bytes and loses that id on the wire (31
        // bytes); Begin Download keeps its 0x03 (32 bytes).
        const auto rs = OfPlug(t, 1);
        if (Expect(rs.size() == 2 && rs[0].command == "Get Version" && rs[1].command == "Begin Download",
                   "the gamepad received " + std::to_string(rs.size()) +
                       " reports, not Get Version then Begin Download")) {
            CheckCommandBytes(rs[0], "Get Version", 32, 0x00);
            CheckCommandBytes(rs[1], "Begin Download", 32, 0x03);
            Expect(rs[0].wireLen == 31, "Get Version was not a 31-byte unnumbered report on the wire");
            Expect(rs[1].wireLen == 32, "Begin Download did not reach the wire with its 0x03 in front");
            Expect(rs[0].accepted && rs[1].accepted, "the gamepad refused a report");
        } else {
            for (const auto& r : rs)
                std::cout << "  received: " << r.command << " (" << r.bytes.size() << " bytes)\n";
        }
        Expect(log.find("version: ") != std::string::npos, "the window never showed the device version");
        // The second device has the dongle's ids but not its descriptor; it must arrive, yet
        // receive nothing.
        const Transcript trigger = Parse(dir + "/trigger.transcript");
        Expect(!trigger.plugs.empty(), "the device that announces the dongle's arrival never plugged in");
        Expect(trigger.received.empty(), "the device with the dongle's ids but not its descriptor was sent " +
                                             std::to_string(trigger.received.size()) + " reports");
        CheckNoHang(dir);
    } else if (scenario == "readversion") {
        const auto rs = OfPlug(t, 1);
        // In read-version mode only one Get Version may be sent.
        Expect(rs.size() == 1 && rs[0].command == "Get Version", "in read-version mode the dongle received " +
                                                                     std::to_string(rs.size()) +
                                                                     " reports, not one Get Version");
        Expect(log.find("version: ") != std::string::npos, "the window never showed the device version");
        CheckNoHang(dir);
    } else if (scenario == "realdongle") {
        // The guard is the placeholder's: a build carrying a supplied image streams it to real dongles.
        const auto placeholder = ReadBytes(Q7_E2E_PLACEHOLDER_IMAGE);
        const auto builtIn = BuiltInImage();
        if (!std::equal(builtIn.begin(), builtIn.end(), placeholder.begin(), placeholder.end())) {
            std::cout << "SKIP: this build carries a supplied firmware image, not the placeholder\n";
            return 77;
        }
        // The node must have been found by the dongle's physical path before anything else is
        // judged.
        NodeOf(dir);
        const auto rs = OfPlug(t, 1);
        // With the placeholder image the tool must stop after Get Version and send no data.
        if (Expect(rs.size() == 1 && rs[0].command == "Get Version",
                   "with the placeholder image a real dongle received " + std::to_string(rs.size()) +
                       " reports, not Get Version alone")) {
            CheckCommandBytes(rs[0], "Get Version", 65, 0);
            Expect(rs[0].accepted && rs[0].wireLen == 64, "Get Version is not a 64-byte unnumbered report on the wire");
            if (!t.unplugs.empty())
                std::cout << "nothing more for " << Ms(rs[0].us, t.unplugs.front().second)
                          << " ms after Get Version, until the unplug\n";
        } else {
            for (size_t i = 0; i < rs.size() && i < 12; ++i)
                std::cout << "  received " << i << ": " << rs[i].command << "\n";
        }
        // The dongle must not have received any get or set report requests either.
        Expect(t.requests.empty(), "the dongle got " + std::to_string(t.requests.size()) +
                                       " get/set report requests, the first " +
                                       (t.requests.empty() ? "" : t.requests[0].second));
        Expect(std::find(statuses.begin(), statuses.end(), "FAIL") != statuses.end(), "the window never showed FAIL");
        Expect(std::find(statuses.begin(), statuses.end(), "PASS") == statuses.end(), "the window showed PASS");
        // At least one message box must have explained the failure, and all boxes are printed.
        const auto boxes = Boxes(log);
        Expect(!boxes.empty(), "the window showed no message box");
        PrintBoxes(boxes);
        CheckNoHang(dir);
    } else if (scenario == "vendorimage") {
        // The file the tool was given, as the guest wrote it.
        const auto image = ReadBytes(dir + "/image.bin");
        const auto builtIn = BuiltInImage();
        NodeOf(dir);
        // The short-circuit makes the equality test run only once the size is right, and the
        // upgrade is judged only when both tests hold.
        if (Expect(image.size() == FIRMWARE_SIZE, "the supplied image is " + std::to_string(image.size()) +
                                                      " bytes, not " + std::to_string(FIRMWARE_SIZE)) &&
            Expect(!std::equal(image.begin(), image.end(), builtIn.begin(), builtIn.end()),
                   "the supplied image equals the built-in one, so it cannot tell which one was streamed"))
            CheckFullUpgrade(t, 1, trace, image);
        Expect(std::find(statuses.begin(), statuses.end(), "PASS") != statuses.end(), "the window never showed PASS");
        Expect(std::find(statuses.begin(), statuses.end(), "FAIL") == statuses.end(), "the window showed FAIL");
        CheckNoHang(dir);
    } else if (scenario == "signedcab") {
        // The tampered package came first, to the dongle already there: had it written a report, the
        // dongle's reports would not be one whole upgrade.
        const std::string tampered = Trimmed(ReadFile(dir + "/tampered.rc"));
        Expect(tampered == "2", "the package with a changed signature ended with exit code " + tampered + ", not 2");
        // The image as gcab took it out of the package.
        const auto image = ReadBytes(dir + "/image.bin");
        if (Expect(image.size() == FIRMWARE_SIZE, "the package's image is " + std::to_string(image.size()) +
                                                      " bytes, not " + std::to_string(FIRMWARE_SIZE)))
            CheckFullUpgrade(t, 1, trace, image);
        const WinRun run = ReadWinRun(dir);
        CheckWinResult(run, "PASS", 0);
        if (run.result.is_object())
            Expect(run.result.value("image_sha256", "") == Sha256Hex(image),
                   "the result names another image than the package's");
    } else if (scenario == "noperm") {
        const std::string node = NodeOf(dir);
        // Without a refused open there is nothing to judge: the node must be closed to the tool's user.
        const std::string mode = ReadFile(dir + "/node-mode");
        unsigned perm = 0, uid = 0, gid = 0;
        Expect(std::sscanf(mode.c_str(), "%o %u %u", &perm, &uid, &gid) == 3 && (perm & 06) == 0 && uid != 65534 &&
                   (gid != 65534 || (perm & 060) == 0),
               "the node was not closed to the tool's user: mode and owner " + mode);
        const auto boxes = Boxes(log);
        PrintBoxes(boxes);
        // The node's own path, not one that merely begins like it (hidraw1 in hidraw10).
        auto namesNode = [&](const std::string& s) {
            for (auto at = s.find(node); at != std::string::npos; at = s.find(node, at + 1))
                if (at + node.size() == s.size() || !std::isdigit(static_cast<unsigned char>(s[at + node.size()])))
                    return true;
            return false;
        };
        // The box the tool shows when it cannot open the device.
        const auto box = std::find_if(boxes.begin(), boxes.end(), [](const Box& b) {
            return b.caption == "Please check device" && b.text == "Can't open device";
        });
        if (Expect(box != boxes.end(), "no \"Please check device\" / \"Can't open device\" box")) {
            Expect(box->informative.find("No permission") != std::string::npos,
                   "the box does not say \"No permission\"");
            Expect(namesNode(box->informative), "the box does not name " + node);
            Expect(box->informative.find("udevadm control --reload-rules") != std::string::npos &&
                       box->informative.find("udevadm trigger") != std::string::npos,
                   "the box does not give the udevadm commands to reload the rules");
        }
        // A dongle the tool could not open must have received neither reports nor get/set
        // requests.
        Expect(t.received.empty() && t.requests.empty(), "the dongle the tool could not open received " +
                                                             std::to_string(t.received.size()) + " reports and " +
                                                             std::to_string(t.requests.size()) + " requests");
        Expect(std::find(statuses.begin(), statuses.end(), "PASS") == statuses.end(), "the window showed PASS");
        CheckNoHang(dir);
    } else if (scenario == "station") {
        // The station's checks read their own files; the hang check still applies.
        CheckStation(dir, trace);
        CheckNoHang(dir);
    } else if (scenario == "udevrule") {
        // One line per device from the tags file; the first two must carry the uaccess tag and the
        // last two must not.
        std::istringstream s(ReadFile(dir + "/tags"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(s, line);)
            lines.push_back(line);
        if (Expect(lines.size() == 4, "expected the tags of 4 devices, got " + std::to_string(lines.size()))) {
            for (size_t i = 0; i < 4; ++i) {
                const bool tagged = lines[i].find(":uaccess:") != std::string::npos;
                Expect(tagged == (i < 2),
                       (i < 2 ? "not tagged uaccess: " : "tagged uaccess but must not be: ") + lines[i]);
                std::cout << lines[i] << "\n";
            }
        }
        const std::string test = ReadFile(dir + "/udevadm-test.log");
        // udevadm test must have read the rule file at all.
        Expect(test.find("70-q7-dongle.rules") != std::string::npos, "udevadm test did not read 70-q7-dongle.rules");
        std::istringstream ts(test);
        // Any line about the rule that contains "nvalid", "rror" or "nknown" counts as a
        // complaint; the missing first letter matches both cases.
        for (std::string line; std::getline(ts, line);)
            if (line.find("70-q7-dongle.rules") != std::string::npos &&
                (line.find("nvalid") != std::string::npos || line.find("rror") != std::string::npos ||
                 line.find("nknown") != std::string::npos))
                Fail("udevd complains about the rule: " + line);
    } else {
        Fail("unknown scenario " + scenario);
    }
    // Every expectation feeds the one verdict: exit 1 if any failed, else 0.
    std::cout << (g_failures ? "scenario FAILED" : "scenario passed") << "\n";
    return g_failures ? 1 : 0;
}
