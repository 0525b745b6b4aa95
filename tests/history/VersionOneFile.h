// SPDX-License-Identifier: MIT
// A history file from before schema version 2: version 1's schema, in WAL
// mode, written straight through SQLite so that none of the store's code is involved.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "history/History.h"

// The schema as version 1 created it, word for word. Never change it: the
// files in the field have this one.
inline constexpr char kVersionOneSchema[] =
    "CREATE TABLE runs("
    " id INTEGER PRIMARY KEY,"
    " start_utc TEXT NOT NULL,"
    " end_utc TEXT NOT NULL,"
    " node TEXT NOT NULL,"
    " serial TEXT NOT NULL,"
    " variant TEXT NOT NULL,"
    " version_before TEXT NOT NULL,"
    " version_after TEXT NOT NULL,"
    " image_sha256 TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " failed_step TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL,"
    " front_end TEXT NOT NULL);"
    "CREATE INDEX runs_by_start ON runs(start_utc);";

// Creates `path` with the version 1 schema and the columns version 1 had of
// each run; the later fields of the records are not written.
inline void WriteVersionOneFile(const std::string& path, const std::vector<RunRecord>& runs)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = std::string("PRAGMA journal_mode=WAL; BEGIN;") + kVersionOneSchema;
    for (const RunRecord& r : runs) {
        char* row = sqlite3_mprintf(
            "INSERT INTO runs(start_utc, end_utc, node, serial, variant, version_before, version_after,"
            " image_sha256, result, failed_step, duration_ms, front_end)"
            " VALUES(%Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %lld, %Q);",
            r.startUtc.c_str(), r.endUtc.c_str(), r.node.c_str(), r.serial.c_str(), r.variant.c_str(),
            r.versionBefore.c_str(), r.versionAfter.c_str(), r.imageSha256.c_str(), r.result.c_str(),
            r.failedStep.c_str(), static_cast<long long>(r.durationMs), r.frontEnd.c_str());
        sql += row;
        sqlite3_free(row);
    }
    sql += "PRAGMA user_version = 1; COMMIT;";
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}
