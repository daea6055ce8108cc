// Multi-index scans. A union: an OR whose every branch bounds an indexed
// column (or the rowid), or lists its values with IN, reads the table
// through one seek per branch, merged in a row set so each row comes once;
// the OR itself is still tested on every row. An intersection: AND-ed
// terms that each compare a column leading a different index with a
// constant keep only the rowids every seek found. Rows equal sqlite3's
// with the multi-index scan and without it (NOT INDEXED).
#include <gtest/gtest.h>

#include "quarn_core/connection.h"
#include "quarn_core/schema.h"
#include "quarn_core/stats.h"
#include "quarn_core/vdbe/insn.h"
#include "../sql_harness.h"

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

struct PlanCase {
  std::string where;
  std::string plan;  // the first plan row
};

// Each WHERE over `table` plans as given, and its rows (`columns`) equal
// sqlite3's, also when the table is read without its indexes.
void expect_plans_and_rows(const SqlDb& db, const std::string& columns, const std::string& table,
                           const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) {
    const std::string sql = "SELECT " + columns + " FROM " + table + " WHERE " + c.where;
    const auto plan = plan_texts(db, sql);
    ASSERT_FALSE(plan.empty()) << sql;
    EXPECT_EQ(plan[0], c.plan) << sql;
    if (!have_sqlite3()) continue;
    const std::string want = db.sqlite_text(sql + " ORDER BY 1");
    EXPECT_EQ(db.text(sql + " ORDER BY 1"), want) << sql;
    EXPECT_EQ(db.text("SELECT " + columns + " FROM " + table + " NOT INDEXED WHERE " + c.where + " ORDER BY 1"), want)
        << sql;
  }
}

