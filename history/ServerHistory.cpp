// SPDX-License-Identifier: MIT
#include "history/ServerHistory.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <span>

#include "history/HistoryPlace.h"
#include "history/Migrations.h"
#include "history/RunColumns.h"
#include "history/ServerPlace.h"
#include "history/Timestamps.h"

namespace {

using Clock = std::chrono::steady_clock;
using Params = std::vector<std::optional<std::string>>;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The server's schema: each step takes it from version i to i + 1 and, once
// released, never changes. A run is stored once as its own record (final)
// and at most once as the record written before it ended; run_results shows
// each run once, its own record where the server has it. Stations only insert.
const char* const kServerMigrations[] = {
    "CREATE TABLE runs("
    " run_id text NOT NULL,"
    " final boolean NOT NULL,"
    " start_utc timestamptz NOT NULL,"
    " end_utc timestamptz NOT NULL,"
    " node text NOT NULL,"
    " serial text NOT NULL,"
    " variant text NOT NULL,"
    " version_before text NOT NULL,"
    " version_after text NOT NULL,"
    " image_sha256 text NOT NULL,"
    " result text NOT NULL,"
    " failed_step text NOT NULL,"
    " duration_ms bigint NOT NULL,"
    " front_end text NOT NULL,"
    " kind text NOT NULL,"
    " cause text NOT NULL,"
    " exit_code integer,"
    " port text NOT NULL,"
    " tool_version text NOT NULL,"
    " host text NOT NULL,"
    " operator text NOT NULL,"
    " stopped boolean NOT NULL,"
    " image_file text NOT NULL,"
    " release_version text NOT NULL,"
    " signature text NOT NULL,"
    " key_fingerprint text NOT NULL,"
    " component_id text NOT NULL,"
    " station text NOT NULL,"
    " lot text NOT NULL,"
    " slot text NOT NULL,"
    " received_utc timestamptz NOT NULL DEFAULT now(),"
    " PRIMARY KEY (run_id, final));"
    "CREATE INDEX runs_by_start ON runs(start_utc);"
    "CREATE INDEX runs_by_serial ON runs(serial);"
    "CREATE VIEW run_results AS SELECT DISTINCT ON (run_id) * FROM runs ORDER BY run_id, final DESC;",

    // The gamepad's run a dongle's run followed. A view's * is the columns it had when made: made again.
    "ALTER TABLE runs ADD COLUMN follows_run_id text NOT NULL DEFAULT '';"
    "CREATE OR REPLACE VIEW run_results AS SELECT DISTINCT ON (run_id) * FROM runs ORDER BY run_id, final DESC;",
};

// A row of run_id then RunFields() (times already in our text form) as a record; none for a kind we do not know.
std::optional<RunRecord> RecordFromRow(const std::vector<std::optional<std::string>>& row)
{
    RunRecord r;
    // Column 0 is run_id and the next 29 follow RunFields() order, so the row must hold at least
    // 30 values.
    r.runId = row[0].value_or("");
    size_t i = 1;
    // SetField turns each NULL text column into an empty string and stops at the first unknown
    // kind.
    for (const history::RunField& f : history::RunFields())
        if (!history::SetField(f, row[i++], r))
            return std::nullopt;
    return r;
}

// libpq's messages end in a newline and may run over several lines: one line for ours.
std::string OneLine(std::string text)
{
    // Trailing newlines and spaces go first, then inner ones are joined: "ERROR: x", a newline,
    // "DETAIL: y" and a final newline become "ERROR: x DETAIL: y".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
}

// Frees libpq's parsed option array when a ConninfoOptions goes out of scope.
struct ConninfoDeleter {
    void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using ConninfoOptions = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;

// A string that may carry a password in a URI's user part ("user:secret@host").
bool MayHoldPassword(const std::string& conninfo)
{
    static const std::regex kUserInfo("://[^/@]*:[^/@]*@");
    // Any mention of the word password counts, in key=value form too, so doubtful text is kept out
    // of messages.
    return conninfo.find("password") != std::string::npos || std::regex_search(conninfo, kUserInfo);
}

ConninfoOptions ParseConninfo(const std::string& conninfo, std::string& error)
{
    char* why = nullptr;
    ConninfoOptions options(PQconninfoParse(conninfo.c_str(), &why));
    if (!options) {
        // libpq quotes the part it could not read, which could be a password: then only our words.
        error = "the history server's connection string cannot be read";
        if (why && !MayHoldPassword(conninfo))
            error += ": " + OneLine(why);
        else
            error += " (use key=value pairs, or a postgresql:// URI)";
        // libpq allocates the message, so it is released with PQfreemem on both branches.
        PQfreemem(why);
        return nullptr;
    }
    // The parsed array ends at an entry with a null keyword. A password keyword with an empty
    // value is not refused.
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o)
        if (std::string_view(o->keyword) == "password" && o->val && *o->val) {
            error =
                "the history server's connection string carries a password: keep it in the pgpass file "
                "(PGPASSFILE, or ~/.pgpass; %APPDATA%\\postgresql\\pgpass.conf on Windows) or a service file, "
                "or log in with a client certificate";
            return nullptr;
        }
    // The caller owns the array. Connect keeps it alive while libpq reads the keyword and value
    // pointers taken from it.
    return options;
}

std::string ReadSettingsFile(const std::string& path)
{
    // The path's bytes are taken as UTF-8 for the filesystem path. A missing file simply reads no
    // lines.
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())));
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        // Blank lines and lines starting with # are skipped. The first other line, trimmed of
        // spaces, tabs and carriage returns, is the whole setting.
        if (first == std::string::npos || line[first] == '#')
            continue;
        const auto last = line.find_last_not_of(" \t\r");
        return line.substr(first, last - first + 1);
    }
    // A file with no such line, or no file at all, gives empty text.
    return {};
}

}  // namespace

