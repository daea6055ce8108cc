// DELETE compiled from SQL and run here, checked against the sqlite3
// command as a black box (sqlite_script_check.h).
#include <gtest/gtest.h>

#include "sqlite_script_check.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// The statements run in order on the same rows, so each one depends on what the earlier ones left.
// In u, LIMIT 2 OFFSET 1 leaves four rows, the max(x) delete leaves three, and the count(*) bound
// is then 3 - 2 = 1. Moving a line changes what later ones match.
TEST(Delete, WhereIndexesAndLimits) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Column g is computed from b and is also a key of t_g, so removing a row means working out g
  // again to find its index entry: b = 50 gives key 100.
  DatabaseOptions generated;
  generated.enable_generated_columns = 1;
  // The script ends with t empty, and the closing counts name their index with INDEXED BY, so an
  // entry left behind in t_g or t_part would show as a nonzero count.
  check_against_sqlite(
      {"delete",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INT, c, g AS (b * 2));"
       "CREATE UNIQUE INDEX t_lower ON t(lower(a));"
       "CREATE INDEX t_part ON t(b) WHERE b > 10;"
       "CREATE INDEX t_g ON t(g, c);"
       "CREATE TABLE u(x, y);"
       "INSERT INTO t(id, a, b, c) VALUES(1, 'A', 1, 'x'), (2, 'b', 11, 'y'), (3, 'C', 12, 'z'), (4, 'd', 5, NULL),"
       " (5, 'e', 50, 1), (6, 'f', 60, 2), (7, 'g', 70, 3);"
       "INSERT INTO u VALUES(1, 1), (2, 2), (3, 3), (4, 4), (5, 5), (6, 6);",
       {"t", "u"},
       {"DELETE FROM t WHERE id = 1",
        "DELETE FROM t WHERE rowid = '2'",
        "DELETE FROM t WHERE id = 99",
        "DELETE FROM t WHERE b > 60",
        "DELETE FROM t WHERE lower(a) = 'c'",
        "DELETE FROM u LIMIT 2 OFFSET 1",
        "DELETE FROM u WHERE x IN (SELECT max(x) FROM u)",
        "DELETE FROM u WHERE x > (SELECT count(*) FROM u) - 2",
        "DELETE FROM t AS q WHERE q.c IS NULL",
        "DELETE FROM t WHERE 0",
        "DELETE FROM t WHERE nope = 1",
        "DELETE FROM nowhere",
        "WITH k(v) AS (SELECT 5) DELETE FROM t WHERE id IN (SELECT v FROM k)",
        "DELETE FROM u",
        "DELETE FROM t"},
       "SELECT count(*) FROM t INDEXED BY t_g; SELECT count(*) FROM t INDEXED BY t_part WHERE b > 10;",
       generated});
}

TEST(Delete, ReturningChangesAndRefusals) {
  SchemaDb db("CREATE TABLE t(id INTEGER PRIMARY KEY, a, b);"
              "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID;"
              "CREATE TABLE __quarn_internal_x(a);"
              "CREATE VIEW v AS SELECT a FROM t;"
              "INSERT INTO t VALUES(1, 1, 'x'), (2, 2, 'y'), (3, 3, 'z'), (4, 4, 'w');");
  ASSERT_TRUE(db.conn);
  auto rows = [&](const std::string& sql) { return rows_of(db.conn, sql, RowsStyle{.row_end = ";"}); };
  // RETURNING reports values of rows being removed; id is the rowid, hence 3 * 10 = 30.
  EXPECT_EQ(rows("DELETE FROM t WHERE id >= 3 RETURNING id, b, rowid * 10"), "3|z|30;4|w|40;");
  // Must directly follow the two-row DELETE, since changes() reports the latest one on this
  // connection.
  EXPECT_EQ(rows("SELECT changes()"), "2;");
  EXPECT_EQ(rows("DELETE FROM t WHERE id = 1 RETURNING *"), "1|1|x;");
  EXPECT_EQ(rows("SELECT id FROM t"), "2;");
  // Some names are written in another case than the message expects, so these also pin the
  // lower-case spelling in errors.
  const std::pair<const char*, const char*> cases[] = {
      {"DELETE FROM SQLITE_MASTER", "table sqlite_master may not be modified"},
      {"DELETE FROM __QUARN_INTERNAL_x", "table __quarn_internal_x may not be modified"},
      {"DELETE FROM Missing", "no such table: missing"},
      {"DELETE FROM w", "DELETE from WITHOUT ROWID tables is not supported"},
      {"DELETE FROM t ORDER BY a LIMIT 1", "ORDER BY clause is not supported in DELETE"},
      {"DELETE FROM t RETURNING t.*", "RETURNING may not use \"TABLE.*\" wildcards"},
      {"DELETE FROM v", "cannot modify v because it is a view"},
      {"UPDATE v SET a = 1", "cannot modify v because it is a view"},
      {"INSERT INTO v VALUES(1)", "cannot modify v because it is a view"},
  };
  for (const auto& [sql, text] : cases) {
    // A statement that succeeds ends the test here, before error() is read.
    auto r = statement::execute(db.conn, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_NE(r.error().to_string().find(text), std::string::npos) << sql << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace quarn_test
