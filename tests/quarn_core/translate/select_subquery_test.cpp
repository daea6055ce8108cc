// Subqueries in expressions (EXISTS, IN, scalar and row values, correlated
// or not), compiled by translate and run end to end, each result compared
// with sqlite3 over the same data; then the planning errors and the shape
// of the program (Once around uncorrelated subqueries).
#include <gtest/gtest.h>

#include <random>

#include "sql_harness.h"

namespace quarn_test {
namespace {

const char* const kSetup =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d INT);\n"
    "INSERT INTO t VALUES (1, 'x', 1.5, 3), (2, 'y', NULL, 1), (3, 'x', 2.5, 3), (4, NULL, 1.5, NULL),\n"
    "  (5, 'y', -1, 2), (6, 'X', 7, 2), (7, 'z', 0, NULL);\n"
    "CREATE TABLE u(k, v TEXT COLLATE NOCASE, w INT);\n"
    "INSERT INTO u VALUES (1, 'one', 10), (3, 'three', 30), (3, 'drei', 31), ('2', 'Y', NULL), (NULL, 'n', 5);\n"
    "CREATE INDEX u_k ON u(k);\n"
    "CREATE TABLE empty(a, b);\n";

void expect_same_as_sqlite(const SqlDb& db, const std::vector<std::string>& queries) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  for (const auto& q : queries) EXPECT_EQ(db.text(q), db.sqlite_text(q)) << q;
}

TEST(SelectSubquery, ExistsAndScalarMatchSqlite) {
  SqlDb db(kSetup);
  expect_same_as_sqlite(
      db, {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.a) ORDER BY a",
           "SELECT a FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.k = t.a) ORDER BY a",
           "SELECT EXISTS (SELECT 1 FROM empty), NOT EXISTS (SELECT * FROM empty), EXISTS (SELECT 1)",
           "SELECT a, EXISTS (SELECT 1 FROM u WHERE w > t.a * 5) FROM t ORDER BY a",
           "SELECT a, (SELECT v FROM u WHERE u.k = t.a ORDER BY w) FROM t ORDER BY a",
           "SELECT (SELECT max(a) FROM t), (SELECT count(*) FROM empty), (SELECT a FROM empty)",
           "SELECT a FROM t WHERE c > (SELECT avg(c) FROM t) ORDER BY 1",
           "SELECT a, (SELECT count(*) FROM t AS i WHERE i.a < t.a) FROM t ORDER BY 2 DESC, 1",
           "SELECT a FROM t WHERE (SELECT count(*) FROM u WHERE u.k = t.a) = 2",
           "SELECT (SELECT v FROM u ORDER BY w DESC LIMIT 1 OFFSET 1)",
           "SELECT (SELECT w FROM u LIMIT 0), (SELECT w FROM u ORDER BY w LIMIT 5), (SELECT w FROM u ORDER BY w LIMIT -1)",
           "SELECT (SELECT 1, 2) = (1, 2), (SELECT k, w FROM u ORDER BY w) < (3, 0)",
           "SELECT a FROM t WHERE (d, b) = (SELECT 3, 'x') ORDER BY a",
           "SELECT b, (SELECT count(*) FROM u WHERE u.w > t.d) FROM t WHERE a < 4 ORDER BY a",
           "SELECT a FROM t ORDER BY (SELECT w FROM u WHERE u.k = t.a), a",
           "SELECT d, count(*) FROM t WHERE a > (SELECT min(k) FROM u) GROUP BY d ORDER BY d",
           "SELECT d, count(*) FROM t GROUP BY d HAVING count(*) > (SELECT count(*) FROM empty) + 1 ORDER BY d",
           "SELECT sum(a), (SELECT max(w) FROM u) FROM t",
           "SELECT a FROM t LIMIT (SELECT count(*) FROM u WHERE w > 9) OFFSET (SELECT 1)",
           "SELECT x.a, y.a FROM t AS x, t AS y WHERE y.a = x.a + 1 AND EXISTS (SELECT 1 FROM u WHERE u.k = y.a) ORDER BY 1",
           "SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE EXISTS (SELECT 1 FROM t AS z WHERE z.a = u.k AND z.d = t.d)) ORDER BY a",
           "SELECT a, (SELECT (SELECT t.a + u.w) FROM u WHERE u.k = 1) FROM t ORDER BY a",
           "SELECT t.a, u.v FROM t LEFT JOIN u ON u.k = t.a AND u.w > (SELECT min(w) FROM u) ORDER BY 1, 2",
           "SELECT (SELECT a FROM t WHERE a > 10) IS NULL FROM empty",
           "VALUES ((SELECT max(w) FROM u)), (EXISTS (SELECT 1 FROM empty))",
           "SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE k = t.a LIMIT 1 OFFSET 1) ORDER BY a",
           // The outer loop reads u through a covering index only: the
           // subqueries read u's column and rowid from that index.
           "SELECT k, (SELECT b FROM t WHERE t.a = u.k), (SELECT count(*) FROM t WHERE t.a < u.rowid) FROM u "
           "WHERE k > 0 ORDER BY 1, 3"});
}

