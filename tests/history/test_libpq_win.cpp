// SPDX-License-Identifier: MIT
// The static libpq and OpenSSL of the Windows build (scripts/build-libpq-windows),
// against a throwaway PostgreSQL server on 127.0.0.1 (libpq-server.sh, started
// by a CTest fixture that names it in PGHOST, PGPORT, Q7PG_CA,
// Q7PG_WRONG_CA and PGPASSFILE): scram-sha-256 with the password from the
// pgpass file only, TLS verify-full against a CA file, three threads at once.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns "" for an unset variable so callers can test it with empty() and concatenate it without
// a null check. A variable set to the empty string looks the same as an unset one.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// PQfinish runs whenever a Conn goes out of scope, including after a failed connect, so every
// early return in the threads and cases releases its PGconn.
struct ConnCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
// Each PGresult is cleared when its Result is destroyed, on every return path.
struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// No password in it: libpq takes it from PGPASSFILE.
std::string ConnInfo(const std::string& ca)
{
    // With verify-full, libpq checks two things: the certificate must chain to the CA file, and
    // the host name must be one the certificate carries. RefusesAServerItCannotVerify breaks each
    // of these in turn.
    return "host=" + Env("PGHOST") + " port=" + Env("PGPORT") +
           " dbname=q7history user=q7owner connect_timeout=20 sslmode=verify-full sslrootcert=" + ca;
}

class LibpqWin : public ::testing::Test {
protected:
    // An ASSERT failure in SetUp skips the test body, so no test connects with an empty host, port
    // or CA path.
    void SetUp() override
    {
        for (const char* name : {"PGHOST", "PGPORT", "Q7PG_CA", "Q7PG_WRONG_CA", "PGPASSFILE"}) {
            ASSERT_FALSE(Env(name).empty()) << name << " is not set: the server fixture did not run";
        }
    }
};

// What each thread saw, checked on the main thread.
struct ThreadOutcome {
    // Stays empty when the thread had no failure. Insert and select messages are appended here.
    std::string error;
    bool ssl = false;
    bool usedPassword = false;
    std::string protocol;
    std::vector<std::string> values;
};

