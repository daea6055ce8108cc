// ANALYZE writes the sqlite_stat1 rows sqlite3 writes for the same data,
// leaves a file sqlite3 accepts, and the planner statistics follow.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"
#include "quarn_core/stats.h"

namespace quarn_test {
namespace {

std::string sql_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  return rows_of(conn, sql, RowsStyle{"", true});
}

constexpr const char* kStat1 = "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx";

// Tables with and without indexes, NULL keys, a partial and a unique index,
// an empty table, and more rows than one page holds.
constexpr const char* kSetup =
    "CREATE TABLE t(a, b, c);"
    "INSERT INTO t SELECT i % 7, CASE WHEN i % 5 = 0 THEN NULL ELSE i % 11 END, i FROM"
    " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) SELECT i FROM n);"
    "CREATE INDEX ta ON t(a); CREATE INDEX tab ON t(a, b); CREATE UNIQUE INDEX tc ON t(c, a);"
    "CREATE INDEX tnocase ON t(b COLLATE NOCASE);"
    "CREATE TABLE u(x); INSERT INTO u VALUES (1), (2), (3);"
    "CREATE TABLE e(y); CREATE INDEX ey ON e(y);"
    "CREATE TABLE p(z); INSERT INTO p VALUES (1), (2), (2); CREATE INDEX pz ON p(z) WHERE z > 1;";

TEST(Analyze, SameRowsAsSqliteAndAFileItAccepts) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(kSetup, false);
  const std::string theirs = db.dir / "theirs.db";
  std::filesystem::copy_file(db.path, theirs);
  db.open();
  ASSERT_TRUE(db.conn);
  const uint32_t before = db.conn->schema()->schema_version;
  EXPECT_EQ(sql_rows(db.conn, "ANALYZE"), "");
  EXPECT_EQ(db.conn->schema()->schema_version, before + 1);
  const std::string ours = sql_rows(db.conn, kStat1);
  // A second run replaces the rows and leaves the schema alone.
  EXPECT_EQ(sql_rows(db.conn, "ANALYZE"), "");
  EXPECT_EQ(sql_rows(db.conn, kStat1), ours);
  EXPECT_EQ(db.conn->schema()->schema_version, before + 1);

  // The planner sees what was measured.
  const auto* t = db.conn->schema()->analyze_stats.table_stats("t");
  ASSERT_NE(t, nullptr);
  const auto* ta = t->index_stats_of("ta");
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(ta->total_rows, 3000u);
  db.close();

  db_test::sqlite(theirs, "ANALYZE;");
  EXPECT_EQ(ours, db_test::sqlite(theirs, std::string(kStat1) + ";"));
  EXPECT_EQ(db.sqlite(std::string(kStat1) + ";"), db_test::sqlite(theirs, std::string(kStat1) + ";"));
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok");
}

TEST(Analyze, TargetsAndRefusals) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(kSetup);
  ASSERT_TRUE(db.conn);
  const auto& c = db.conn;
  struct Case {
    std::string sql;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"ANALYZE nosuch", "error: no such table or index: nosuch"},
      {"ANALYZE main.nosuch", "error: no such table or index: main.nosuch"},
      {"ANALYZE nodb.t", "error: no such database: nodb"},
      {"ANALYZE U", ""},
      {kStat1, "u||3"},
      {"ANALYZE main.P", ""},
      {kStat1, "p||3\np|pz|2 2\nu||3"},
      // One index alone: the table's other rows stay, and a full index
      // writes no table row.
      {"ANALYZE TA", ""},
      {kStat1, "p||3\np|pz|2 2\nt|ta|3000 429\nu||3"},
      {"ANALYZE main", ""},
      {"SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'e'", "0"},
      {"SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'u'", "1"},
      {"SELECT count(*) FROM sqlite_stat1 WHERE tbl = 't'", "4"},
  };
  for (const auto& k : cases) EXPECT_EQ(sql_rows(c, k.sql), k.rows) << k.sql;
}

TEST(Analyze, NothingToAnalyzeCreatesNothing) {
  SchemaDb db("CREATE TABLE sqlite_sequence_like(x); DROP TABLE sqlite_sequence_like;");
  ASSERT_TRUE(db.conn);
  const uint32_t before = db.conn->schema()->schema_version;
  EXPECT_EQ(sql_rows(db.conn, "ANALYZE"), "");
  EXPECT_EQ(sql_rows(db.conn, "SELECT count(*) FROM sqlite_schema"), "0");
  EXPECT_EQ(db.conn->schema()->schema_version, before);
}

TEST(Analyze, WithoutRowidTablesAreRefused) {
  SchemaDb db("CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES (1, 2);");
  ASSERT_TRUE(db.conn);
  EXPECT_EQ(sql_rows(db.conn, "ANALYZE w"), "error: ANALYZE on tables without rowid is not supported");
}

}  // namespace
}  // namespace quarn_test
