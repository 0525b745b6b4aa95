// SPDX-License-Identifier: MIT
// The SQLite built from third_party/sqlite, as the run history uses it on
// Windows: a file database under a UTF-8 path, in WAL mode, written and read back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

TEST(WinSqlite, IsDebiansPatched3_40_1)
{
    EXPECT_STREQ(sqlite3_libversion(), "3.40.1");
    // Debian's patches mark the source id.
    EXPECT_TRUE(std::string_view(sqlite3_sourceid()).ends_with("alt1")) << sqlite3_sourceid();
    // Nonzero for both the serialized and the multi-thread build; only a build with threading
    // compiled out returns 0.
    EXPECT_TRUE(sqlite3_threadsafe());
    // The option is named without its SQLITE_ prefix, which sqlite3_compileoption_used accepts
    // either way.
    EXPECT_TRUE(sqlite3_compileoption_used("SECURE_DELETE"));
    EXPECT_TRUE(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"));
}

TEST(WinSqlite, WritesAndReadsAFileUnderAUtf8PathInWalMode)
{
    namespace fs = std::filesystem;
    // The é and 中 make the path non-ASCII; removing first clears what an earlier failed run left,
    // since create_directories returns false for a directory that already exists.
    const fs::path dir = fs::temp_directory_path() / fs::path(u8"q7-sqlite-\u00e9\u4e2d");
    fs::remove_all(dir);
    ASSERT_TRUE(fs::create_directories(dir));
    const fs::path file = dir / "history.db";
    // u8string gives the path's UTF-8 bytes whatever the active code page is, and sqlite3_open_v2
    // takes its file name as UTF-8.
    const std::u8string u8 = file.u8string();
    const std::string utf8(u8.begin(), u8.end());

    sqlite3* db = nullptr;
    // db stays null only when SQLite could not allocate a handle, hence the fallback message.
    ASSERT_EQ(sqlite3_open_v2(utf8.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK)
        << (db ? sqlite3_errmsg(db) : "no memory");
    // Returns an empty string on success, else SQLite's message, or "error" when none came, so a
    // failing EXPECT_EQ prints the reason.
    auto exec = [&](const char* sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
        const std::string text = message ? message : "";
        sqlite3_free(message);
        return rc == SQLITE_OK ? std::string() : text.empty() ? "error" : text;
    };
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    EXPECT_EQ(exec("CREATE TABLE runs(id INTEGER PRIMARY KEY, serial TEXT)"), "");
    EXPECT_EQ(exec("INSERT INTO runs(serial) VALUES ('SN-\xc3\xa9')"), "");
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT serial FROM runs", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "SN-\xc3\xa9");
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);

    EXPECT_TRUE(fs::exists(file));
    fs::remove_all(dir);
}

}  // namespace
