// The multi-version mode's copies and neighbours: VACUUM INTO of a database
// in the mode, a fresh database attached under one in the mode, and the
// mode over an in-memory database.
#include <gtest/gtest.h>

#include <string>

#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/mvcc/mv_file.h"
#include "tests/quarn_core/statement/sql_rows.h"

namespace {

using namespace quarn_core;
using mvcc_test::MvFile;

const char* const kSetup =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
    "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');";

// Some rows in the B-trees (checkpointed), others only in the version store
// and the logical log, a table and an index made in the mode: the copy
// holds every committed row, opens in the mode, and sqlite3 reads it once
// the copy's mode ends, with the source's header fields (the copy's own
// transaction set them, and its checkpoint wrote them to page 1).
TEST(MvccVacuumInto, TheCopyHoldsEveryCommittedRow) {
  MvFile f(std::string(kSetup) + "PRAGMA default_cache_size = 123;");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (4, 'four')"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  for (const char* q : {"INSERT INTO t VALUES (5, 'five')", "UPDATE t SET b = 'uno' WHERE a = 1",
                        "DELETE FROM t WHERE a = 2", "CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT)",
                        "CREATE INDEX uv ON u(v)", "INSERT INTO u VALUES (1, 'a'), (2, 'b')", "PRAGMA user_version = 7"}) {
    ASSERT_EQ(f.sql(q), "") << q;
  }
  ASSERT_EQ(f.sql("BEGIN", 1), "");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (6, 'uncommitted')", 1), "");
  const std::string want_t = "1|uno\n3|three\n4|four\n5|five";
  const std::string want_u = "1|a\n2|b";
  const std::string copy = f.dir / "copy.db";
  ASSERT_EQ(f.sql("VACUUM INTO '" + copy + "'"), "");
  ASSERT_EQ(f.sql("ROLLBACK", 1), "");
  EXPECT_EQ(f.sql("VACUUM INTO '" + copy + "'"), "error: Parse error: output file already exists: " + copy);
  f.close();

  MvFile c;
  c.path = copy;
  ASSERT_EQ(c.open(), "");
  EXPECT_EQ(c.sql("PRAGMA journal_mode"), "mvcc");
  EXPECT_EQ(c.sql("SELECT a, b FROM t ORDER BY a"), want_t);
  EXPECT_EQ(c.sql("SELECT k, v FROM u ORDER BY k"), want_u);
  EXPECT_EQ(c.sql("SELECT k FROM u INDEXED BY uv WHERE v >= 'a' ORDER BY v"), "1\n2");
  EXPECT_EQ(c.sql("SELECT count(*) FROM sqlite_schema WHERE name = '__quarn_internal_mvcc_meta'"), "1");
  EXPECT_EQ(c.sql("PRAGMA user_version"), "7");
  EXPECT_EQ(c.sql("PRAGMA integrity_check"), "ok");
  ASSERT_EQ(c.sql("INSERT INTO u VALUES (3, 'c')"), "");
  ASSERT_EQ(c.reopen(), "");
  EXPECT_EQ(c.sql("SELECT k, v FROM u ORDER BY k"), want_u + "\n3|c");
  ASSERT_EQ(c.sql("PRAGMA journal_mode = wal"), "wal");
  c.close();
  EXPECT_EQ(db_test::sqlite(copy, "PRAGMA integrity_check; SELECT a, b FROM t ORDER BY a; SELECT k, v FROM u ORDER BY k;"
                                  "SELECT b FROM t INDEXED BY tb ORDER BY b; PRAGMA user_version;"
                                  "PRAGMA default_cache_size;"),
            "ok\n" + want_t + "\n" + want_u + "\n3|c\nfive\nfour\nthree\nuno\n7\n123");
}

// An in-memory database in the mode: its store has no metadata table and
// no file to replay, rows go through the store, and a checkpoint copies
// them into the B-trees (without a metadata row) and empties the log; a
// second in-memory database is a world of its own.
TEST(MvccInMemory, TheModeRunsOverAnInMemoryDatabase) {
  mvcc_test::Opener opener;
  for (const char* path : {":memory:", "file::memory:"}) {
    SCOPED_TRACE(path);
    auto db = db_test::open_path(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto c = (*db)->connect();
    ASSERT_TRUE(c) << c.error().to_string();
    auto q = [&](const std::string& sql) { return quarn_test::rows_of(*c, sql); };
    ASSERT_EQ(q("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    ASSERT_TRUE((*db)->mv_store() && (*db)->mv_store()->versions());
    EXPECT_EQ(q("SELECT count(*) FROM sqlite_schema WHERE name = '__quarn_internal_mvcc_meta'"), "0");
    ASSERT_EQ(q("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"), "");
    ASSERT_EQ(q("CREATE INDEX tb ON t(b)"), "");
    ASSERT_EQ(q("INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')"), "");
    ASSERT_EQ(q("BEGIN"), "");
    ASSERT_EQ(q("UPDATE t SET b = 'uno' WHERE a = 1"), "");
    ASSERT_EQ(q("DELETE FROM t WHERE a = 2"), "");
    ASSERT_EQ(q("COMMIT"), "");
    EXPECT_EQ(q("SELECT a, b FROM t ORDER BY a"), "1|uno\n3|three");
    EXPECT_EQ(q("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
    EXPECT_GT(std::stoll(q("SELECT rootpage FROM sqlite_schema WHERE name = 't'")), 1);
    EXPECT_EQ((*db)->mv_store()->versions()->rows.len(), 0u) << "the B-trees hold every row now";
    EXPECT_EQ(q("INSERT INTO t VALUES (4, 'four')"), "");
    EXPECT_EQ(q("SELECT a FROM t INDEXED BY tb WHERE b > 'a' ORDER BY b"), "4\n3\n1");
    EXPECT_EQ(q("PRAGMA integrity_check"), "ok");
    auto other = db_test::open_path(path);
    ASSERT_TRUE(other);
    auto oc = (*other)->connect();
    ASSERT_TRUE(oc);
    EXPECT_EQ(quarn_test::rows_of(*oc, "CREATE TABLE t(x)"), "");
    EXPECT_EQ(quarn_test::rows_of(*oc, "SELECT count(*) FROM t"), "0");
    EXPECT_FALSE((*other)->mv_store());
    (void)(*oc)->close();
    ASSERT_EQ(q("PRAGMA journal_mode = wal"), "wal");
    EXPECT_EQ(q("SELECT a, b FROM t ORDER BY a"), "1|uno\n3|three\n4|four");
    (void)(*c)->close();
  }
}

}  // namespace
