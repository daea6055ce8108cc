// Ranges over indexes sqlite3 built, read here and by sqlite3: the end test
// of each range decides integer keys against integer entries at once and
// leaves every other pair (reals, texts, NULLs, a descending column, a key
// longer than the integer prefix) to the general comparison; either way the
// rows are sqlite3's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../vdbe/schema_program_harness.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Integers around the range ends, a real between two of them, a real that
// equals an integer, texts and NULLs, in an ascending, a descending and a
// two-column index.
const char* kRows =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, v);"
    "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300)"
    " INSERT INTO t SELECT i, i % 23, i % 7, i FROM s;"
    "INSERT INTO t VALUES (1001, 10.5, 3, 1), (1002, 11.0, 3, 2), (1003, 'x', 3, 3), (1004, NULL, 3, 4),"
    " (1005, 10, 3.5, 5), (1006, 10, 'y', 6), (1007, 10, NULL, 7), (1008, -5, 9, 8), (1009, 9223372036854775807, 0, 9);"
    "CREATE INDEX ta ON t(a);"
    "CREATE INDEX td ON t(a DESC);"
    "CREATE INDEX tab ON t(a, b DESC);";

TEST(IndexRange, RangeEndsMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(kRows, false);
  const char* cases[] = {
      "SELECT count(*), sum(v) FROM t INDEXED BY ta WHERE a >= 10 AND a < 12",
      "SELECT count(*), sum(v) FROM t INDEXED BY ta WHERE a > 10 AND a <= 11",
      "SELECT count(*), sum(v) FROM t INDEXED BY ta WHERE a BETWEEN -5 AND 0",
      "SELECT count(*), sum(v) FROM t INDEXED BY ta WHERE a > 20",
      "SELECT count(*), sum(v) FROM t INDEXED BY ta WHERE a >= 10.5 AND a < 11.5",
      "SELECT count(*), sum(v) FROM t INDEXED BY td WHERE a >= 10 AND a < 12",
      "SELECT count(*), sum(v) FROM t INDEXED BY td WHERE a > 10 AND a <= 11",
      "SELECT group_concat(id) FROM (SELECT id FROM t INDEXED BY td WHERE a BETWEEN 21 AND 22 ORDER BY a DESC, id)",
      "SELECT count(*), sum(v) FROM t INDEXED BY tab WHERE a = 10 AND b >= 2 AND b < 5",
      "SELECT count(*), sum(v) FROM t INDEXED BY tab WHERE a = 10 AND b > 3 AND b <= 6",
      "SELECT count(*), sum(v) FROM t INDEXED BY tab WHERE a = 10 AND b BETWEEN 3 AND 3",
      "SELECT count(*), sum(v) FROM t INDEXED BY tab WHERE a >= 9 AND a < 11",
      "SELECT count(*), sum(v) FROM t INDEXED BY ta WHERE a >= 9223372036854775806",
      "SELECT count(*) FROM t AS o WHERE NOT EXISTS (SELECT 1 FROM t AS i INDEXED BY ta WHERE i.a = o.b + 20)",
  };
  // sqlite3 answers first: our open connection would keep it out.
  std::vector<std::string> expected;
  for (const char* sql : cases) expected.push_back(f.sqlite(std::string(sql) + ";"));
  f.open();
  ASSERT_TRUE(f.conn);
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k]);
    EXPECT_EQ(rows_of(f.conn, cases[k]), expected[k]);
  }
}

// Writes whose rows come from an index range: the end test runs on a
// cursor whose tree the statement changes under it (entries deleted, moved
// past the range end or ahead of it), so it must find its position again
// before it compares. The table ends as sqlite3 leaves it.
TEST(IndexRange, RangeEndsUnderWritesMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* writes[] = {
      "DELETE FROM t INDEXED BY ta WHERE a >= 10 AND a < 12",
      "DELETE FROM t INDEXED BY td WHERE a > 3 AND a <= 9",
      "UPDATE t INDEXED BY ta SET a = a + 1 WHERE a >= 5 AND a < 8",
      "UPDATE t INDEXED BY td SET a = a - 30 WHERE a BETWEEN 15 AND 18",
      "DELETE FROM t INDEXED BY tab WHERE a = 10 AND b BETWEEN 2 AND 5",
      "UPDATE t INDEXED BY tab SET b = b + 3 WHERE a = 11 AND b > 1 AND b <= 6",
  };
  const char* checks[] = {
      "SELECT count(*), sum(v), sum(id * (typeof(a) = 'integer')) FROM t",
      "SELECT group_concat(id) FROM (SELECT id FROM t INDEXED BY ta WHERE a BETWEEN -40 AND 30 ORDER BY a, id)",
      "SELECT group_concat(id) FROM (SELECT id FROM t INDEXED BY tab WHERE a BETWEEN 9 AND 12 ORDER BY a, b DESC, id)",
  };
  for (const char* w : writes) {
    SCOPED_TRACE(w);
    std::string script = std::string(w) + ";";
    for (const char* q : checks) script += std::string(q) + ";";
    SchemaDb theirs(kRows, false);
    const std::string expected = theirs.sqlite(script);
    SchemaDb ours(kRows);
    ASSERT_TRUE(ours.conn);
    EXPECT_EQ(rows_of(ours.conn, w), "");
    std::string got;
    for (const char* q : checks) got += (got.empty() ? "" : "\n") + rows_of(ours.conn, q);
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace quarn_test
