// FROM-clause subqueries, views and common table expressions, run end to
// end and compared with sqlite3: read as coroutines, materialized when an
// inner loop reads them, joined LEFT, nested, and the WITH errors.
#include <gtest/gtest.h>

#include "sql_harness.h"

namespace quarn_test {
namespace {

const char* const kSetup =
    "CREATE TABLE t(a INTEGER, b TEXT);\n"
    "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z'), (2, 'y'), (NULL, 'n');\n"
    "CREATE TABLE u(a INTEGER, b TEXT COLLATE NOCASE);\n"
    "INSERT INTO u VALUES (2, 'Y'), (4, 'w'), (5, 'x');\n"
    "CREATE VIEW v1 AS SELECT a, b FROM t WHERE a > 1;\n"
    "CREATE VIEW v2(p, q) AS SELECT a * 10, b FROM u;\n"
    "CREATE VIEW v3 AS SELECT p FROM v2 WHERE q <> 'w';\n";

void expect_same_as_sqlite(const SqlDb& db, const std::vector<std::string>& queries) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  for (const auto& q : queries) EXPECT_EQ(db.text(q), db.sqlite_text(q)) << q;
}

TEST(SelectFromSubquery, MatchesSqlite) {
  SqlDb db(kSetup);
  expect_same_as_sqlite(
      db, {"SELECT * FROM (SELECT a, b FROM t WHERE a < 3) ORDER BY 1, 2",
           "SELECT s.b, count(*) FROM (SELECT a, b FROM t) AS s GROUP BY s.b ORDER BY 1",
           "SELECT x.a, y.a FROM (SELECT a FROM t) AS x, (SELECT a FROM u) AS y WHERE x.a = y.a ORDER BY 1",
           "SELECT t.a, s.c FROM t LEFT JOIN (SELECT a, count(*) AS c FROM u GROUP BY a) AS s ON s.a = t.a ORDER BY 1, 2",
           "SELECT count(*), sum(a) FROM (SELECT a FROM t UNION SELECT a FROM u)",
           "SELECT * FROM (SELECT a FROM t ORDER BY a DESC LIMIT 2) ORDER BY 1",
           "SELECT * FROM (VALUES (1, 'a'), (2, 'b')) ORDER BY 1 DESC",
           "SELECT a FROM (SELECT a FROM (SELECT a FROM t WHERE a IS NOT NULL) WHERE a > 1) ORDER BY 1",
           "SELECT b FROM (SELECT b FROM u) WHERE b = 'y'", "SELECT * FROM v1 ORDER BY a, b", "SELECT p, q FROM v2 ORDER BY p",
           "SELECT * FROM v3 ORDER BY 1", "SELECT v1.a, v2.p FROM v1, v2 WHERE v2.p = v1.a * 10 ORDER BY 1",
           "SELECT a FROM t WHERE a IN (SELECT a FROM v1) ORDER BY 1",
           "SELECT (SELECT max(m) FROM (SELECT a * 2 AS m FROM u WHERE u.a > t.a)) FROM t ORDER BY 1",
           "WITH c AS (SELECT a, b FROM t WHERE a > 1) SELECT * FROM c ORDER BY a, b",
           "WITH c(x) AS (SELECT a FROM t), d AS (SELECT x * 2 AS y FROM c) SELECT count(*), sum(y) FROM d",
           "WITH c AS (SELECT a FROM u) SELECT count(*) FROM t WHERE a IN (SELECT a FROM c)",
           "WITH c AS (SELECT a FROM t) SELECT count(*), (SELECT count(*) FROM c) FROM c AS x, c AS y",
           "WITH c AS MATERIALIZED (SELECT a FROM t) SELECT count(*) FROM c",
           "WITH c AS (SELECT a FROM t) SELECT a FROM c UNION SELECT a + 10 FROM c ORDER BY 1",
           "SELECT * FROM (SELECT a FROM t) AS x LEFT JOIN (SELECT a FROM u) AS y ON x.a = y.a ORDER BY 1, 2"});
}

// A subquery an inner loop reads with an equality against the tables
// before it is materialized once and sought through an automatic index
// built from its rows, not scanned for every outer row; affinities,
// collations, NULLs, LEFT JOIN, compounds and shared CTEs keep their
// results.
TEST(SelectFromSubquery, SoughtThroughAnAutomaticIndex) {
  SqlDb db(std::string(kSetup) +
           "INSERT INTO t VALUES ('2', 'texty'), (4, 'W');\n"
           "CREATE TABLE big(k INTEGER, v TEXT);\n"
           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200)\n"
           "INSERT INTO big SELECT i % 50, 'v' || i FROM c;\n");
  const std::vector<std::string> queries = {
      "SELECT big.k, s.b FROM big, (SELECT a, b FROM t WHERE b <> 'n') AS s WHERE s.a = big.k ORDER BY 1, 2",
      "SELECT big.v, s.n FROM big JOIN (SELECT a, count(*) AS n FROM u GROUP BY a) AS s ON s.a = big.k ORDER BY 1",
      "SELECT big.v, s.a FROM big LEFT JOIN (SELECT a FROM t UNION SELECT a FROM u) AS s ON s.a = big.k "
      "WHERE big.k < 6 ORDER BY 1, 2",
      "SELECT big.v, s.b FROM big, (SELECT a, b FROM u) AS s WHERE s.b = big.v ORDER BY 1",
      "SELECT count(*) FROM big, (SELECT a, b FROM t) AS s WHERE s.b = 'y' AND s.a = big.k",
      "WITH c AS (SELECT a, b FROM t) SELECT big.v, x.b, y.b FROM big, c AS x, c AS y "
      "WHERE x.a = big.k AND y.a = x.a ORDER BY 1, 2, 3"};
  expect_same_as_sqlite(db, queries);
  bool sought = false;
  for (const auto& r : plan_texts(db, queries[0])) sought = sought || r == "SEARCH s USING AUTOMATIC INDEX (a=?)";
  EXPECT_TRUE(sought) << plan_tree(db, queries[0]);
  // One SELECT is written straight into the index; a compound fills a
  // table the index is then built from.
  auto fills_table = [&](const std::string& sql) {
    auto p = db.prepare(sql);
    EXPECT_TRUE(p) << sql;
    bool table = false;
    if (p) {
      for (const auto& i : p->prepared->insns) {
        if (const auto* o = get_if<insn::OpenEphemeral>(&i)) table = table || o->is_table;
      }
    }
    return table;
  };
  EXPECT_FALSE(fills_table(queries[0]));
  EXPECT_TRUE(fills_table(queries[2]));
}

