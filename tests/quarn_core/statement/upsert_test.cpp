// INSERT ... ON CONFLICT DO UPDATE compiled from SQL and run here, checked
// against the sqlite3 command as a black box (sqlite_script_check.h).
#include <gtest/gtest.h>

#include <random>

#include "sqlite_script_check.h"

namespace quarn_test {
namespace {

// Needs no expected values of its own: the same script goes to sqlite3, so refused statements
// belong in it as much as accepted ones. Bad columns, broken constraints and updates whose WHERE
// is false or NULL sit side by side.
TEST(Upsert, DoUpdateRowImages) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Order matters, since later statements rely on rows left by earlier ones. The sixth turns key
  // 'x' into 'qx' and the seventh moves that row to id 10, which the next four then hit, each
  // breaking a different constraint. With 'x' free again, the three-row insert adds it with n = 1
  // and then conflicts with its own new row, giving n = 10. Setting a = 11 on row 3 fits t_part
  // only because the second statement swapped row 2's a from 11 to 3.
  check_against_sqlite(
      {"do update",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, n INT NOT NULL DEFAULT 0, a, b, c CHECK (c IS NULL OR c < 100));"
       "CREATE UNIQUE INDEX t_part ON t(a) WHERE a > 10;"
       "CREATE INDEX t_lower ON t(lower(k));"
       "INSERT INTO t VALUES(1, 'x', 1, 1, 2, NULL), (2, 'y', 1, 11, 3, NULL), (3, 'z', 1, 5, 4, NULL);"
       "CREATE TABLE r(id INTEGER PRIMARY KEY, k UNIQUE, x UNIQUE ON CONFLICT REPLACE);"
       "INSERT INTO r VALUES(1, 'a', 1), (2, 'b', 2), (3, 'c', 3);",
       {"t", "r"},
       {"INSERT INTO t(k, n) VALUES('x', 5) ON CONFLICT(k) DO UPDATE SET n = n + excluded.n",
        "INSERT INTO t(k, a, b) VALUES('y', 0, 0) ON CONFLICT(k) DO UPDATE SET a = b, b = a",
        "INSERT INTO t(k, n) VALUES('z', 7) ON CONFLICT(k) DO UPDATE SET n = excluded.n WHERE excluded.n > t.n",
        "INSERT INTO t(k, n) VALUES('z', 2) ON CONFLICT(k) DO UPDATE SET n = excluded.n WHERE excluded.n > n",
        "INSERT INTO t(k, n) VALUES('z', 3) ON CONFLICT(k) DO UPDATE SET n = excluded.n WHERE NULL",
        "INSERT INTO t(id, k) VALUES(1, 'q') ON CONFLICT(id) DO UPDATE SET k = excluded.k || t.k",
        "INSERT INTO t(id, k) VALUES(1, 'r') ON CONFLICT(id) DO UPDATE SET id = 10",
        "INSERT INTO t(id, k) VALUES(10, 's') ON CONFLICT(id) DO UPDATE SET id = 2",
        "INSERT INTO t(id, k) VALUES(10, 's') ON CONFLICT(id) DO UPDATE SET k = 'y'",
        "INSERT INTO t(id, k) VALUES(10, 's') ON CONFLICT(id) DO UPDATE SET n = NULL",
        "INSERT INTO t(id, k) VALUES(10, 's') ON CONFLICT(id) DO UPDATE SET c = 500",
        "INSERT INTO t(id, k, a) VALUES(3, 'w', 1) ON CONFLICT(id) DO UPDATE SET a = 11",
        "INSERT INTO t(id, k, a) VALUES(3, 'w', 1) ON CONFLICT(id) DO UPDATE SET a = 12",
        "INSERT INTO t(id, k, a) VALUES(2, 'w', 1) ON CONFLICT(id) DO UPDATE SET a = 1",
        "INSERT INTO t(k, n) VALUES('x', 1), ('new', 1), ('x', 1) ON CONFLICT(k) DO UPDATE SET n = n * 10",
        "INSERT INTO t(id, k) VALUES(2, 'x') ON CONFLICT(k) DO UPDATE SET n = 99 ON CONFLICT(id) DO NOTHING",
        "INSERT INTO t(id, k) VALUES(2, 'nk') ON CONFLICT(k) DO UPDATE SET n = 98 ON CONFLICT DO UPDATE SET n = 97",
        "INSERT INTO r VALUES(9, 'a', 9) ON CONFLICT(k) DO UPDATE SET x = 2",
        "INSERT INTO r VALUES(9, 'a', 9) ON CONFLICT(k) DO UPDATE SET x = 3, id = 30 RETURNING *",
        "INSERT INTO t(k) VALUES('x') ON CONFLICT(k) DO UPDATE SET nope = 1",
        "INSERT INTO t(k) VALUES('x') ON CONFLICT(k) DO UPDATE SET n = excluded.nope",
        "INSERT INTO t(k) VALUES('x') ON CONFLICT(k) DO UPDATE SET n = other.n",
        "INSERT INTO t(k) VALUES('x') ON CONFLICT(k) DO UPDATE SET rowid = 50",
        "INSERT INTO t SELECT id + 100, k, n, a, b, c FROM t WHERE id < 3 ON CONFLICT(k) DO UPDATE SET b = excluded.id"}});
}

