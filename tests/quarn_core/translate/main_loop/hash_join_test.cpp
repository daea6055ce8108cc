// Hash joins end to end: which joins the planner hashes, their results
// against sqlite3's with hash joins on, off and with a budget small enough
// to make every build spill, and FULL OUTER JOIN with its refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "quarn_core/connection.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

const char* const kSetup =
    "CREATE TABLE a(id INTEGER PRIMARY KEY, k INTEGER, t TEXT, n TEXT COLLATE NOCASE, v);\n"
    "CREATE TABLE b(id INTEGER PRIMARY KEY, k, t TEXT, n TEXT, w REAL);\n"
    "CREATE TABLE c(x, y);\n"
    "CREATE TABLE ix(id INTEGER PRIMARY KEY, k INTEGER, z);\n"
    "CREATE INDEX ix_k ON ix(k);\n"
    "INSERT INTO a VALUES (1, 1, 'x', 'Abc', 10), (2, 2, '2', 'abc', NULL), (3, NULL, 'y', NULL, 3.5),\n"
    "  (4, 2, 'z', 'B', 'q'), (5, 7, '7', 'b ', 1), (6, 1, NULL, 'c', 2);\n"
    "INSERT INTO b VALUES (1, 1, 'x', 'ABC', 0.5), (2, '2', 'Z', 'b', NULL), (3, 2, 2, NULL, 1), (4, NULL, NULL, 'c', 2),\n"
    "  (5, 9, 'y', 'C', -1), (6, 1.0, '7', 'abc', 3), (7, '1', 'q', 'x', 4);\n"
    "INSERT INTO c VALUES (1, 'p'), (2, 'q'), (NULL, 'r'), (9, 's'), (2, NULL);\n"
    "INSERT INTO ix VALUES (1, 1, 'i'), (2, 2, 'j'), (3, 5, 'k');\n"
    "CREATE TABLE r(id INTEGER PRIMARY KEY, k, f REAL);\n"
    "INSERT INTO r VALUES (1, 1, 3), (2, 2, 2.5), (3, 9, NULL), (4, 2, -1);\n"
    "ALTER TABLE r ADD COLUMN h DEFAULT 'dflt';\n"
    "INSERT INTO r VALUES (5, 1, 7, 'own');\n";

// Every query under the three settings equals sqlite3's rows as a multiset
// (FULL OUTER joins without an index for the key are hash joins under
// every setting).
void expect_same_rows_every_way(const SqlDb& db, const std::vector<std::string>& queries) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  auto& conn = *db.connection();
  struct Setting {
    const char* name;
    bool enabled;
    uint64_t budget;
  };
  for (const Setting s : {Setting{"hash joins", true, 64u << 20}, Setting{"no hash joins", false, 64u << 20},
                          Setting{"spilling hash joins", true, 64}}) {
    conn.hash_joins_enabled = s.enabled;
    conn.hash_join_mem_budget = s.budget;
    for (const auto& q : queries) {
      EXPECT_EQ(sorted_lines(db.text(q)), sorted_lines(db.sqlite_text(q))) << s.name << ": " << q;
    }
  }
  conn.hash_joins_enabled = true;
  conn.hash_join_mem_budget = 64u << 20;
}

