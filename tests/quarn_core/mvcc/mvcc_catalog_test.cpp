// The catalog in the multi-version mode: AUTOINCREMENT rowids drawn from
// the table's implicit sequence and its catch-up with sqlite_sequence when
// the store starts, and schema changes reaching other connections (a
// transaction keeps its catalog).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/mvcc/mv_file.h"
#include "tests/quarn_core/statement/sql_rows.h"

namespace {

using mvcc_test::file_size;
using mvcc_test::MvFile;

std::string backing(const std::string& table) {
  return "\"__quarn_internal_seq___quarn_internal_autoincrement_" + table + "\"";
}

// The backing table as CREATE TABLE writes it, made here by sqlite3 beside
// a table sqlite3 then writes: its sqlite_sequence row moves on and the
// backing table stays behind.
std::string sqlite_made(const std::string& table) {
  return "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY AUTOINCREMENT, v);" + "CREATE TABLE " + backing(table) +
         "(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min INTEGER,max INTEGER,"
         "cycle INTEGER);" +
         "INSERT INTO " + backing(table) + " VALUES (1, 0, 1, 1, 1, 9223372036854775807, 0);";
}

TEST(MvccAutoincrement, RowidsComeFromTheImplicitSequence) {
  MvFile f;
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  ASSERT_EQ(f.sql("CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v)"), "");
  ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('x'), ('y')"), "");
  ASSERT_EQ(f.sql("INSERT INTO a VALUES (10, 'z')"), "");
  ASSERT_EQ(f.sql("DELETE FROM a WHERE id = 10"), "");
  ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('w')"), "");
  EXPECT_EQ(f.sql("SELECT id, v FROM a ORDER BY id"), "1|x\n2|y\n11|w");
  // The backing table holds the watermark (compacted to one row), and
  // sqlite_sequence mirrors it.
  EXPECT_EQ(f.sql("SELECT value, is_called FROM " + backing("a")), "11|1");
  EXPECT_EQ(f.sql("SELECT name, seq FROM sqlite_sequence"), "a|11");
  // Another connection draws after it; a reopen goes on from the log.
  ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('second')", 1), "");
  ASSERT_EQ(f.reopen(), "");
  ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('reopened')"), "");
  EXPECT_EQ(f.sql("SELECT id FROM a WHERE v IN ('second', 'reopened') ORDER BY id"), "12\n13");
  EXPECT_EQ(f.sql("SELECT name, seq FROM sqlite_sequence"), "a|13");

  // Without its implicit sequence the table's INSERT does not compile.
  ASSERT_EQ(f.sql("DROP SEQUENCE __quarn_internal_autoincrement_a"), "");
  EXPECT_EQ(f.sql("INSERT INTO a(v) VALUES ('none')"),
            "error: Internal error: missing implicit sequence for AUTOINCREMENT table \"a\"");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

// Writers in concurrent transactions draw from one sequence: no rowid is
// handed out twice, each commit keeps its rows, and sqlite_sequence ends
// at the largest.
TEST(MvccAutoincrement, ConcurrentWritersNeverShareARowid) {
  MvFile f;
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  ASSERT_EQ(f.sql("CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v)"), "");
  ASSERT_EQ(f.sql("BEGIN CONCURRENT", 1), "");
  ASSERT_EQ(f.sql("BEGIN CONCURRENT", 2), "");
  ASSERT_EQ(f.sql("BEGIN CONCURRENT", 3), "");
  for (int round = 0; round < 3; ++round) {
    // A writer that rolls back after others drew above it leaves a gap.
    if (round == 2) {
      ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('gone')", 3), "");
    }
    ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('one')", 1), "");
    ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('two'), ('two')", 2), "");
  }
  ASSERT_EQ(f.sql("ROLLBACK", 3), "");
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  ASSERT_EQ(f.sql("COMMIT", 2), "");
  EXPECT_EQ(f.sql("SELECT count(*), count(DISTINCT id), max(id) FROM a"), "9|9|10");
  EXPECT_EQ(f.sql("SELECT group_concat(id) FROM (SELECT id FROM a WHERE v = 'one' ORDER BY id)"), "1,4,8");
  EXPECT_EQ(f.sql("SELECT name, seq FROM sqlite_sequence"), "a|10");
  ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('after')"), "");
  EXPECT_EQ(f.sql("SELECT max(id) FROM a"), "11");
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("SELECT count(*), max(id) FROM a"), "10|11");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

// Rowids sqlite_sequence recorded outside the mode are never drawn again:
// the store's start raises each backing table to its sqlite_sequence row,
// once; a level table is left as it is (no change logged at each open).
TEST(MvccAutoincrement, StoreStartCatchesUpWithSqliteSequence) {
  MvFile f(sqlite_made("a") + sqlite_made("b") +
           "INSERT INTO a(v) VALUES ('1'), ('2'), ('3'); DELETE FROM a WHERE id = 3;"
           "INSERT INTO b VALUES (40, 'forty');");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  EXPECT_EQ(f.sql("SELECT value, is_called FROM " + backing("a") + " ORDER BY value"), "1|0\n3|1");
  ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('4')"), "");
  ASSERT_EQ(f.sql("INSERT INTO b(v) VALUES ('41')"), "");
  EXPECT_EQ(f.sql("SELECT id FROM a ORDER BY id"), "1\n2\n4");
  EXPECT_EQ(f.sql("SELECT id FROM b ORDER BY id"), "40\n41");
  EXPECT_EQ(f.sql("SELECT name, seq FROM sqlite_sequence ORDER BY name"), "a|4\nb|41");
  ASSERT_EQ(f.reopen(), "");
  const uint64_t log = file_size(f.log());
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(file_size(f.log()), log);
  ASSERT_EQ(f.sql("INSERT INTO a(v) VALUES ('5')"), "");
  EXPECT_EQ(f.sql("SELECT max(id) FROM a"), "5");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

// A table sqlite3 made has no backing table: it keeps to sqlite_sequence
// in the mode, and its rowids go on as sqlite3 left them.
TEST(MvccAutoincrement, TableWithoutBackingTableKeepsToSqliteSequence) {
  MvFile f("CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v); INSERT INTO s(v) VALUES ('a'), ('b');"
           "DELETE FROM s WHERE id = 2;");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  ASSERT_EQ(f.sql("INSERT INTO s(v) VALUES ('c')"), "");
  EXPECT_EQ(f.sql("SELECT id, v FROM s ORDER BY id"), "1|a\n3|c");
  EXPECT_EQ(f.sql("SELECT name, seq FROM sqlite_sequence"), "s|3");
}

// A schema change reaches other connections' next statements, which
// prepare again; a connection's open transaction keeps the catalog it
// began with, schema cookie included, until it ends.
TEST(MvccSchemaCookie, ChangesReachOtherConnectionsAfterTheirTransaction) {
  MvFile f("CREATE TABLE t(a INTEGER PRIMARY KEY, b); INSERT INTO t VALUES (1, 'one');");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  ASSERT_EQ(f.sql("SELECT * FROM t", 1), "1|one");
  const std::string cookie = f.sql("PRAGMA schema_version", 1);

  // A statement prepared before the change runs after it with the new shape.
  auto held = quarn_core::statement::prepare(f.conns[1], "SELECT * FROM t");
  ASSERT_TRUE(held) << held.error().to_string();
  for (const char* change : {"ALTER TABLE t ADD COLUMN c DEFAULT 'c'", "CREATE TABLE u(x)", "INSERT INTO u VALUES (7)"}) {
    ASSERT_EQ(f.sql(change), "");
  }
  // The next statement prepared there sees the new table at once.
  EXPECT_EQ(f.sql("SELECT x FROM u", 1), "7");
  auto rows = (*held)->run_collect_rows();
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].size(), 3u);
  EXPECT_NE(f.sql("PRAGMA schema_version", 1), cookie);

  ASSERT_EQ(f.sql("BEGIN", 1), "");
  ASSERT_EQ(f.sql("SELECT * FROM t", 1), "1|one|c");
  const std::string inside = f.sql("PRAGMA schema_version", 1);
  ASSERT_EQ(f.sql("ALTER TABLE t DROP COLUMN c"), "");
  ASSERT_EQ(f.sql("CREATE TABLE w(y)"), "");
  EXPECT_EQ(f.sql("SELECT * FROM t", 1), "1|one|c");
  EXPECT_EQ(f.sql("PRAGMA schema_version", 1), inside);
  EXPECT_EQ(f.sql("SELECT * FROM w", 1), "error: Parse error: no such table: w");
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  EXPECT_EQ(f.sql("SELECT * FROM t", 1), "1|one");
  EXPECT_EQ(f.sql("SELECT count(*) FROM w", 1), "0");
  EXPECT_EQ(f.sql("PRAGMA schema_version", 1), f.sql("PRAGMA schema_version"));
}

// Writers commit on their own connections while another one changes the
// schema: each table made before a writer's statement is there for it (a
// catalog noted as current must not outlive a publication), every commit
// counts once, and the file sqlite3 reads afterwards holds all of it.
TEST(MvccSchemaCookie, ConcurrentCommitsBesideSchemaChanges) {
  MvFile f("CREATE TABLE t(a INTEGER PRIMARY KEY, c INTEGER); INSERT INTO t VALUES (1, 0), (2, 0), (3, 0);");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  constexpr int kWriters = 3, kTables = 20;
  std::vector<std::shared_ptr<quarn_core::Connection>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(f.connect());
  std::atomic<int> created{0};
  std::atomic<int> missing{0}, stuck{0}, checked{0};
  std::mutex first_mutex;
  std::string first_missing;
  std::vector<int> commits(kWriters, 0);
  std::vector<std::thread> pool;
  for (int w = 0; w < kWriters; ++w) {
    pool.emplace_back([&, w] {
      const auto& c = writers[w];
      // Until the last table is there, and a few commits past it.
      for (int after = 0; after < 20;) {
        const int seen = created.load();
        if (seen == kTables) ++after;
        if (seen > 0) {
          checked.fetch_add(1);
          if (auto e = quarn_test::run(c, "SELECT count(*) FROM u" + std::to_string(seen)); !e.empty()) {
            missing.fetch_add(1);
            std::lock_guard lock(first_mutex);
            if (first_missing.empty()) first_missing = "u" + std::to_string(seen) + ": " + e;
          }
        }
        for (int attempt = 0;; ++attempt) {
          if (attempt > 20000) {
            stuck.fetch_add(1);
            return;
          }
          // A transaction the schema change or another writer made stale
          // is begun again.
          if (quarn_test::run(c, "BEGIN CONCURRENT") != "") continue;
          if (quarn_test::run(c, "UPDATE t SET c = c + 1 WHERE a = " + std::to_string(w + 1)) == "" &&
              quarn_test::run(c, "COMMIT") == "")
            break;
          if (!c->auto_commit.load()) (void)quarn_test::run(c, "ROLLBACK");
          std::this_thread::yield();
        }
        ++commits[w];
        std::this_thread::yield();
      }
    });
  }
  // The schema change takes the store's exclusive write and so waits out
  // the writers' commits: it is tried again while busy.
  std::string refused;
  auto change = [&](const std::string& sql) {
    for (int attempt = 0; refused.empty(); ++attempt) {
      const std::string r = f.sql(sql);
      if (r.empty()) return;
      if (r != "error: Database is busy" || attempt > 100000) refused = sql + ": " + r;
      std::this_thread::yield();
    }
  };
  for (int i = 1; i <= kTables; ++i) {
    const std::string n = std::to_string(i);
    change("CREATE TABLE u" + n + "(x)");
    change("INSERT INTO u" + n + " VALUES (" + n + ")");
    created.store(i);
  }
  if (!refused.empty()) created.store(kTables);
  for (auto& t : pool) t.join();
  ASSERT_EQ(refused, "");
  EXPECT_EQ(missing.load(), 0) << "of " << checked.load() << ", first " << first_missing;
  EXPECT_EQ(stuck.load(), 0);
  std::string want;
  for (int w = 0; w < kWriters; ++w) want += std::to_string(w + 1) + "|" + std::to_string(commits[w]) + "\n";
  want += std::to_string(kTables);
  const std::string tables = "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'u%'";
  EXPECT_EQ(f.sql("SELECT a, c FROM t ORDER BY a") + "\n" + f.sql(tables), want);
  ASSERT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
  writers.clear();
  f.close();
  EXPECT_EQ(db_test::sqlite(f.path, "SELECT a, c FROM t ORDER BY a; " + tables + "; PRAGMA integrity_check;"), want + "\nok");
}

}  // namespace