// IN with a NULL on either side and an empty set: NULL IN (empty) is 0 and
// NOT IN (empty) is 1; a NULL in the set makes a miss NULL.
TEST(SelectSubquery, InMatchesSqlite) {
  SqlDb db(kSetup);
  expect_same_as_sqlite(
      db, {"SELECT a FROM t WHERE a IN (SELECT k FROM u) ORDER BY a",
           "SELECT a FROM t WHERE a NOT IN (SELECT k FROM u) ORDER BY a",
           "SELECT a FROM t WHERE a NOT IN (SELECT k FROM u WHERE k IS NOT NULL) ORDER BY a",
           "SELECT a, a IN (SELECT k FROM u), a NOT IN (SELECT k FROM u) FROM t ORDER BY a",
           "SELECT NULL IN (SELECT k FROM u WHERE 0), NULL NOT IN (SELECT a FROM empty), NULL IN (SELECT k FROM u)",
           "SELECT d, d IN (SELECT w / 10 FROM u) FROM t ORDER BY a",
           "SELECT b, b IN (SELECT v FROM u), b COLLATE NOCASE IN (SELECT v FROM u) FROM t ORDER BY a",
           "SELECT '3' IN (SELECT k FROM u), 3 IN (SELECT v FROM u), '1' IN (SELECT a FROM t), 2 IN (SELECT k FROM u)",
           "SELECT a FROM t WHERE (a, d) IN (SELECT k, w / 10 FROM u) ORDER BY a",
           "SELECT a FROM t WHERE (a, b) NOT IN (SELECT a, b FROM t WHERE a > 3) ORDER BY a",
           "SELECT a FROM t WHERE a IN (SELECT k FROM u WHERE w > t.d * 10) ORDER BY a",
           "SELECT a FROM t WHERE a IN (SELECT DISTINCT k FROM u ORDER BY k LIMIT 1) ORDER BY a",
           "SELECT a FROM t WHERE d IN (SELECT count(*) FROM u GROUP BY k) ORDER BY a",
           "SELECT count(*) FROM t WHERE a IN (SELECT k FROM u) AND b NOT IN (SELECT v FROM u WHERE v IS NOT NULL)",
           // As a condition an unknown IN is false: OR, NOT, IS NULL and CASE
           // still see the NULL of a set that holds one.
           "SELECT a FROM t WHERE d IN (SELECT k FROM u) OR a = 2 ORDER BY a",
           "SELECT a FROM t WHERE NOT (d IN (SELECT k FROM u)) ORDER BY a",
           "SELECT a FROM t WHERE (d IN (SELECT k FROM u)) IS NULL ORDER BY a",
           "SELECT a, CASE WHEN d IN (SELECT k FROM u) THEN 1 ELSE 0 END FROM t ORDER BY a",
           "SELECT x.a FROM t AS x JOIN t AS y ON y.a = x.a AND x.d IN (SELECT k FROM u) ORDER BY x.a"});
}