// Each of the 3 threads opens its own connection, inserts 50 rows keyed by its number and reads
// them back. The table should then hold 3 × 50 = 150 rows from 3 distinct threads.
TEST_F(LibpqWin, ThreeThreadsWriteAndReadOverVerifiedTlsWithScram)
{
    EXPECT_EQ(PQisthreadsafe(), 1);
    // The setup connection drops and recreates the table so each run starts empty. The primary key
    // (thread, n) makes a repeated insert fail instead of adding a row.
    Conn setup(PQconnectdb(ConnInfo(Env("Q7PG_CA")).c_str()));
    ASSERT_EQ(PQstatus(setup.get()), CONNECTION_OK) << PQerrorMessage(setup.get());
    Result created(PQexec(setup.get(),
                          "DROP TABLE IF EXISTS libpq_win;"
                          "CREATE TABLE libpq_win(thread int NOT NULL, n int NOT NULL, "
                          "text text NOT NULL, PRIMARY KEY (thread, n))"));
    ASSERT_EQ(PQresultStatus(created.get()), PGRES_COMMAND_OK) << PQerrorMessage(setup.get());

    constexpr int kThreads = 3;
    constexpr int kRows = 50;
    // Each thread writes only to its own slot, captured by reference. The slots are read only
    // after join, so no lock is needed.
    std::array<ThreadOutcome, kThreads> outcomes;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &outcome = outcomes[t]] {
            Conn conn(PQconnectdb(ConnInfo(Env("Q7PG_CA")).c_str()));
            // A failed connect records libpq's message and ends the thread. The main thread then
            // sees the error and no values.
            if (PQstatus(conn.get()) != CONNECTION_OK) {
                outcome.error = PQerrorMessage(conn.get());
                return;
            }
            outcome.ssl = PQsslInUse(conn.get()) == 1;
            outcome.usedPassword = PQconnectionUsedPassword(conn.get()) == 1;
            // PQsslAttribute can return null. The empty string stored then fails the TLSv1.3 check
            // instead of crashing.
            const char* protocol = PQsslAttribute(conn.get(), "protocol");
            outcome.protocol = protocol ? protocol : "";
            const std::string thread = std::to_string(t);
            // Stops at the first failed insert, because error is then non-empty. Without failures
            // it runs n = 0 to 49.
            for (int n = 0; n < kRows && outcome.error.empty(); ++n) {
                const std::string row = std::to_string(n);
                // For example, t = 1 and n = 7 give "thread 1 row 7 é". The é checks that
                // non-ASCII text round-trips as UTF-8.
                const std::string text = "thread " + thread + " row " + row + " \u00e9";
                const std::array<const char*, 3> params{thread.c_str(), row.c_str(), text.c_str()};
                // Null types, lengths and formats send every parameter as text, so the server
                // converts "1" and "7" to int. The final 0 asks for text results.
                Result inserted(PQexecParams(conn.get(), "INSERT INTO libpq_win VALUES ($1, $2, $3)", 3, nullptr,
                                             params.data(), nullptr, nullptr, 0));
                if (PQresultStatus(inserted.get()) != PGRES_COMMAND_OK) {
                    outcome.error = PQerrorMessage(conn.get());
                }
            }
            const std::array<const char*, 1> params{thread.c_str()};
            Result rows(PQexecParams(conn.get(), "SELECT text FROM libpq_win WHERE thread = $1 ORDER BY n", 1, nullptr,
                                     params.data(), nullptr, nullptr, 0));
            // += keeps any earlier insert error alongside the select error, since the select still
            // runs after an insert fails.
            if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
                outcome.error += PQerrorMessage(conn.get());
                return;
            }
            // ORDER BY n makes values[n] the row inserted with that n when every insert succeeded.
            for (int i = 0; i < PQntuples(rows.get()); ++i) {
                outcome.values.emplace_back(PQgetvalue(rows.get(), i, 0));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const ThreadOutcome& outcome = outcomes[t];
        EXPECT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.ssl);
        EXPECT_TRUE(outcome.usedPassword);
        EXPECT_EQ(outcome.protocol, "TLSv1.3");
        // A size mismatch ends the whole test here, before values[n] could be read past the end.
        ASSERT_EQ(outcome.values.size(), static_cast<size_t>(kRows));
        for (int n = 0; n < kRows; ++n) {
            EXPECT_EQ(outcome.values[n], "thread " + std::to_string(t) + " row " + std::to_string(n) + " \u00e9");
        }
    }
    // Counted over all threads on the setup connection: 150 rows and 3 distinct thread values when
    // every insert landed.
    Result count(PQexec(setup.get(), "SELECT count(*), count(DISTINCT thread) FROM libpq_win"));
    ASSERT_EQ(PQresultStatus(count.get()), PGRES_TUPLES_OK) << PQerrorMessage(setup.get());
    // PQgetvalue returns text, so the count is compared with "150".
    EXPECT_STREQ(PQgetvalue(count.get(), 0, 0), std::to_string(kThreads * kRows).c_str());
    EXPECT_STREQ(PQgetvalue(count.get(), 0, 1), std::to_string(kThreads).c_str());
}

// The server's certificate against a CA that did not sign it, and the server
// reached by a name its certificate does not carry: both refused before any password.
TEST_F(LibpqWin, RefusesAServerItCannotVerify)
{
    struct Case {
        const char* what;
        std::string conninfo;
        const char* error;
    };
    // The first case uses a CA that did not sign the server's certificate. In the second, hostaddr
    // gives the address actually dialled, while host gives the name checked against the
    // certificate.
    const std::vector<Case> cases = {
        {"wrong CA", ConnInfo(Env("Q7PG_WRONG_CA")), "certificate verify failed"},
        {"name not in the certificate",
         "host=q7-not-the-server hostaddr=" + Env("PGHOST") + " port=" + Env("PGPORT") +
             " dbname=q7history user=q7owner connect_timeout=20 sslmode=verify-full sslrootcert=" + Env("Q7PG_CA"),
         "does not match host name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Conn conn(PQconnectdb(c.conninfo.c_str()));
        EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
        // Matched by substring within libpq's error message.
        EXPECT_NE(std::string(PQerrorMessage(conn.get())).find(c.error), std::string::npos)
            << PQerrorMessage(conn.get());
        // 0 shows the refusal came before authentication, so the pgpass password was never sent.
        EXPECT_EQ(PQconnectionUsedPassword(conn.get()), 0);
    }
}

}  // namespace
