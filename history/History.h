// SPDX-License-Identifier: MIT
// The run history: one row per run, shared by the window and the command
// line, in a SQLite database that several processes may write at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
    // What the image was, as its package said (all empty for a plain image, or runs of older releases).
    std::string imageFile;       // the file it was read from, without its folder; empty: built in
    std::string releaseVersion;  // the package's release, in the dongle's form ("0001.0210")
    std::string signature;       // "verified", "unsigned", "unchecked"
    std::string keyFingerprint;  // SHA-256 of the trusted key that verified it
    std::string componentId;     // the package's AppStream id
    // Where on the line it ran; each may be empty (runs of older releases).
    std::string station;  // --station, else the computer's name
    std::string lot;      // the work order or batch (--lot)
    std::string slot;     // the hub socket's name on the line
    // A dongle's run that followed a gamepad's switch to download mode on the same port: that run's id.
    // Empty for every other run, and where nobody knew (the window, runs of older releases).
    std::string followsRunId;
    // The one key of a run, here and on the factory's server: a record stored
    // again under the same id (a worker's and then its station's, or a spooled
    // line merged twice) is stored once. Empty: the store makes a new one.
    // Queries fill it in.
    std::string runId;

    bool operator==(const RunRecord&) const = default;
};

// The result of a run's record written before the run: what the history keeps
// when nobody lives to write how the run ended (its worker and its station
// both killed, a power cut). The run's own record, under the same run id,
// takes its place; it never takes the place of a run's own record.
inline constexpr const char UNFINISHED_RESULT[] = "UNFINISHED";
bool IsUnfinished(const RunRecord& run);

// A new run id: 32 hex digits from the system's random source.
std::string NewRunId();

// UTC with milliseconds (truncated, never rounded up into the next second).
std::string WallClockIso(std::chrono::system_clock::time_point t);

// $XDG_STATE_HOME/q7-upgrade/history.sqlite3, else under $HOME/.local/state
// (a relative XDG_STATE_HOME is ignored, as the XDG rules say). Empty when
// there is no home directory at all. On Windows:
// %LOCALAPPDATA%\q7-upgrade\history.sqlite3, else in the account's local
// application data folder. One file per platform (HistoryPlace_*.cpp).
std::string DefaultHistoryPath();

// Who runs the tool when no option says: $Q7_OPERATOR, or empty.
std::string DefaultOperator();

// Which runs a query returns; each filter that is set must match.
struct HistoryFilter {
    std::optional<std::string> since;   // ParseUserTime forms: runs that started then or later
    std::optional<std::string> until;   // runs that started before it; a date alone: before its end
    std::optional<std::string> result;  // "PASS", "FAIL", ... (any case)
    std::optional<std::string> serial;
    std::optional<std::string> port;
    // People type these, so case does not count (A-Z as a-z); otherwise the whole text must match.
    std::optional<std::string> operatorName;
    std::optional<std::string> lot;
    // The image: its file name (a folder before it is ignored), its release in the dongle's form
    // ("0001.0210"), or its SHA-256: the whole, or its first 8 or more hex digits, any case.
    std::optional<std::string> image;
    // Only the N newest of the runs the other filters leave, still oldest first. N >= 1.
    std::optional<int64_t> last;
};

// What --image is compared with: the file name (without a folder) and, when the text is 8 to 64 hex
// digits, the hash's prefix in lower case.
struct ImageMatch {
    std::string release;  // the text as given
    std::string file;
    std::optional<std::string> hashPrefix;
};
ImageMatch ImageMatchOf(std::string_view text);
bool MatchesImage(const RunRecord& run, const ImageMatch& image);

// The filter's --since and --until as UTC in WallClockIso form (a date alone in --until: the end of
// that day); none, with `error`, for a time that cannot be read.
std::optional<std::array<std::optional<std::string>, 2>> FilterTimesUtc(const HistoryFilter& filter,
                                                                        std::string& error);