// A generated mix of subquery shapes in every clause, each checked against
// sqlite3: correlated and not, IN and NOT IN over sets with NULLs, EXISTS.
TEST(SelectSubquery, GeneratedMatchSqlite) {
  SqlDb db(kSetup);
  const std::vector<std::string> subs = {
      "(SELECT w FROM u WHERE u.k = t.a ORDER BY w LIMIT 1)",
      "(SELECT count(*) FROM u WHERE u.w > t.d)",
      "(SELECT max(k) FROM u)",
      "(SELECT min(w) FROM u WHERE u.v = t.b)",
      "EXISTS (SELECT 1 FROM u WHERE u.k = t.d)",
      "NOT EXISTS (SELECT 1 FROM u WHERE u.w < t.a)",
      "t.a IN (SELECT k FROM u)",
      "t.d NOT IN (SELECT k FROM u)",
      "t.d IN (SELECT k FROM u WHERE k IS NOT NULL)",
      "t.b IN (SELECT v FROM u WHERE u.w > t.a)",
      "t.d NOT IN (SELECT a FROM empty)",
  };
  std::mt19937 rng(45);
  auto pick = [&] { return subs[rng() % subs.size()]; };
  std::vector<std::string> queries;
  for (int i = 0; i < 60; ++i) {
    switch (i % 4) {
      case 0: queries.push_back("SELECT a, " + pick() + " FROM t ORDER BY a"); break;
      case 1: queries.push_back("SELECT a FROM t WHERE " + pick() + " OR " + pick() + " ORDER BY a"); break;
      case 2: queries.push_back("SELECT a, b FROM t ORDER BY " + pick() + ", a"); break;
      default:
        queries.push_back("SELECT d, count(*) FROM t WHERE NOT " + pick() + " GROUP BY d HAVING " +
                          "count(*) > (SELECT count(*) FROM empty) ORDER BY d");
    }
  }
  expect_same_as_sqlite(db, queries);
}

// A correlated subquery in the result columns, HAVING or ORDER BY of a
// grouped query runs once per group, reading that group's values (a
// compound one too); its own aggregates stay its own. One inside an
// aggregate's argument runs for every row.
TEST(SelectSubquery, PerGroupSubqueriesMatchSqlite) {
  SqlDb db(kSetup);
  expect_same_as_sqlite(
      db, {"SELECT d, (SELECT count(*) FROM u WHERE u.k = t.d), count(*) FROM t GROUP BY d ORDER BY d",
           "SELECT d, sum((SELECT count(*) FROM u WHERE u.k <= t.a)) FROM t GROUP BY d ORDER BY d",
           "SELECT d, count(*) FILTER (WHERE a IN (SELECT k FROM u)) FROM t GROUP BY d ORDER BY d",
           "SELECT d FROM t GROUP BY d HAVING d IN (SELECT k FROM u WHERE u.w > t.d UNION SELECT 2) ORDER BY d",
           "SELECT d, d IN (SELECT k FROM u WHERE u.k <= t.d EXCEPT SELECT 1) FROM t GROUP BY d ORDER BY d",
           "SELECT d FROM t GROUP BY d HAVING d IN (SELECT k FROM u UNION ALL SELECT t.d + 0 INTERSECT SELECT 2) "
           "ORDER BY d",
           "SELECT d, count(*) FROM t GROUP BY d HAVING count(*) > (SELECT count(*) FROM u WHERE u.k = t.d) ORDER BY d",
           "SELECT b, sum(a) FROM t GROUP BY b ORDER BY (SELECT max(w) FROM u WHERE u.v = t.b), b",
           "SELECT d FROM t GROUP BY d HAVING EXISTS (SELECT 1 FROM u WHERE u.k = t.d) ORDER BY d",
           "SELECT d, max(a) FROM t GROUP BY d HAVING d IN (SELECT k FROM u WHERE w > t.d) ORDER BY 1",
           "SELECT b, count(*) FROM t GROUP BY b HAVING (SELECT count(*) FROM u WHERE u.w >= t.d) > 0 "
           "ORDER BY (SELECT count(*) FROM u WHERE u.k < t.d) DESC, b"});
}

TEST(SelectSubquery, PlanningErrors) {
  SqlDb db(kSetup);
  EXPECT_EQ(db.error("SELECT a FROM t WHERE (a, b) IN (SELECT k FROM u)"),
            "Parse error: sub-select returns 1 columns - expected 2");
  EXPECT_EQ(db.error("SELECT a FROM t WHERE a IN (SELECT k, w FROM u)"),
            "Parse error: sub-select returns 2 columns - expected 1");
  EXPECT_EQ(db.error("SELECT a FROM t LIMIT (SELECT t.a)"), "Parse error: no such table: t");
  EXPECT_EQ(db.error("SELECT count(*) FROM t HAVING (SELECT count(*) FROM u WHERE u.k = max(t.a)) > 0"),
            "Parse error: correlated subqueries in HAVING clause are not supported yet");
  EXPECT_EQ(db.error("SELECT a FROM t WHERE (SELECT k, w FROM u)"),
            "Parse error: where clause expression must return 1 value, got 2");
  EXPECT_EQ(db.error("SELECT a FROM t WHERE (SELECT nope FROM u)"), "Parse error: no such column: nope");
  // GROUP BY reads only its own query's tables, also through a subquery.
  EXPECT_EQ(db.error("SELECT (SELECT count(*) FROM u GROUP BY t.a) FROM t"), "Parse error: no such column: t.a");
  EXPECT_EQ(db.error("SELECT (SELECT count(*) FROM u GROUP BY (SELECT t.d)) FROM t"), "Parse error: no such column: t.d");
  EXPECT_EQ(db.error("SELECT (SELECT count(*) FROM u GROUP BY (SELECT u.w)) FROM t"), "");
}