TEST(HashJoin, ResultsMatchSqlite) {
  SqlDb db(kSetup);
  expect_same_rows_every_way(
      db, {"SELECT * FROM a JOIN b ON a.k = b.k", "SELECT * FROM a, b WHERE b.k = a.k AND a.t = b.t",
           "SELECT a.id, b.id FROM a JOIN b ON a.t = b.t", "SELECT a.id, b.id FROM a JOIN b ON a.n = b.n",
           "SELECT a.id, b.id FROM a JOIN b ON b.n = a.n", "SELECT a.id, b.id FROM a JOIN b ON a.t = b.n COLLATE NOCASE",
           "SELECT a.id, b.id FROM a JOIN b ON a.v = b.w", "SELECT a.id, c.y FROM a JOIN c ON c.x = a.k + 1",
           "SELECT * FROM a JOIN b ON a.k = b.k WHERE a.v > 1 AND b.w IS NOT NULL",
           "SELECT * FROM a JOIN b ON a.k = b.k AND a.t < b.t",
           "SELECT a.id, b.id, c.y FROM a JOIN b ON a.k = b.k JOIN c ON c.x = b.k",
           "SELECT * FROM a LEFT JOIN b ON a.k = b.k", "SELECT * FROM a LEFT JOIN b ON a.k = b.k AND b.w > 0",
           "SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.id IS NULL",
           "SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE a.v IS NOT NULL",
           "SELECT a.id, b.id, c.y FROM a LEFT JOIN b ON a.k = b.k LEFT JOIN c ON c.x = b.id",
           "SELECT a.id, b.id, c.y FROM a LEFT JOIN b ON a.k = b.k JOIN c ON c.x = a.id",
           "SELECT * FROM a FULL JOIN b ON a.k = b.k", "SELECT * FROM a FULL OUTER JOIN b ON a.t = b.t AND b.w > 0",
           "SELECT a.id, b.id FROM a FULL JOIN b ON a.n = b.n", "SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE a.v > 1",
           "SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE a.id IS NULL OR b.id IS NULL",
           "SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE a.v IS NULL",
           "SELECT a.id, b.id, c.y FROM a FULL JOIN b ON a.k = b.k JOIN c ON c.x = b.id",
           "SELECT a.id, b.id, c.y FROM a FULL JOIN b ON a.k = b.k LEFT JOIN c ON c.x = a.id",
           "SELECT * FROM c FULL JOIN c AS d ON c.x = d.x", "SELECT * FROM c FULL JOIN ix ON c.x = ix.k",
           "SELECT count(*), sum(b.id), count(a.id) FROM a FULL JOIN b ON a.k = b.k",
           "SELECT DISTINCT a.k FROM a JOIN b ON a.k = b.k",
           "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k ORDER BY a.id, b.id LIMIT 3 OFFSET 1",
           "SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.k ORDER BY 1, 2 LIMIT 4 OFFSET 2",
           "SELECT a.k, count(*) FROM a FULL JOIN b ON a.k = b.k GROUP BY a.k",
           "SELECT * FROM a WHERE a.k IN (SELECT b.k FROM b JOIN c ON c.x = b.k)",
           // A hash join inside a subquery that runs once per outer row.
           "SELECT c.y, s.i, s.j FROM c, (SELECT a.id AS i, b.id AS j FROM a FULL JOIN b ON a.k = b.k) AS s",
           "SELECT c.y, (SELECT count(*) FROM a JOIN b ON a.k = b.k WHERE b.w > c.x) FROM c",
           "SELECT c.y, s.n FROM c JOIN (SELECT a.k AS k, count(*) AS n FROM a LEFT JOIN b ON a.k = b.k GROUP BY a.k) "
           "AS s ON s.k = c.x",
           // The build row's columns as its hash entries carry them: REAL
           // columns holding integers, defaults of rows older than their
           // column, the rowid, the NULL build side of a probe row without a partner, and the
           // values an aggregate shows when no row passed.
           "SELECT r.id, r.f, r.h, r.rowid, c.y FROM r JOIN c ON c.x = r.k",
           "SELECT c.y, r.id, r.f, r.h FROM c JOIN r ON c.x = r.k",
           "SELECT r.f + 1, c.y FROM r JOIN c ON c.x = r.k",
           "SELECT r.id, r.f, r.h, c.y FROM r FULL JOIN c ON c.x = r.k",
           "SELECT r.id, r.f, c.y FROM r LEFT JOIN c ON c.x = r.k",
           "SELECT max(r.f), c.y FROM r JOIN c ON c.x = r.k"});
  // No row passes: the aggregate's other columns are NULL, not the values
  // of the last match.
  if (!have_sqlite3()) return;
  for (const std::string q : {"SELECT r.f, r.h, count(*) FROM r JOIN c ON c.x = r.k WHERE c.y = 'none'",
                              "SELECT c.y, r.id, count(*) FROM r JOIN c ON c.x = r.k WHERE r.f > 100"}) {
    ASSERT_NE(plan_texts(db, q)[0].find("HASH JOIN"), std::string::npos) << q;
    EXPECT_EQ(db.text(q), db.sqlite_text(q)) << q;
  }
}

// Thousands of rows on both sides, so that a budget of a few KiB keeps some
// partitions in memory and sends the rest, with the probe rows set aside
// for them, through spill files: those probe rows come back with their
// columns (texts, blobs, reals, NULLs, a column's default older than the
// row) and rowid, not re-read from their table. Keys repeat on both sides
// and some are NULL; one table is empty.
const char* const kSpill =
    "CREATE TABLE big(id INTEGER PRIMARY KEY, k, t TEXT, bl BLOB, f REAL);\n"
    "CREATE TABLE dup(id INTEGER PRIMARY KEY, k INTEGER, s TEXT COLLATE NOCASE);\n"
    "CREATE TABLE none(id INTEGER PRIMARY KEY, k);\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)\n"
    "  INSERT INTO big SELECT i * 3, CASE WHEN i % 17 = 0 THEN NULL WHEN i % 5 = 0 THEN (i % 400) * 1.0 "
    "ELSE i % 400 END, CASE WHEN i % 7 = 0 THEN NULL ELSE printf('t%05d-%s', i, substr('abcdefghij', 1, i % 10)) "
    "END, CASE WHEN i % 3 = 0 THEN x'' ELSE zeroblob(i % 9) END, i / 4.0 FROM n;\n"
    "ALTER TABLE big ADD COLUMN d DEFAULT 'old';\n"
    "INSERT INTO big VALUES (9001, 5, 'new', x'00ff', -0.5, 'new');\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)\n"
    "  INSERT INTO dup SELECT i, CASE WHEN i % 23 = 0 THEN NULL ELSE i % 300 END, 'S' || (i % 13) FROM n;\n";