std::optional<ServerSettings> FindHistoryServer(const std::optional<std::string>& option, std::string& error)
{
    // Cleared first. A nullopt with empty error means no server is named; with text, it means a
    // bad setting.
    error.clear();
    ServerSettings settings;
    // The command-line option wins over the environment, which wins over the settings file. An
    // empty variable counts as unset.
    if (option) {
        settings = {*option, "--history-server"};
    } else if (const char* env = std::getenv("Q7_HISTORY_SERVER"); env && *env) {
        settings = {env, "Q7_HISTORY_SERVER"};
    } else {
        const std::string path = HistoryServerSettingsPath();
        // With no settings path the source name stays empty. Only this source lets empty text mean
        // not configured.
        settings = {path.empty() ? std::string() : ReadSettingsFile(path), path};
        if (settings.conninfo.empty())
            return std::nullopt;
    }
    // Reached only by an option given as empty text. An explicit empty setting is reported, not
    // taken as turning the server off.
    if (settings.conninfo.empty()) {
        error = settings.from + " is empty: name the history server, or leave it out";
        return std::nullopt;
    }
    // The string is checked now, password rule included, so a bad one fails before any connection
    // is tried. The message ends by naming its source, such as "(Q7_HISTORY_SERVER)".
    if (!ParseConninfo(settings.conninfo, error)) {
        error += " (" + settings.from + ")";
        return std::nullopt;
    }
    return settings;
}

// ---- One connection, every call bounded ----------------------------------------

CServerHistory::CServerHistory(std::string conninfo, std::chrono::milliseconds deadline)
    : m_conninfo(std::move(conninfo)), m_deadline(deadline)
{
}

CServerHistory::~CServerHistory()
{
    // Closes any open connection, and an uncommitted transaction on the server goes with it.
    Drop();
}

void CServerHistory::Drop()
{
    if (m_conn)
        PQfinish(m_conn);
    // Cleared so a second call does nothing and the next Connect makes a new connection.
    m_conn = nullptr;
}

void CServerHistory::Cancel() noexcept
{
    // Only an atomic store, so another thread may call it. This file never clears the flag, so
    // every later wait on this object ends with "stopped".
    m_cancelled = true;
}