// A scalar subquery reads one row: LIMIT ? keeps its bound value, capped at
// one, so 0 gives NULL and anything else the first row, not the last.
TEST(SelectSubquery, ScalarLimitOfAParameter) {
  SqlDb db(kSetup);
  for (const int64_t bound : {0, 1, 3, -1}) {
    auto program = db.prepare("SELECT (SELECT w FROM u ORDER BY w DESC LIMIT ?)");
    ASSERT_TRUE(program) << program.error().to_string();
    ProgramState state(program->prepared->max_registers, program->prepared->cursor_ref.size(), nullptr);
    state.bind_at(1, Value::integer(bound));
    auto rows = run_on_connection(*program, state, *db.connection());
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    if (bound == 0) {
      EXPECT_TRUE((*rows)[0][0].is_null());
    } else {
      ASSERT_TRUE((*rows)[0][0].is_integer()) << bound;
      EXPECT_EQ((*rows)[0][0].as_integer(), 31) << bound;

    }
  }
}

// An uncorrelated subquery runs once behind Once; a correlated one runs
// for every row of the table it reads, with no Once.
TEST(SelectSubquery, OnceOnlyForUncorrelated) {
  SqlDb db(kSetup);
  auto count_once = [&](const char* sql) {
    auto p = db.prepare(sql);
    EXPECT_TRUE(p) << sql;
    size_t n = 0;
    if (p) {
      for (const auto& i : p->prepared->insns) n += get_if<insn::Once>(&i) != nullptr;
    }
    return n;
  };
  EXPECT_EQ(count_once("SELECT a FROM t WHERE a > (SELECT min(k) FROM u)"), 1u);
  EXPECT_EQ(count_once("SELECT a FROM t WHERE a > (SELECT min(k) FROM u WHERE u.w > t.d)"), 0u);
  EXPECT_EQ(count_once("SELECT a FROM t WHERE a IN (SELECT k FROM u) AND EXISTS (SELECT 1 FROM empty)"), 2u);
}

// Subqueries of one VALUES row that read columns of the same row, found by
// its rowid, share one run (one body that returns to its readers); any
// that could find several rows, or that compute more than a column, keep
// their own.
TEST(SelectSubquery, OneRowValuesShareTheSearchOfOneRow) {
  SqlDb db(kSetup);
  auto count_bodies = [&](const std::string& sql) {
    auto p = db.prepare(sql);
    EXPECT_TRUE(p) << sql;
    size_t n = 0;
    if (p) {
      for (const auto& i : p->prepared->insns) n += get_if<insn::Return>(&i) != nullptr;
    }
    return n;
  };
  const struct {
    const char* values;
    size_t runs;
  } cases[] = {
      {"(SELECT b FROM t WHERE a = ?1), coalesce((SELECT c FROM t WHERE a = ?1), 0) + 1", 1},
      {"(SELECT b FROM t WHERE t.a = 2), (SELECT rowid FROM t WHERE 2 = a)", 2},
      {"(SELECT b FROM t WHERE a = 2), (SELECT t.c FROM t WHERE a = 2)", 1},
      {"(SELECT b FROM t WHERE d = 3), (SELECT c FROM t WHERE d = 3)", 2},
      {"(SELECT b FROM t WHERE a = 1), (SELECT c FROM t WHERE a = 2)", 2},
      {"(SELECT max(b) FROM t WHERE a = 1), (SELECT c FROM t WHERE a = 1)", 2},
      {"(SELECT b FROM t WHERE a = abs(-1)), (SELECT c FROM t WHERE a = abs(-1))", 2},
      {"(SELECT w FROM u WHERE k = 3), (SELECT v FROM u WHERE k = 3)", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_bodies(std::string("INSERT INTO empty VALUES(") + c.values + ")"), c.runs) << c.values;
  }
}

}  // namespace
}  // namespace quarn_test