TEST(MultiIndex, UnionOfSeeksForAnOr) {
  SqlDb db(kSetup);
  const std::vector<PlanCase> cases = {
      {"a = 1 OR b = 'b2'", "MULTI-INDEX OR t (t_a, t_b)"},
      {"a = 1 OR id = 7", "MULTI-INDEX OR t (t_a, PRIMARY KEY)"},
      {"(a = 1 AND d > 2) OR b = 'b2'", "MULTI-INDEX OR t (t_a, t_b)"},
      {"a = 1 OR b = 'b2' OR c = 4", "MULTI-INDEX OR t (t_a, t_b, t_cd)"},
      {"a = 1 OR (a > 10 AND a <= 12)", "MULTI-INDEX OR t (t_a, t_a)"},
      {"a = 1 OR id BETWEEN 5 AND 9", "MULTI-INDEX OR t (t_a, PRIMARY KEY)"},
      {"a = 3 OR b = 'b3'", "MULTI-INDEX OR t (t_a, t_b)"},
      // IN lists: one seek per value, NULLs and repeats skipped.
      {"a = 1 OR b IN ('b2', 'b5', NULL, 'b2')", "MULTI-INDEX OR t (t_a, t_b)"},
      {"a IN (1, 2) OR id IN (7, 300, '9')", "MULTI-INDEX OR t (t_a, PRIMARY KEY)"},
      {"(a IN (3, '4') AND d > 2) OR b = 'b7'", "MULTI-INDEX OR t (t_a, t_b)"},
      {"a IN (1) OR c IN (2, 4)", "MULTI-INDEX OR t (t_a, t_cd)"},
      // A branch seeks as many key columns of its index as it bounds.
      {"(c = 4 AND d = 2) OR a = 1", "MULTI-INDEX OR t (t_cd, t_a)"},
      {"(d > 3 AND c = 4) OR a = 1", "MULTI-INDEX OR t (t_cd, t_a)"},
      {"(c = 4 AND d BETWEEN 2 AND 4 AND a > 3) OR b = 'b1'", "MULTI-INDEX OR t (t_cd, t_b)"},
      // Where every branch's seek tests all of it, the rows are not tested
      // again: the seeks must convert and compare as the OR would.
      {"a = '3' OR b = 4", "MULTI-INDEX OR t (t_a, t_b)"},
      {"a = 3.0 OR a = 3.5 OR b = 'b4'", "MULTI-INDEX OR t (t_a, t_a, t_b)"},
      {"(a > 3 AND a > 15) OR b = 'b4'", "MULTI-INDEX OR t (t_a, t_b)"},
      {"a = NULL OR b = 'b4'", "MULTI-INDEX OR t (t_a, t_b)"},
      {"b = 'B4' COLLATE NOCASE OR a = 16", "SCAN t"},
      {"id IN (1, 2, 2) OR a = 3", "MULTI-INDEX OR t (PRIMARY KEY, t_a)"},
      // A branch without a usable index: the table is scanned.
      {"a = 1 OR d = 2", "SCAN t"},
      {"a = 1 OR a IS NULL", "SCAN t"},
  };
  expect_plans_and_rows(db, "id, a, b", "t", cases);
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
           "SELECT u.k, t.id FROM u, t WHERE t.a IN (u.x, 4) OR t.b IN (u.y, 'b9')",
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

// A wide table with statistics: each equality keeps a twentieth or so of
// the rows, which two index seeks narrow to a few before any row is read.
const char* const kWide =
    "CREATE TABLE w(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d, e, f, g, h, i2, j, k, l, m, n, o, p, q, r, s);\n"
    "CREATE INDEX w_a ON w(a);\n"
    "CREATE INDEX w_b ON w(b);\n"
    "CREATE INDEX w_c ON w(c);\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)\n"
    "  INSERT INTO w(id, a, b, c, d) SELECT i, i % 20, 'b' || (i % 25), (i % 30) * 1.5, i % 4 FROM n;\n"
    "INSERT INTO w(id, a, b, c) VALUES (50001, NULL, NULL, NULL), (50002, 3, 'b3', 4.5);\n"
    "ANALYZE;\n";

// The planner statistics of the file's sqlite_stat1, as ANALYZE run by a
// statement installs them.
void reload_statistics(const SqlDb& db) {
  const auto& conn = db.connection();
  auto current = conn->schema();
  quarn_core::stats::AnalyzeStats fresh;
  auto rows = db.query("SELECT tbl, idx, stat FROM sqlite_stat1");
  ASSERT_TRUE(rows) << rows.error().to_string();
  for (const auto& row : rows->rows) ASSERT_TRUE(quarn_core::stats::load_sqlite_stat1_row(row, *current, fresh));
  auto copy = current->try_clone();
  ASSERT_TRUE(copy);
  auto next = std::make_shared<quarn_core::schema::Schema>(std::move(*copy));
  next->analyze_stats = std::move(fresh);
  conn->set_schema(std::move(next));
}

TEST(MultiIndex, IntersectionOfSeeksForAndedTerms) {
  SqlDb db(kWide);
  reload_statistics(db);
  const std::vector<PlanCase> cases = {
      {"a = 3 AND b = 'b3'", "MULTI-INDEX AND w (w_a, w_b)"},
      {"b = 'b3' AND a = 3", "MULTI-INDEX AND w (w_b, w_a)"},
      {"a = 3 AND b = 'b3' AND d = 1", "MULTI-INDEX AND w (w_a, w_b)"},
      // A third seek of as many rows costs more than the rows it saves.
      {"a = 3 AND b = 'b3' AND c = 4.5", "SEARCH w USING INDEX w_c (c=?)"},
      {"a = 3 AND b = 'nothing'", "MULTI-INDEX AND w (w_a, w_b)"},
      {"a = '3' AND b = 'b3'", "MULTI-INDEX AND w (w_a, w_b)"},
  };
  expect_plans_and_rows(db, "id, a, b, c", "w", cases);
  if (!have_sqlite3()) return;
  // Ranges, the rowid and several terms on one index, whatever the plan.
  for (const std::string where : {"a = 3 AND id > 20000 AND b = 'b3'", "a > 17 AND b = 'b3'",
                                  "a = 3 AND b >= 'b3' AND b < 'b4'", "a BETWEEN 2 AND 3 AND c < 3 AND b = 'b7'",
                                  "id < 100 AND a = 3 AND c = 4.5"}) {
    const std::string sql = "SELECT id, a, b FROM w WHERE " + where + " ORDER BY 1";
    EXPECT_EQ(db.text(sql), db.sqlite_text(sql)) << sql;
  }
}

TEST(MultiIndex, IntersectionVetoesAndJoins) {
  SqlDb db(std::string(kWide) +
           "CREATE TABLE v(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);\n"
           "CREATE INDEX v_a ON v(a);\n"
           "CREATE INDEX v_b ON v(b);\n"
           "CREATE INDEX v_ab ON v(a, b);\n"
           "INSERT INTO v SELECT id, a, b FROM w;\n"
           "CREATE TABLE u(k INTEGER PRIMARY KEY, x INTEGER);\n"
           "INSERT INTO u VALUES (1, 3), (2, 5), (3, NULL);\n"
           "ANALYZE;\n");
  reload_statistics(db);
  // One index whose keys the two terms fill serves them with one seek; two
  // terms on one column, or a term that compares with another table, give
  // no intersection.
  for (const std::string q : {"SELECT id FROM v WHERE a = 3 AND b = 'b3'",
                              "SELECT id FROM w WHERE a = 3 AND a < 10",
                              "SELECT w.id FROM u, w WHERE w.a = 3 AND w.b = 'b' || u.x"}) {
    for (const auto& row : plan_texts(db, q)) EXPECT_EQ(row.find("MULTI-INDEX AND"), std::string::npos) << q << row;
  }
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // The row sets start empty on every run of the inner loop.
  for (const std::string q : {
           "SELECT u.k, w.id FROM u CROSS JOIN w WHERE w.a = 3 AND w.b = 'b3' AND w.d = u.k",
           "SELECT u.k, (SELECT count(*) FROM w WHERE w.a = 3 AND w.b = 'b3' AND w.d > u.k) FROM u",
           "SELECT u.k, (SELECT w.id FROM w WHERE w.a = 3 AND w.b = 'b3' AND w.id > u.k * 1000 ORDER BY w.id LIMIT 1) FROM u",
       }) {
    EXPECT_EQ(db.text(q + " ORDER BY 1, 2"), db.sqlite_text(q + " ORDER BY 1, 2")) << q;
  }
}

}  // namespace
}  // namespace quarn_test
