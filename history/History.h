// SPDX-License-Identifier: MIT
// The run history: one row per run, shared by the window and the command
// line, in a SQLite database that several processes may write at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

// What a run was asked to do. The gamepad variant (0738:2217) is only asked
// to begin a download, so its runs are not counted as upgrades.
enum class RunKind { Upgrade, ReadVersion, BeginDownload };

// "upgrade", "read-version", "begin-download": the form stored and shown.
const char* RunKindText(RunKind kind);
// The kind a text names; none for any other text.
std::optional<RunKind> ParseRunKind(std::string_view text);

struct RunRecord {
    std::string startUtc;  // WallClockIso form: 2026-12-16T03:14:15.123Z
    std::string endUtc;
    std::string node;           // /dev/hidraw3
    std::string serial;         // device serial or uniq; may be empty
    std::string variant;        // "1D79:05C1"
    std::string versionBefore;  // "0001.0209"; may be empty
    std::string versionAfter;
    std::string imageSha256;  // hex
    std::string result;       // "PASS", "FAIL", ...; a version read is in versionBefore
    std::string failedStep;   // may be empty
    int64_t durationMs = 0;
    std::string frontEnd;  // "window" or "cli"
    RunKind kind = RunKind::Upgrade;
    std::string cause;            // "write: No such device (errno 19)"; empty when nothing failed
    std::optional<int> exitCode;  // the command line's exit code; none when not known
    std::string port;             // the physical USB port: "usb-0000:00:14.0-1.3"; may be empty
    std::string toolVersion;      // the tool's own version, "1.12.0"
    std::string host;             // the computer's name
    std::string operatorName;     // who ran it (--operator, Q7_OPERATOR); may be empty
    bool stopped = false;         // a person (or a signal) stopped the run

    bool operator==(const RunRecord&) const = default;
};

// UTC with milliseconds (truncated, never rounded up into the next second).
std::string WallClockIso(std::chrono::system_clock::time_point t);

// $XDG_STATE_HOME/q7-upgrade/history.sqlite3, else under $HOME/.local/state
// (a relative XDG_STATE_HOME is ignored, as the XDG rules say). Empty when
// there is no home directory at all. On Windows:
// %LOCALAPPDATA%\q7-upgrade\history.sqlite3, else in the account's local
// application data folder. One file per platform (HistoryPlace_*.cpp).
std::string DefaultHistoryPath();

// The store. Opens on first use (creating missing directories, private to the user)
// and keeps the connection. Errors come back as text, never as exceptions
// from SQLite; safe to share between threads.
class CHistory {
public:
    explicit CHistory(std::string path);
    ~CHistory();
    CHistory(const CHistory&) = delete;
    CHistory& operator=(const CHistory&) = delete;

    const std::string& Path() const { return m_path; }

    // Stores one run. The times must be in WallClockIso form, since the
    // queries order and filter on the text.
    bool Append(const RunRecord& run, std::string& error);

    // Runs ordered by start time. `since` is a date "YYYY-MM-DD" (from its
    // midnight UTC) or a time "YYYY-MM-DDTHH:MM:SS[.fff][Z|+HH:MM|-HH:MM]"
    // (UTC without a zone); anything else is an error, not an empty result.
    std::optional<std::vector<RunRecord>> Query(const std::optional<std::string>& since, std::string& error);

private:
    bool OpenLocked(std::string& error);

    const std::string m_path;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};

// For the front ends: a history that cannot be opened or written never stops
// an upgrade. The first failure is reported as one line on `warnings` naming
// the path and the error; later ones are silent.
class CHistoryRecorder {
public:
    explicit CHistoryRecorder(std::string path = DefaultHistoryPath());
    CHistoryRecorder(std::string path, std::ostream& warnings);

    // True when the run was stored. Never throws.
    bool Record(const RunRecord& run) noexcept;

private:
    CHistory m_history;
    std::ostream& m_warnings;
    std::mutex m_mutex;
    bool m_warned = false;
};

// Output of the `history [--csv] [--since DATE]` command.
// CSV after RFC 4180: a header row, CRLF line ends, and fields holding a
// comma, a quote or a line break quoted, with quotes doubled.
void WriteCsv(std::ostream& out, const std::vector<RunRecord>& runs);
// A table for people: a header row and columns padded to their widest cell;
// the image hash is cut to its first 12 digits (the CSV has it whole), and
// line breaks and other control characters in a cell are shown as '?', so a
// run always stays on one line.
void WriteTable(std::ostream& out, const std::vector<RunRecord>& runs);