namespace {

// Waits for the connection's socket in short slices, so that Cancel() ends a wait soon.
// 1: ready; 0: the deadline passed; -1: cancelled or failed, with `error` set.
int WaitSlice(PGconn* conn, bool forWrite, Clock::time_point until, const std::atomic<bool>& cancelled,
              std::string& error)
{
    for (;;) {
        // Cancellation is checked before each slice, so it ends a wait within about 100 ms.
        if (cancelled) {
            error = "stopped";
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return 0;
        // Each slice is at most 100 ms. With 250 ms left, the waits are 100, 100 and 50 ms before
        // the deadline check returns 0.
        const int ready = WaitForSocket(PQsocket(conn), forWrite, int(std::min<int64_t>(left.count(), 100)));
        // A zero from WaitForSocket means the slice passed without the socket being ready, so the
        // loop checks cancel and deadline again.
        if (ready != 0) {
            if (ready < 0)
                error = "cannot wait for the server's socket";
            return ready;
        }
    }
}

std::string NoAnswer(std::chrono::milliseconds deadline, const char* what)
{
    // Whole seconds print as seconds: 5000 gives "5 s", 2500 gives "2500 ms".
    const auto ms = deadline.count();
    return std::string("timed out: no answer ") + what + " within " +
           (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s");
}

}  // namespace

bool CServerHistory::Connect(std::string& error)
{
    // A healthy connection is reused. A broken one is dropped and made again.
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
        return true;
    Drop();
    const auto options = ParseConninfo(m_conninfo, error);
    if (!options)
        return false;
    std::vector<const char*> keys, values;
    // PGSSLMODE in the environment counts as the person's choice, as does an sslmode in the
    // string.
    bool sslmode = std::getenv("PGSSLMODE") != nullptr, appName = false;
    std::chrono::milliseconds deadline = m_deadline;
    // Only options with a value are passed on. A connect_timeout of 1 gives a 2 s deadline and 30
    // gives 30 s, while zero or text leaves m_deadline.
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (!o->val)
            continue;
        const std::string_view key = o->keyword;
        sslmode |= key == "sslmode";
        appName |= key == "application_name";
        // The person's own connect_timeout bounds the connection, as libpq's does.
        if (key == "connect_timeout" && std::atoi(o->val) > 0)
            deadline = std::chrono::seconds(std::max(2, std::atoi(o->val)));
        keys.push_back(o->keyword);
        values.push_back(o->val);
    }
    // A factory's network is not trusted: the server proves who it is unless the person says otherwise.
    if (!sslmode) {
        keys.push_back("sslmode");
        values.push_back("verify-full");
    }
    if (!appName) {
        keys.push_back("application_name");
        values.push_back("q7-upgrade");
    }
    // Both arrays end in null, which is how libpq finds their end.
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // One deadline covers the whole handshake, not each poll.
    const auto until = Clock::now() + deadline;
    m_conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!m_conn) {
        error = "history server: out of memory";
        return false;
    }
    // Polling starts as if writing, so the first wait is for the socket to take data.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (PQstatus(m_conn) != CONNECTION_BAD && status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
        std::string why;
        // A ready socket leads to the next PQconnectPoll step. A deadline or cancel drops the
        // half-made connection.
        const int ready = WaitSlice(m_conn, status == PGRES_POLLING_WRITING, until, m_cancelled, why);
        if (ready <= 0) {
            error = "history server: " + (ready == 0 ? NoAnswer(deadline, "to the connection") : why);
            Drop();
            return false;
        }
        status = PQconnectPoll(m_conn);
    }
    // Reached once polling ends. A failed handshake reports libpq's message on one line.
    if (PQstatus(m_conn) != CONNECTION_OK) {
        error = "history server: " + OneLine(PQerrorMessage(m_conn));
        Drop();
        return false;
    }
    // Non-blocking from here on, so sends and flushes in Exec return instead of blocking, and its
    // waits apply the deadline.
    PQsetnonblocking(m_conn, 1);
    // The server's notices ("already exists, skipping") are no news to a person; errors come as results.
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
    return true;
}