// A subquery stored before it is read (materialized, limited, distinct,
// grouped, a compound, a shared CTE) keeps its values as it yields them:
// its column's affinity applies to comparisons, not to what is stored. The
// SQLite of sqlite3 3.40 converted them on the way in; the current one, as
// here, does not.
TEST(SelectFromSubquery, StoredRowsKeepTheirValues) {
  SqlDb db(
      "CREATE TABLE t(x, n NUMERIC, tx TEXT);\n"
      "INSERT INTO t VALUES (6.0, 6.0, 6), ('7', '7', '7');\n"
      "CREATE TABLE u(k);\n"
      "INSERT INTO u VALUES (6), ('7');\n");
  const std::pair<const char*, const char*> cases[] = {
      {"WITH s AS MATERIALIZED (SELECT CAST(x AS NUMERIC) AS c FROM t) SELECT c, typeof(c) FROM s",
       "6.0|'real'\n7|'integer'"},
      {"SELECT u.k, c, typeof(c) FROM u JOIN (SELECT CAST(x AS NUMERIC) AS c FROM t LIMIT 5) ON c = u.k",
       "6|6.0|'real'\n'7'|7|'integer'"},
      {"SELECT c, typeof(c) FROM (SELECT DISTINCT CAST(x AS NUMERIC) AS c FROM t) JOIN u ON u.k = 6",
       "6.0|'real'\n7|'integer'"},
      {"SELECT c, typeof(c) FROM (SELECT CAST(x AS NUMERIC) AS c FROM t GROUP BY x) JOIN u ON u.k = 6",
       "6.0|'real'\n7|'integer'"},
      {"SELECT c, typeof(c) FROM (SELECT CAST(x AS NUMERIC) AS c FROM t UNION SELECT 8.0) JOIN u ON u.k = 6",
       "6.0|'real'\n7|'integer'\n8.0|'real'"},
      {"SELECT c, typeof(c) FROM (SELECT n AS c FROM t UNION ALL SELECT 8.0) JOIN u ON u.k = 6",
       "6|'integer'\n7|'integer'\n8.0|'real'"},
      {"SELECT c, typeof(c) FROM (SELECT tx AS c FROM t UNION ALL SELECT 8) JOIN u ON u.k = 6",
       "'6'|'text'\n'7'|'text'\n8|'integer'"},
      {"WITH s AS (SELECT CAST(x AS NUMERIC) AS c FROM t) SELECT a.c, typeof(a.c) FROM s AS a JOIN s AS b ON a.c = b.c",
       "6.0|'real'\n7|'integer'"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(db.text(sql), want) << sql;
}

// A view or subquery flattened into the right side of a LEFT JOIN keeps the
// value of its constant scalar subquery for the matches after a NULL row:
// the NULL row stands in for the right side's columns, not for the subquery
// computed once. sqlite3 3.40 read NULL there for every later match of a
// flattened right side; the current SQLite, as here, reads the count. The
// shapes 3.40 answers alike (not flattened, no NULL row before the first
// match, plain JOIN, the term in WHERE) are checked against sqlite3.
TEST(SelectFromSubquery, LeftJoinNullRowLeavesConstantSubquery) {
  SqlDb db(
      "CREATE TABLE t(a INTEGER);\n"
      "INSERT INTO t VALUES (1), (2), (3);\n"
      "CREATE TABLE u(b);\n"
      "INSERT INTO u VALUES (10), (20);\n"
      "CREATE VIEW v AS SELECT b, (SELECT count(*) FROM t) AS n FROM u;\n"
      "CREATE VIEW vw AS SELECT b, (SELECT count(*) FROM t) AS n FROM u WHERE b > 15;\n"
      "CREATE VIEW vd AS SELECT DISTINCT b, (SELECT count(*) FROM t) AS n FROM u;\n"
      "CREATE VIEW vg AS SELECT max(b) AS b, (SELECT count(*) FROM t) AS n FROM u;\n");
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT a, b, n FROM t LEFT JOIN v ON a <> 2", "1|10|3\n1|20|3\n2|NULL|NULL\n3|10|3\n3|20|3"},
      {"SELECT a, b, n FROM t LEFT JOIN (SELECT b, (SELECT count(*) FROM t) AS n FROM u) ON a <> 2",
       "1|10|3\n1|20|3\n2|NULL|NULL\n3|10|3\n3|20|3"},
      {"SELECT a, b, n FROM t LEFT JOIN vw ON a <> 2", "1|20|3\n2|NULL|NULL\n3|20|3"},
      {"SELECT a, b, n + a FROM t LEFT JOIN v ON a <> 2 AND n > 0", "1|10|4\n1|20|4\n2|NULL|NULL\n3|10|6\n3|20|6"},
      {"SELECT a, b, n FROM t LEFT JOIN v ON a <> 2 WHERE b IS NULL OR n = 3",
       "1|10|3\n1|20|3\n2|NULL|NULL\n3|10|3\n3|20|3"},
      {"SELECT a, count(n), sum(n) FROM t LEFT JOIN v ON a <> 2 GROUP BY a", "1|2|6\n2|0|NULL\n3|2|6"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(db.text(sql), want) << sql;
  expect_same_as_sqlite(db, {"SELECT a, b, n FROM t LEFT JOIN vd ON a <> 2", "SELECT a, b, n FROM t LEFT JOIN vg ON a <> 2",
                             "SELECT a, b, n FROM t LEFT JOIN v ON a > 1", "SELECT a, b, n FROM t JOIN v ON a <> 2",
                             "SELECT a, b, n FROM t LEFT JOIN v WHERE a <> 2",
                             "SELECT a, b, n FROM t LEFT JOIN v ON a <> 2 WHERE n IS NOT NULL"});
}

TEST(SelectFromSubquery, CteErrors) {
  SqlDb db(kSetup);
  EXPECT_EQ(db.error("WITH c AS (SELECT 1), C AS (SELECT 2) SELECT * FROM c"),
            "Parse error: duplicate WITH table name: C");
  EXPECT_EQ(db.error("WITH c(x, y) AS (SELECT 1) SELECT * FROM c"),
            "Parse error: table c has 1 columns but 2 column names were provided");
  EXPECT_EQ(db.error("WITH c AS (SELECT * FROM c) SELECT * FROM c"), "Parse error: circular reference: c");
  EXPECT_EQ(db.error("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT * FROM c"),
            "Parse error: Recursive CTEs are not yet supported");
  EXPECT_EQ(db.error("SELECT * FROM (SELECT nope FROM t)"), "Parse error: no such column: nope");
}

}  // namespace
}  // namespace quarn_test