// The store. Opens on first use (creating missing directories, private to the user)
// and keeps the connection. Errors come back as text, never as exceptions
// from SQLite; safe to share between threads. Runs that could not be stored
// wait in a spool file beside the database (SpoolPath()), and each write, or
// query, that can take the lock merges them in.
class CHistory {
public:
    // Each call waits at most `waitLimit` for other processes' locks, in all.
    explicit CHistory(std::string path, std::chrono::milliseconds waitLimit = std::chrono::seconds(30));
    ~CHistory();
    CHistory(const CHistory&) = delete;
    CHistory& operator=(const CHistory&) = delete;

    const std::string& Path() const { return m_path; }
    // PATH-spool.jsonl: one JSON object per line.
    std::string SpoolPath() const;
    // PATH-spool-quarantine.jsonl: the spool's lines that could not be read, kept for a person.
    std::string QuarantinePath() const;
    // What the last call did that a person should hear of (lines put in quarantine); empty when nothing.
    std::string TakeNotice();

    // Stores one run, with the spooled ones. The times must be in WallClockIso
    // form, since the queries order and filter on the text.
    bool Append(const RunRecord& run, std::string& error);
    // Keeps one run in the spool file, for a later Append to merge.
    bool Spool(const RunRecord& run, std::string& error);
    // Opens (or creates) the database now, with its spool and the room kept for
    // it, waiting at most `limit`: a session that starts on a disk about to
    // fill up has that room before it is needed. False when it cannot yet.
    bool Prepare(std::chrono::milliseconds limit, std::string& error);
    // The call in progress, and each one after, fails at once. Only sets flags.
    void Cancel() noexcept;
    // How many times a call has found the database locked and waited: a
    // caller (or a test) can tell a write that waits from one not yet begun.
    uint64_t LockWaits() const noexcept { return m_lockWaits.load(); }

    // Runs ordered by start time; a filter's time that cannot be read is an
    // error, not an empty result.
    std::optional<std::vector<RunRecord>> Query(const HistoryFilter& filter, std::string& error);
    // What can be read when not all can: the database's runs, or when the
    // database cannot be read (corrupt, locked, unreadable) the spool's alone,
    // with `unreadable` saying what could not be read and why (empty when all
    // was). None only for a filter that cannot be read, as Query.
    std::optional<std::vector<RunRecord>> QueryReadable(const HistoryFilter& filter, std::string& unreadable,
                                                        std::string& error);
    // Runs from `since` on, in ParseUserTime's forms.
    std::optional<std::vector<RunRecord>> Query(const std::optional<std::string>& since, std::string& error);

    // The factory's server takes runs from here: the local database is its outbox.
    // At most `limit` runs the server has not taken yet, oldest first, spooled ones merged first.
    std::optional<std::vector<RunRecord>> Waiting(size_t limit, std::string& error);
    // How many runs wait to be sent.
    std::optional<int64_t> CountWaiting(std::string& error);
    // The server has committed these runs. A run whose record changed since it was
    // read (its own record in the place of the one written before it ended) still waits.
    bool MarkSent(const std::vector<RunRecord>& runs, std::string& error);

private:
    bool OpenLocked(std::string& error);
    std::string WithSystemReason(sqlite3* db, const std::string& error) const;
    std::string JournalAdvice() const;
    bool StoreLocked(const RunRecord* run, std::string& error);
    // PATH-spool.reserve: room on the disk kept for the spool.
    std::string ReservePath() const;
    void KeepSpoolReserve() const;
    bool ReleaseSpoolReserve() const;

    const std::string m_path;
    const std::chrono::milliseconds m_waitLimit;
    std::mutex m_mutex;
    std::atomic<sqlite3*> m_db = nullptr;
    std::atomic<bool> m_cancelled = false;
    mutable std::atomic<uint64_t> m_lockWaits = 0;
    std::chrono::steady_clock::time_point m_until;  // of the call in progress
    std::mutex m_noticeMutex;
    std::string m_notice;

    // SQLite's busy and progress callbacks: waits end at m_until or at Cancel().
    static int OnBusy(void* self, int count);
    static int OnProgress(void* self);
    bool GiveUp() const;
};

// Where a record went: into the database, into the spool file beside it (to
// be merged by a later write), or nowhere.
enum class RecordStatus { Stored, Spooled, Lost };