bool CServerHistory::Exec(const std::string& sql, const Params& params, std::string& error, Rows* rows,
                          size_t* affected)
{
    // error starts empty. The result loop below relies on that to keep only the first failure.
    error.clear();
    std::vector<const char*> values;
    // A null parameter goes to the server as SQL NULL. The pointers stay valid because params
    // outlives the call.
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    if (!Connect(error))
        return false;
    // Each request gets its own m_deadline, counted after the connection is made.
    const auto until = Clock::now() + m_deadline;
    std::string why;
    // Without parameters, the simple protocol: a migration step may hold several statements.
    const int sent = values.empty() ? PQsendQuery(m_conn, sql.c_str())
                                    : PQsendQueryParams(m_conn, sql.c_str(), int(values.size()), nullptr, values.data(),
                                                        nullptr, nullptr, 0);
    if (!sent) {
        error = "history server: " + OneLine(PQerrorMessage(m_conn));
        Drop();
        return false;
    }
    // Sends what libpq could not yet, reading meanwhile so that the server never blocks on us.
    int flushed;
    // PQflush gives 1 while data remains, 0 when all is sent and -1 on failure. Input is consumed
    // between writes.
    while ((flushed = PQflush(m_conn)) == 1) {
        const int ready = WaitSlice(m_conn, true, until, m_cancelled, why);
        if (ready <= 0) {
            error = "history server: " + (ready == 0 ? NoAnswer(m_deadline, "to a request") : why);
            Drop();
            return false;
        }
        PQconsumeInput(m_conn);
    }
    bool ok = flushed == 0;
    if (!ok)
        error = "history server: " + OneLine(PQerrorMessage(m_conn));
    // Every result of the request is read, even after an error, until PQgetResult gives null.
    // Otherwise the next request would find them still waiting.
    for (;;) {
        while (ok && PQisBusy(m_conn)) {
            const int ready = WaitSlice(m_conn, false, until, m_cancelled, why);
            if (ready <= 0) {
                error = "history server: " + (ready == 0 ? NoAnswer(m_deadline, "to a request") : why);
                Drop();
                return false;
            }
            if (!PQconsumeInput(m_conn)) {
                error = "history server: " + OneLine(PQerrorMessage(m_conn));
                ok = false;
            }
        }
        if (!ok) {
            Drop();
            return false;
        }
        PGresult* result = PQgetResult(m_conn);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        // Only the first failing result's message is kept. Results that succeed are still taken.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            if (error.empty())
                error = "history server: " + OneLine(PQresultErrorMessage(result));
        } else {
            // Rows of every result set go into the same list, each value as text, or nullopt for
            // NULL.
            if (rows) {
                for (int r = 0; r < PQntuples(result); ++r) {
                    auto& row = rows->emplace_back();
                    for (int c = 0; c < PQnfields(result); ++c)
                        row.push_back(PQgetisnull(result, r, c) ? std::nullopt
                                                                : std::optional<std::string>(PQgetvalue(result, r, c)));
                }
            }
            // The counts add to *affected, so the caller starts it at zero. PQcmdTuples is empty
            // for commands without a count, which reads as 0.
            if (affected)
                *affected += size_t(std::strtoull(PQcmdTuples(result), nullptr, 10));
        }
        PQclear(result);
    }
    if (!error.empty()) {
        // A failed statement inside a transaction leaves it aborted: the next call starts afresh.
        if (PQtransactionStatus(m_conn) != PQTRANS_IDLE)
            Drop();
        return false;
    }
    return true;
}

namespace {

// Rows per INSERT: well under the protocol's 65,535 parameters.
constexpr size_t kBatchRows = 500;

// Builds one multi-row INSERT with 31 placeholders per row: run_id, final and the 29 fields. Two
// rows give ($1..$31),($32..$62).
std::string InsertSql(size_t rows)
{
    std::string sql = "INSERT INTO runs(run_id, final";
    for (const history::RunField& f : history::RunFields())
        sql += std::string(", ") + f.name;
    sql += ") VALUES ";
    size_t n = 0;
    for (size_t r = 0; r < rows; ++r) {
        sql += r ? ",(" : "(";
        for (size_t c = 0; c < history::RunFields().size() + 2; ++c)
            sql += (c ? ",$" : "$") + std::to_string(++n);
        sql += ")";
    }
    // No conflict target and nothing updated: a station needs INSERT alone.
    return sql + " ON CONFLICT DO NOTHING";
}

}  // namespace

