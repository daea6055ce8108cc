// What the multi-version mode refuses, against the real store, with the
// texts it gives: virtual tables, REINDEX, WITHOUT ROWID tables, and DDL
// outside the store's exclusive transaction.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/quarn_core/mvcc/mv_file.h"

namespace {

using mvcc_test::MvFile;

// What the mode refuses, with its texts.
TEST(MvccRefusals, SchemaChangesTheModeRefuses) {
  MvFile f("CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE INDEX tb ON t(b);"
           "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES (1, 'x');");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE VIRTUAL TABLE v USING fts5(a)", "error: Parse error: Virtual tables are not supported in MVCC mode"},
      {"REINDEX tb", "error: Parse error: REINDEX is not supported in MVCC mode"},
      {"REINDEX", "error: Parse error: REINDEX is not supported in MVCC mode"},
      {"SELECT * FROM w", "error: Parse error: WITHOUT ROWID tables are not supported in MVCC mode"},
      {"INSERT INTO w VALUES (2, 'y')", "error: Parse error: WITHOUT ROWID tables are not supported in MVCC mode"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(f.sql(sql), want) << sql;

  // DDL needs the store's exclusive transaction; a concurrent one may
  // still write rows.
  ASSERT_EQ(f.sql("BEGIN CONCURRENT"), "");
  EXPECT_EQ(f.sql("CREATE TABLE x(a)"),
            "error: Transaction error: DDL statements require an exclusive transaction (use BEGIN instead of BEGIN "
            "CONCURRENT)");
  EXPECT_EQ(f.sql("DROP INDEX tb"),
            "error: Transaction error: DDL statements require an exclusive transaction (use BEGIN instead of BEGIN "
            "CONCURRENT)");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (5, 'five')"), "");
  ASSERT_EQ(f.sql("COMMIT"), "");
  EXPECT_EQ(f.sql("SELECT a, b FROM t"), "5|five");
  EXPECT_EQ(f.sql("SELECT count(*) FROM sqlite_schema WHERE name = 'x'"), "0");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

}  // namespace
