// Union scans: an OR whose every branch bounds an indexed column (or the
// rowid) reads the table through one seek per branch, merged in a row set
// so each row comes once; the OR itself is still tested on every row.
// Rows equal sqlite3's with the union scan and without it (NOT INDEXED).
#include <gtest/gtest.h>

#include "quarn_core/vdbe/insn.h"
#include "sql_harness.h"

namespace quarn_test {
namespace {

const char* const kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c, d);\n"
    "CREATE INDEX t_a ON t(a);\n"
    "CREATE INDEX t_b ON t(b);\n"
    "CREATE INDEX t_cd ON t(c, d);\n"
    "CREATE TABLE u(k INTEGER PRIMARY KEY, x INTEGER, y TEXT);\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)\n"
    "  INSERT INTO t SELECT i, i % 17, 'b' || (i % 23), i % 5, i % 7 FROM n;\n"
    "INSERT INTO t VALUES (201, NULL, NULL, NULL, NULL), (202, 3, 'b3', 3, 3);\n"
    "INSERT INTO u VALUES (1, 3, 'b4'), (2, 5, 'b5'), (3, NULL, 'b1'), (4, 16, NULL);\n";

TEST(MultiIndex, UnionOfSeeksForAnOr) {
  SqlDb db(kSetup);
  struct Case {
    std::string where;
    std::string plan;  // the row of t
  };
  const std::vector<Case> cases = {
      {"a = 1 OR b = 'b2'", "MULTI-INDEX OR t (t_a, t_b)"},
      {"a = 1 OR id = 7", "MULTI-INDEX OR t (t_a, PRIMARY KEY)"},
      {"(a = 1 AND d > 2) OR b = 'b2'", "MULTI-INDEX OR t (t_a, t_b)"},
      {"a = 1 OR b = 'b2' OR c = 4", "MULTI-INDEX OR t (t_a, t_b, t_cd)"},
      {"a = 1 OR (a > 10 AND a <= 12)", "MULTI-INDEX OR t (t_a, t_a)"},
      {"a = 1 OR id BETWEEN 5 AND 9", "MULTI-INDEX OR t (t_a, PRIMARY KEY)"},
      {"a = 3 OR b = 'b3'", "MULTI-INDEX OR t (t_a, t_b)"},
      // A branch without a usable index: the table is scanned.
      {"a = 1 OR d = 2", "SCAN t"},
      {"a = 1 OR a IS NULL", "SCAN t"},
  };
  for (const auto& c : cases) {
    const std::string sql = "SELECT id, a, b FROM t WHERE " + c.where;
    const auto plan = plan_texts(db, sql);
    ASSERT_FALSE(plan.empty()) << sql;
    EXPECT_EQ(plan[0], c.plan) << sql;
    if (!have_sqlite3()) continue;
    const std::string want = db.sqlite_text(sql + " ORDER BY 1");
    EXPECT_EQ(db.text(sql + " ORDER BY 1"), want) << sql;
    EXPECT_EQ(db.text("SELECT id, a, b FROM t NOT INDEXED WHERE " + c.where + " ORDER BY 1"), want) << sql;
  }
}

TEST(MultiIndex, UnionScansInsideJoins) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqlDb db(kSetup);
  // The branches' keys come from the outer row; the row set starts empty
  // for each one.
  for (const std::string q : {
           "SELECT u.k, t.id FROM u, t WHERE t.a = u.x OR t.b = u.y",
           "SELECT u.k, t.id FROM u CROSS JOIN t WHERE t.a = u.x OR t.b = u.y",
           "SELECT u.k, t.id FROM u LEFT JOIN t ON t.a = u.x OR t.b = u.y",
           "SELECT u.k, (SELECT count(*) FROM t WHERE t.a = u.x OR t.id = u.k) FROM u",
           "SELECT u.k, u.x FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.a = u.x OR t.b = u.y)",
       }) {
    EXPECT_EQ(db.text(q + " ORDER BY 1, 2"), db.sqlite_text(q + " ORDER BY 1, 2")) << q;
  }
  // A loop left early leaves rows in the set: the next run starts empty.
  for (const std::string q : {
           "SELECT u.k, (SELECT t.id FROM t WHERE t.a = u.x OR t.b = u.y ORDER BY t.id LIMIT 1) FROM u ORDER BY 1",
           "SELECT u.k, (SELECT t.id FROM t WHERE t.a = u.x OR t.b = u.y LIMIT 1 OFFSET 2) IS NOT NULL FROM u",
       }) {
    EXPECT_EQ(db.text(q), db.sqlite_text(q)) << q;
  }
  EXPECT_EQ(plan_texts(db, "SELECT u.k, t.id FROM u CROSS JOIN t WHERE t.a = u.x OR t.b = u.y"),
            (std::vector<std::string>{"SCAN u", "MULTI-INDEX OR t (t_a, t_b)"}));
}

}  // namespace
}  // namespace quarn_test