std::optional<size_t> CServerHistory::Send(const std::vector<RunRecord>& runs, std::string& error)
{
    // An empty list sends nothing and reports 0 added.
    if (runs.empty())
        return 0;
    size_t added = 0;
    if (!Exec("BEGIN", {}, error))
        return std::nullopt;
    // All batches share one transaction. 1,200 runs go as 500, 500 and 200 rows, and either all
    // are committed or none.
    for (size_t first = 0; first < runs.size(); first += kBatchRows) {
        const size_t count = std::min(kBatchRows, runs.size() - first);
        Params params;
        params.reserve(count * (history::RunFields().size() + 2));
        for (size_t i = first; i < first + count; ++i) {
            const RunRecord& r = runs[i];
            params.push_back(r.runId);
            // final is false for a record IsUnfinished reports. A run's early record and its own
            // record thus take both slots of the (run_id, final) key.
            params.push_back(std::string(IsUnfinished(r) ? "false" : "true"));
            for (const history::RunField& f : history::RunFields())
                params.push_back(history::FieldText(f, r));
        }
        // added counts rows the server inserted. Rows already there are skipped by ON CONFLICT and
        // not counted, so a resent batch adds fewer than runs.size().
        if (!Exec(InsertSql(count), params, error, nullptr, &added)) {
            Drop();  // the transaction goes with the connection
            return std::nullopt;
        }
    }
    // Only the commit's answer makes the runs the server's.
    if (!Exec("COMMIT", {}, error)) {
        Drop();
        return std::nullopt;
    }
    return added;
}

std::optional<std::vector<RunRecord>> CServerHistory::Query(const HistoryFilter& filter, std::string& error)
{
    // Bad since or until text fails before any request is made.
    const auto times = FilterTimesUtc(filter, error);
    if (!times)
        return std::nullopt;
    // Built once, on the first call. Start and end times come back as UTC text with milliseconds
    // and a Z.
    static const std::string kSelect = [] {
        const auto utc = [](const char* c) {
            return std::string("to_char(") + c + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
        };
        std::string sql = "SELECT run_id";
        for (const history::RunField& f : history::RunFields()) {
            const std::string_view name = f.name;
            sql += ", " + (name == "start_utc" || name == "end_utc" ? utc(f.name) : std::string(f.name));
        }
        // The newest $11 (all when NULL), then back to oldest first. Case folds A-Z alone under
        // the C collation, as the local history's NOCASE does.
        return sql +
               " FROM (SELECT * FROM run_results WHERE ($1::timestamptz IS NULL OR start_utc >= $1::timestamptz)"
               " AND ($2::timestamptz IS NULL OR start_utc < $2::timestamptz)"
               " AND ($3::text IS NULL OR upper(result) = upper($3::text)) AND ($4::text IS NULL OR serial = $4::text)"
               " AND ($5::text IS NULL OR port = $5::text)"
               " AND ($6::text IS NULL OR lower(\"operator\" COLLATE \"C\") = lower($6::text COLLATE \"C\"))"
               " AND ($7::text IS NULL OR lower(lot COLLATE \"C\") = lower($7::text COLLATE \"C\"))"
               " AND ($8::text IS NULL OR ($8::text <> '' AND release_version = $8::text)"
               " OR ($9::text <> '' AND image_file = $9::text)"
               " OR ($10::text IS NOT NULL AND left(lower(image_sha256), length($10::text)) = $10::text))"
               " ORDER BY start_utc DESC, received_utc DESC, run_id DESC LIMIT $11::bigint) AS newest"
               " ORDER BY start_utc, received_utc, run_id";
    }();
    // $8 is the text as typed, for the release. $9 is the file name after any folder, and $10 the
    // lowercased hash prefix or NULL.
    const std::optional<ImageMatch> image = filter.image ? std::optional(ImageMatchOf(*filter.image)) : std::nullopt;
    // The count travels as text and is cast to bigint. No count gives NULL, which LIMIT takes as
    // no limit.
    const std::optional<std::string> last =
        filter.last ? std::optional(std::to_string(*filter.last)) : std::optional<std::string>();
    Rows rows;
    if (!Exec(kSelect,
              {(*times)[0], (*times)[1], filter.result, filter.serial, filter.port, filter.operatorName, filter.lot,
               filter.image, image ? std::optional(image->file) : std::nullopt,
               image ? image->hashPrefix : std::nullopt, last},
              error, &rows))
        return std::nullopt;
    std::vector<RunRecord> runs;
    for (const auto& row : rows) {
        auto run = RecordFromRow(row);
        if (!run) {
            // Column 13 is kind: after run_id, kind is the thirteenth field of RunFields().
            error = "history server: a run of unknown kind \"" + row[13].value_or("") + "\"";
            return std::nullopt;
        }
        runs.push_back(std::move(*run));
    }
    return runs;
}