TEST(Upsert, ReturningGivesTheWrittenRows) {
  SchemaDb db("CREATE TABLE t(id INTEGER PRIMARY KEY, k UNIQUE, n);"
              "INSERT INTO t VALUES(1, 'a', 1);");
  ASSERT_TRUE(db.conn);
  // One row takes each path: 'a' conflicts and becomes n = 1 + 5 = 6 under its old id, while 'b'
  // is inserted and gets id 2.
  auto stmt = statement::prepare(
      db.conn, "INSERT INTO t(k, n) VALUES('a', 5), ('b', 6) ON CONFLICT(k) DO UPDATE SET n = n + excluded.n "
               "RETURNING id, k, n");
  ASSERT_TRUE(stmt) << stmt.error().to_string();
  auto rows = (*stmt)->run_collect_rows();
  ASSERT_TRUE(rows) << rows.error().to_string();
  std::string out;
  for (const auto& row : *rows) out += row[0].to_string() + "|" + row[1].to_string() + "|" + row[2].to_string() + ";";
  // RETURNING must show the stored row after the update, so 6 and not the offered 5, in the order
  // of the VALUES list.
  EXPECT_EQ(out, "1|a|6;2|b|6;");
}

// Random upserts over keys that collide often, against sqlite3.
TEST(Upsert, GeneratedScriptsMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must be positive.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Quoted digits test affinity: in the INT column a, '3' becomes 3 and can collide with a
    // number, while in the untyped c it stays text, which sorts above every number and so falls
    // under t_c's c > 2.
    auto value = [&]() -> std::string {
      switch (pick(5)) {
        case 0: return "NULL";
        case 1: return "'" + std::to_string(pick(5)) + "'";
        default: return std::to_string(pick(7));
      }
    };
    auto set = [&]() -> std::string {
      switch (pick(6)) {
        case 0: return "a = excluded.a";
        case 1: return "b = b + 1, c = excluded.c";
        // Inserted ids are 0 to 7, so this moves a row to 10 to 17, out of reach of later id
        // conflicts, though two moved rows can still collide.
        case 2: return "id = excluded.id + 10";
        case 3: return "a = " + value();
        // Both sides read the old row, so this is a true swap; a NULL in a then violates NOT NULL
        // on b.
        case 4: return "(a, b) = (b, a)";
        // Carries its own WHERE, so the text returned here must stay last in the statement.
        default: return "c = " + value() + " WHERE excluded.b > b";
      }
    };
    Script s{"generated",
             "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT UNIQUE, b INT NOT NULL DEFAULT 0, c);"
             "CREATE UNIQUE INDEX t_c ON t(c) WHERE c > 2;"
             "CREATE INDEX t_ab ON t(a + b);"
             "INSERT INTO t VALUES(1, 1, 1, 1), (2, 2, 2, 3), (3, 3, 3, NULL), (5, 4, 0, 4);",
             {"t"},
             {}};
    for (int i = 0; i < 30; ++i) {
      const std::string row = "(" + std::to_string(pick(8)) + ", " + value() + ", " + std::to_string(pick(5)) +
                              ", " + value() + ")";
      // Only a conflict on the chosen target runs the update; a clash on the other key or on t_c
      // is an error that both engines must report.
      const char* target = pick(2) ? "(a)" : "(id)";
      s.statements.push_back("INSERT INTO t VALUES" + row + " ON CONFLICT" + target + " DO UPDATE SET " + set());
    }
    // Names the seed in a failure, so that one script can be run again.
    SCOPED_TRACE(seed);
    check_against_sqlite(s);
  }
}

}  // namespace
}  // namespace quarn_test