TEST(HashJoin, SpilledProbeRowsKeepTheirColumns) {
  SqlDb db(kSpill);
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  auto& conn = *db.connection();
  const std::vector<std::string> queries = {
      // Reals as text: the sqlite3 shell shows some (100.5) a digit off.
      "SELECT big.id, typeof(big.k), CAST(big.k AS INTEGER), big.t, hex(big.bl), printf('%.2f', big.f), big.d, "
      "dup.id, dup.s FROM big JOIN dup ON big.k = dup.k",
      "SELECT dup.id, dup.s, big.rowid, big.t, big.d FROM dup JOIN big ON dup.k = big.k",
      "SELECT big.id, big.t, dup.id FROM big JOIN dup ON big.k = dup.k AND big.t > dup.s WHERE big.f < 600",
      "SELECT big.id, big.d, dup.id FROM big LEFT JOIN dup ON big.k = dup.k",
      "SELECT dup.id, dup.s, big.id, big.t FROM dup LEFT JOIN big ON dup.k = big.k",
      "SELECT big.id, big.t, dup.id, dup.s FROM big FULL JOIN dup ON big.k = dup.k",
      "SELECT count(*), sum(big.id), sum(length(big.t)), count(dup.id) FROM big JOIN dup ON big.k = dup.k",
      "SELECT count(*), max(big.t), min(dup.s) FROM big JOIN dup ON big.k = dup.k GROUP BY big.k",
      "SELECT big.id, none.id FROM big JOIN none ON big.k = none.k",
      "SELECT big.id, none.id FROM none JOIN big ON big.k = none.k",
      "SELECT big.id, none.id FROM big LEFT JOIN none ON big.k = none.k",
      "SELECT big.id, none.id FROM big FULL JOIN none ON big.k = none.k",
  };
  for (const uint64_t budget : {uint64_t{64}, uint64_t{6} << 10, uint64_t{64} << 20}) {
    conn.hash_join_mem_budget = budget;
    for (const auto& q : queries) {
      EXPECT_EQ(sorted_lines(db.text(q)), sorted_lines(db.sqlite_text(q))) << budget << ": " << q;
    }
  }
  conn.hash_join_mem_budget = 64u << 20;
}

// Whether the plan of each query hash-joins a table, and which.
TEST(HashJoin, PlanChoice) {
  SqlDb db(kSetup);
  struct Case {
    const char* sql;
    const char* hash;  // the expected "HASH JOIN" row, or "" for none
  };
  const Case cases[] = {
      {"SELECT * FROM a JOIN b ON a.k = b.k", "HASH JOIN b"},
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k", "HASH JOIN b LEFT-JOIN"},
      {"SELECT * FROM a FULL JOIN b ON a.k = b.k", "HASH JOIN b LEFT-JOIN"},
      // The index on the key serves the FULL OUTER JOIN's seeks.
      {"SELECT * FROM c FULL JOIN ix ON c.x = ix.k", ""},
      {"SELECT * FROM c FULL JOIN c AS d ON c.x = d.x", "HASH JOIN c AS d LEFT-JOIN"},
      // An index or the rowid serves the equality.
      {"SELECT * FROM c JOIN ix ON c.x = ix.k", ""},
      {"SELECT * FROM c JOIN b ON c.x = b.id", ""},
      // No equality, or the same table on both sides.
      {"SELECT * FROM a JOIN b ON a.k < b.k", ""},
      {"SELECT * FROM c JOIN c AS d ON c.x = d.x", ""},
      {"SELECT * FROM a JOIN b NOT INDEXED ON a.k = b.k", ""},
      {"SELECT * FROM a JOIN b USING (k)", ""},
      // A correlated subquery reads rows the build does not leave in place.
      {"SELECT (SELECT count(*) FROM c WHERE c.x = a.v) FROM a JOIN b ON a.k = b.k", ""},
  };
  for (const auto& c : cases) {
    const auto texts = plan_texts(db, c.sql);
    std::string hashed;
    for (const auto& t : texts) {
      if (t.starts_with("HASH JOIN")) hashed = t;
    }
    EXPECT_EQ(hashed, c.hash) << c.sql;
  }
  // The probe loop, then the build table (the one its filter makes
  // smaller), which has no loop of its own.
  EXPECT_EQ(plan_texts(db, "SELECT * FROM b JOIN a ON a.k = b.k WHERE a.v > 1"),
            (std::vector<std::string>{"HASH JOIN b", "SCAN a"}));
  db.connection()->hash_joins_enabled = false;
  for (const auto& t : plan_texts(db, "SELECT * FROM a JOIN b ON a.k = b.k")) EXPECT_FALSE(t.starts_with("HASH"));
}