namespace {

bool IsRoleName(const std::string& name)
{
    // An unquoted identifier of at most 63 characters, starting with a letter or underscore.
    static const std::regex kName("[A-Za-z_][A-Za-z0-9_$]{0,62}");
    return std::regex_match(name, kName);
}

}  // namespace

bool CServerHistory::Init(const ServerRoles& roles, std::string& grants, std::string& error)
{
    // The names go into the printed statements: only plain identifiers.
    for (const std::string* role : {&roles.station, &roles.quality})
        if (!IsRoleName(*role)) {
            error = "not a role name: \"" + *role + "\" (letters, digits and _ only)";
            return false;
        }
    // The version table is created outside the transaction, then locked exclusively, so two Inits
    // run their migrations one after the other.
    if (!Exec("CREATE TABLE IF NOT EXISTS q7_schema(version integer NOT NULL)", {}, error) ||
        !Exec("BEGIN", {}, error) || !Exec("LOCK TABLE q7_schema IN EXCLUSIVE MODE", {}, error))
        return false;
    Rows rows;
    if (!Exec("SELECT version FROM q7_schema", {}, error, &rows))
        return false;
    // A table with no row is version 0.
    int version = rows.empty() ? 0 : std::atoi(rows[0][0].value_or("0").c_str());
    const bool ok = history::RunMigrations(
        std::span(kServerMigrations), version, error,
        [&](const char* sql, std::string& why) { return Exec(sql, {}, why); },
        [&](int v, std::string& why) {
            // The first step on an empty table inserts the single row. Every later step updates
            // it.
            return Exec(rows.empty() && v == 1 ? "INSERT INTO q7_schema(version) VALUES($1)"
                                               : "UPDATE q7_schema SET version = $1",
                        {std::to_string(v)}, why);
        });
    // A failed step or commit drops the connection, so the open transaction rolls back and no
    // partial schema stays.
    if (!ok || !Exec("COMMIT", {}, error)) {
        Drop();
        return false;
    }
    // The grants are only text for the caller to show. Nothing here runs them.
    grants =
        "-- As the database's owner: stations may only add runs, quality engineers may only read them.\n"
        "-- Make each station's login a member of " +
        roles.station + ", each reader's of " + roles.quality + ":\n--   GRANT " + roles.station +
        " TO station_login;\n"
        "GRANT USAGE ON SCHEMA public TO " +
        roles.station + ", " + roles.quality +
        ";\n"
        "GRANT INSERT ON TABLE runs TO " +
        roles.station +
        ";\n"
        "GRANT SELECT ON TABLE runs, run_results, q7_schema TO " +
        roles.quality + ";\n";
    return true;
}

// ---- Sync --------------------------------------------------------------------------

std::optional<SyncResult> SyncOnce(CHistory& local, CServerHistory& server, std::string& error)
{
    // Runs per round trip: one transaction on the server, then marked here.
    constexpr size_t kSyncBatch = 2000;
    SyncResult result;
    // before counts what waits now, and the loop stops once that many have been sent.
    const auto before = local.CountWaiting(error);
    if (!before)
        return std::nullopt;
    // Only what waited at the start: runs recorded meanwhile go at the next sync, so a sync always ends.
    while (int64_t(result.sent) < *before) {
        // Up to 2,000 at a time. 4,500 waiting runs go in three rounds, each a server transaction
        // followed by marking those runs sent here.
        const auto runs = local.Waiting(kSyncBatch, error);
        if (!runs)
            return std::nullopt;
        // An empty batch ends the loop early when fewer runs wait than were counted at the start.
        if (runs->empty())
            break;
        if (!server.Send(*runs, error))
            return std::nullopt;
        // If marking fails after the commit, the runs wait again and go once more. The server's ON
        // CONFLICT DO NOTHING keeps them stored once.
        if (!local.MarkSent(*runs, error))
            return std::nullopt;
        result.sent += runs->size();
    }
    const auto after = local.CountWaiting(error);
    if (!after)
        return std::nullopt;
    // Counted after the sends, so it includes runs recorded during the sync.
    result.waiting = *after;
    return result;
}