// For the front ends: a history that cannot be opened or written never stops
// an upgrade, nor holds it up for long. A write waits at most about
// RECORD_DEADLINE for another process's lock, whatever it retries; a record
// that misses it is kept in the spool file. The first failure is reported as
// one line on `warnings` naming the path and the error; later ones are silent.
class CHistoryRecorder {
public:
    static constexpr std::chrono::milliseconds RECORD_DEADLINE{2000};

    explicit CHistoryRecorder(std::string path = DefaultHistoryPath());
    CHistoryRecorder(std::string path, std::ostream& warnings);
    // Waits for the queued records at most RECORD_DEADLINE, then spools the rest.
    ~CHistoryRecorder();
    CHistoryRecorder(const CHistoryRecorder&) = delete;
    CHistoryRecorder& operator=(const CHistoryRecorder&) = delete;

    // The name the warning starts with: "q7-upgrade" unless told.
    void SetProgramName(std::string name);
    // Filled into each record that leaves them empty; the host is the computer's own name.
    // `station` and `lot` too; an empty station is the computer's name.
    void SetStamp(std::string toolVersion, std::string operatorName);
    void SetPlace(std::string station, std::string lot);

    // Stores one run, bounded by the deadline. Never throws.
    RecordStatus Record(const RunRecord& run) noexcept;
    // A write in progress, and every one after it, gives up at once: its record
    // goes to the spool. Only sets flags, so a signal handler may call it.
    void Cancel() noexcept;
    // Keeps the run in the spool at once, without waiting for the database: a
    // record the caller took over must survive the caller's own sudden end.
    // The next write merges it; a Record of the same run id later is stored once.
    bool SpoolNow(const RunRecord& run) noexcept;
    // Queues the run for the recorder's own writer thread; never waits for the database.
    void RecordLater(RunRecord run);
    // The history opened before the first record is due (CHistory::Prepare), at most RECORD_DEADLINE.
    void Prepare() noexcept;
    // Waits until the queued runs are written or spooled, at most `limit`. True when none is left.
    bool Drain(std::chrono::milliseconds limit);

    const std::string& Path() const { return m_history.Path(); }

    // Where this recorder's records went so far, for a summary that must not call a lost record kept.
    struct Counts {
        int stored = 0;
        int spooled = 0;
        int lost = 0;
        bool operator==(const Counts&) const = default;
    };
    Counts Tally() const;

private:
    RunRecord Stamped(RunRecord run) const;
    RecordStatus Write(const RunRecord& run) noexcept;
    void Warn(const std::string& text) noexcept;
    void Say(const std::string& text) noexcept;
    void WriterLoop();

    CHistory m_history;
    std::ostream& m_warnings;
    mutable std::mutex m_mutex;
    bool m_warned = false;
    Counts m_counts;
    std::string m_programName = "q7-upgrade";
    std::string m_toolVersion;
    std::string m_operatorName;
    std::string m_station;
    std::string m_lot;
    std::string m_host;

    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<RunRecord> m_queue;
    size_t m_writing = 0;
    bool m_stopping = false;
    std::thread m_writer;
};

// Output of the `history [--csv|--json] [filters]` command.
// CSV after RFC 4180: a header row, CRLF line ends, and fields holding a
// comma, a quote or a line break quoted, with quotes doubled. The first twelve
// columns stay as scripts know them; times are the stored UTC. A cell that a
// spreadsheet would take for a formula gets a quote in front.
void WriteCsv(std::ostream& out, const std::vector<RunRecord>& runs);
// A table for people: a header row and columns padded to their widest cell;
// the start in local time with its offset, the image hash cut to its first
// 12 digits (the CSV has it whole), and control characters shown as '?' and
// bytes that are no UTF-8 as U+FFFD, so a run always stays on one line and
// nothing in it reaches the terminal as a command. `columns` > 0: a terminal
// of that width, which whole columns leave, by priority, until the table fits;
// 0 (piped, --wide): every column.
void WriteTable(std::ostream& out, const std::vector<RunRecord>& runs, size_t columns = 0);
// One JSON object per run and line, every field, by the CSV's names; times are the stored UTC.
void WriteJsonLines(std::ostream& out, const std::vector<RunRecord>& runs);