// Three tables with statistics: p and q, joined first, are few enough rows
// to be joined once into the build input of a hash join with r.
const char* const kChain =
    "CREATE TABLE p(id INTEGER PRIMARY KEY, x INTEGER, name TEXT);\n"
    "CREATE TABLE q(id INTEGER PRIMARY KEY, pid INTEGER, y INTEGER, w REAL);\n"
    "CREATE TABLE r(id INTEGER PRIMARY KEY, qy INTEGER, z TEXT);\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)\n"
    "  INSERT INTO r SELECT i, i % 700, 'z' || (i % 11) FROM n;\n"
    "INSERT INTO q SELECT id, id % 90, id % 650, (id % 7) * 1.0 FROM r WHERE id <= 1200;\n"
    "INSERT INTO p SELECT id, id % 9, 'p' || id FROM r WHERE id <= 90;\n"
    "INSERT INTO q VALUES (5000, NULL, NULL, NULL), (5001, 3, 12, NULL);\n"
    "INSERT INTO r VALUES (9000, NULL, NULL);\n"
    "ANALYZE;\n";

TEST(HashJoin, MaterializedBuildInput) {
  SqlDb db(kChain);
  const std::string q = "SELECT p.name, q.w, r.z FROM p JOIN q ON q.pid = p.id JOIN r ON r.qy = q.y WHERE p.x = 3";
  const auto plan = plan_texts(db, q);
  std::string text;
  for (const auto& row : plan) text += row + "\n";
  EXPECT_NE(text.find("MATERIALIZE hash build input for q"), std::string::npos) << text;
  EXPECT_NE(text.find("HASH JOIN r"), std::string::npos) << text;
  expect_same_rows_every_way(
      db, {q, "SELECT p.id, q.id, r.id, p.rowid, q.rowid FROM p JOIN q ON q.pid = p.id JOIN r ON r.qy = q.y WHERE p.x = 3",
           // Terms over the covered tables and the probe, or over the probe
           // alone, after the match.
           "SELECT p.id, r.id FROM p JOIN q ON q.pid = p.id JOIN r ON r.qy = q.y WHERE p.x = 3 AND r.id % 3 = p.id % 3",
           "SELECT p.id, r.id FROM p JOIN q ON q.pid = p.id JOIN r ON r.qy = q.y WHERE p.x = 3 AND r.z = 'z3'",
           "SELECT p.id, q.id, r.id FROM p JOIN q ON q.pid = p.id LEFT JOIN r ON r.qy = q.y AND p.id > 20 WHERE p.x = 3",
           "SELECT p.id, count(*), max(r.z) FROM p JOIN q ON q.pid = p.id JOIN r ON r.qy = q.y WHERE p.x = 3 GROUP BY p.id",
           "SELECT DISTINCT p.name, r.z FROM p JOIN q ON q.pid = p.id JOIN r ON r.qy = q.y WHERE p.x = 3",
           "SELECT q.w, p.name, count(*) FROM p JOIN q ON q.pid = p.id JOIN r ON r.qy = q.y WHERE p.x = 3 AND r.z = 'none'",
           "SELECT p.name, r.id FROM p JOIN q ON q.pid = p.id JOIN r ON r.qy = q.y WHERE p.x = 3 ORDER BY r.id DESC LIMIT 5"});
}

TEST(HashJoin, FullOuterRefusals) {
  SqlDb db(kSetup);
  EXPECT_EQ(db.error("SELECT * FROM a FULL JOIN b ON a.k < b.k"),
            "Planning error: FULL OUTER JOIN requires an equality condition in the ON clause");
  EXPECT_EQ(db.error("SELECT * FROM a FULL JOIN b ON 1"),
            "Planning error: FULL OUTER JOIN requires an equality condition in the ON clause");
  EXPECT_EQ(db.error("SELECT * FROM a FULL JOIN b ON a.k = b.k FULL JOIN c ON c.x = b.k"),
            "Planning error: FULL OUTER JOIN chaining is not yet supported");
  EXPECT_EQ(db.error("SELECT (SELECT count(*) FROM c WHERE c.x = a.v) FROM a FULL JOIN b ON a.k = b.k"),
            "Planning error: FULL OUTER JOIN is not supported with correlated subqueries that reference the joined "
            "tables");
}

}  // namespace
}  // namespace quarn_test