std::unique_ptr<CBackgroundSync> StartBackgroundSync(const std::string& historyPath,
                                                     const std::optional<std::string>& option, std::string& error)
{
    const auto settings = FindHistoryServer(option, error);
    // No server named, or no local history path, gives nullptr. error then stays empty unless the
    // setting was bad.
    if (!settings || historyPath.empty())
        return nullptr;
    return std::make_unique<CBackgroundSync>(historyPath, settings->conninfo);
}

CBackgroundSync::CBackgroundSync(std::string historyPath, std::string conninfo, std::chrono::milliseconds retry)
    : m_local(std::move(historyPath), std::chrono::seconds(5)), m_server(std::move(conninfo)), m_retry(retry)
{
    // Set before the thread starts, so its first pass syncs at once instead of waiting m_retry.
    m_kicks = 1;  // what waits from earlier sessions goes at once
    m_thread = std::thread([this] { Loop(); });
}

CBackgroundSync::~CBackgroundSync()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so Loop cannot miss it between its check and its wait.
        m_stopping = true;
    }
    // Cancelling both ends any request the thread is in, so join does not wait out a deadline.
    m_server.Cancel();
    m_local.Cancel();
    m_changed.notify_all();
    m_thread.join();
}

void CBackgroundSync::Kick()
{
    {
        std::lock_guard lock(m_mutex);
        // Kicks are counted, not flagged. Loop compares the count to m_doneKicks.
        ++m_kicks;
    }
    m_changed.notify_all();
}

std::optional<int64_t> CBackgroundSync::Waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

std::string CBackgroundSync::LastError() const
{
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

bool CBackgroundSync::Flush(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // want is one past every kick made so far. Loop records the count it read before syncing, so
    // only a pass started after this kick reaches it.
    const uint64_t want = ++m_kicks;
    m_changed.notify_all();
    m_changed.wait_for(lock, limit, [&] { return m_stopping || m_doneKicks >= want; });
    // True only if that pass ran within limit and left nothing waiting. A stop or a timeout gives
    // false.
    return m_doneKicks >= want && m_waiting == 0;
}

void CBackgroundSync::Loop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // Wakes on a kick, on stop, or after m_retry with neither.
        m_changed.wait_for(lock, m_retry, [&] { return m_stopping || m_kicks > m_doneKicks; });
        if (m_stopping)
            break;
        // The count is read before the work, so kicks that arrive during a sync are left for the
        // next pass.
        const uint64_t kicks = m_kicks;
        const bool kicked = kicks > m_doneKicks;
        // The mutex is released while talking to the databases, so Kick, Waiting and Flush do not
        // block on the network.
        lock.unlock();
        // Without a kick, a look at the local history first (cheap): the server only when runs wait,
        // recorded by this program or by another one on this computer.
        std::string error, ignored;
        std::optional<int64_t> waiting;
        if (!kicked)
            waiting = m_local.CountWaiting(ignored);
        std::optional<SyncResult> result;
        // A failed count reads as 1, so an unreadable local history still leads to a sync attempt.
        if (kicked || waiting.value_or(1) > 0) {
            result = SyncOnce(m_local, m_server, error);
            // After a failed sync, the waiting count is read again for the status. It stays empty
            // if that fails too.
            if (!result)
                waiting = m_local.CountWaiting(ignored);
        } else {
            result = SyncResult{0, *waiting};
        }
        lock.lock();
        // Marks every kick up to the count read above as done, whether the sync worked or not, and
        // wakes Flush.
        m_doneKicks = kicks;
        m_waiting = result ? std::optional<int64_t>(result->waiting) : waiting;
        // A pass that works clears the last error.
        m_lastError = result ? std::string() : error;
        m_changed.notify_all();
    }
}
