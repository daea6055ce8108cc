// Compound SELECT (UNION ALL, UNION, EXCEPT, INTERSECT) with the shared
// ORDER BY, LIMIT and OFFSET, run end to end and compared with sqlite3;
// then the planning errors of compounds.
#include <gtest/gtest.h>

#include "../sql_harness.h"

namespace quarn_test {
namespace {

// Feeds compound SELECTs to a fresh in-memory copy of these tables in each test and checks three
// outputs: result text, error text and the drawn plan. The rows are picked for set logic. t holds
// (2, 'y', NULL) twice, both t and u have a NULL row, and 'x' and 'X' differ only in case. u.b is
// NOCASE while t.b is not, and empty has no rows at all. Changing a row shifts what the queries
// tell apart, though most expected results come from sqlite3 and follow along.
const char* const kSetup =
    "CREATE TABLE t(a INTEGER, b TEXT, c REAL);\n"
    "INSERT INTO t VALUES (1, 'x', 1.5), (2, 'y', NULL), (3, 'X', 2.5), (2, 'y', NULL), (NULL, NULL, 0);\n"
    "CREATE TABLE u(a INTEGER, b TEXT COLLATE NOCASE);\n"
    "INSERT INTO u VALUES (2, 'Y'), (4, 'w'), (5, 'x'), (NULL, NULL);\n"
    "CREATE TABLE empty(a, b);\n";

// GTEST_SKIP returns from this helper only, so a caller's later lines would still run. Keep the
// call last in a test, or guard what follows it.
void expect_same_as_sqlite(const SqlDb& db, const std::vector<std::string>& queries) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // The whole text is compared, so row order counts even for queries without ORDER BY. A mismatch
  // is reported with its query and the loop goes on.
  for (const auto& q : queries) EXPECT_EQ(db.text(q), db.sqlite_text(q)) << q;
}

// The queries on b run with the arms in both orders because only u.b is NOCASE, so the order can
// change which texts count as equal.
TEST(SelectCompound, MatchesSqlite) {
  SqlDb db(kSetup);
  // Operators group from the left: t UNION u EXCEPT 4 INTERSECT 2 goes from {NULL, 1, 2, 3, 4, 5}
  // to {NULL, 1, 2, 3, 5} to {2}, where grouping from the right would remove nothing. LIMIT and
  // OFFSET count across arms: the UNION ALL has 5 + 4 = 9 rows, so OFFSET 4 LIMIT 3 takes the last
  // row of t and two of u, and LIMIT -1 OFFSET 6 keeps the last three.
  expect_same_as_sqlite(
      db, {"SELECT a, b FROM t UNION SELECT a, b FROM u", "SELECT a, b FROM t UNION ALL SELECT a, b FROM u",
           "SELECT a, b FROM t EXCEPT SELECT a, b FROM u", "SELECT a FROM t INTERSECT SELECT a FROM u",
           "SELECT b FROM t UNION SELECT b FROM u", "SELECT b FROM u UNION SELECT b FROM t",
           "SELECT b FROM t INTERSECT SELECT b FROM u", "SELECT b FROM u EXCEPT SELECT b FROM t",
           "SELECT a FROM t UNION SELECT a FROM u EXCEPT SELECT 4 INTERSECT SELECT 2",
           "SELECT a FROM t UNION ALL SELECT a FROM u UNION SELECT 9",
           "SELECT a FROM t UNION SELECT a FROM u UNION ALL SELECT 1",
           "SELECT a FROM t INTERSECT SELECT a FROM u UNION ALL SELECT a FROM empty",
           "SELECT a, b FROM t UNION ALL SELECT a, b FROM u ORDER BY 1 DESC, 2",
           "SELECT a AS k, b FROM t UNION SELECT a, b FROM u ORDER BY k NULLS LAST, b DESC",
           "SELECT a, b FROM t UNION ALL SELECT a, b FROM u ORDER BY b", "SELECT a FROM t UNION ALL SELECT a FROM u LIMIT 3",
           "SELECT a FROM t UNION ALL SELECT a FROM u LIMIT 3 OFFSET 4", "SELECT a FROM t UNION SELECT a FROM u LIMIT 2 OFFSET 1",
           "SELECT a FROM t EXCEPT SELECT a FROM u ORDER BY 1 DESC LIMIT 1", "SELECT a FROM t UNION ALL SELECT a FROM u LIMIT 0",
           "SELECT a FROM t UNION ALL SELECT a FROM u LIMIT -1 OFFSET 6", "SELECT 1 UNION ALL SELECT 2 LIMIT 1",
           "VALUES (1), (2) UNION SELECT 3 ORDER BY 1 DESC", "SELECT 1, 'a' UNION SELECT 1, 'a' UNION ALL VALUES (1, 'a')",
           "SELECT a FROM empty UNION SELECT a FROM empty", "SELECT count(*) FROM t UNION SELECT count(*) FROM u",
           "SELECT b, count(*) FROM t GROUP BY b UNION ALL SELECT b, count(*) FROM u GROUP BY b ORDER BY 2, 1",
           "SELECT DISTINCT a FROM t UNION ALL SELECT a FROM u ORDER BY a LIMIT 4",
           "SELECT a FROM t WHERE a IN (SELECT a FROM u UNION SELECT 1) ORDER BY 1",
           "SELECT a FROM t WHERE a NOT IN (SELECT a FROM u WHERE a IS NOT NULL EXCEPT SELECT 2) ORDER BY 1",
           "SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY 1 LIMIT 2 OFFSET 3"});
}

TEST(SelectCompound, PlanningErrors) {
  SqlDb db(kSetup);
  // The operator named in a column count error is the one after the first arm that differs from
  // the last arm: counts 2, 2, 1 name UNION, counts 1, 2, 1 name EXCEPT. For ORDER BY, 0 and 3 are
  // positions out of range, while -1 is treated as an expression that matches no column.
  for (const auto& [sql, message] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT 1 UNION SELECT 1, 2", "SELECTs to the left and right of UNION do not have the same number of result columns"},
           {"SELECT 1, 2 UNION SELECT 3, 4 EXCEPT SELECT 5",
            "SELECTs to the left and right of UNION do not have the same number of result columns"},
           {"SELECT 1 UNION SELECT 2, 3 EXCEPT SELECT 4",
            "SELECTs to the left and right of EXCEPT do not have the same number of result columns"},
           {"SELECT a, b FROM t UNION SELECT a, b FROM u ORDER BY 3", "3 ORDER BY term out of range - should be between 1 and 2"},
           {"SELECT a, b FROM t UNION SELECT a, b FROM u ORDER BY 0", "0 ORDER BY term out of range - should be between 1 and 2"},
           {"SELECT a FROM t UNION SELECT a FROM u ORDER BY -1", "1st ORDER BY term does not match any column in the result set"},
           {"SELECT a FROM t UNION SELECT a FROM u ORDER BY a, 1, t.a", "3rd ORDER BY term does not match any column in the result set"},
           {"SELECT a FROM t UNION SELECT a FROM u ORDER BY 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 'a'",
            "11th ORDER BY term does not match any column in the result set"},
           {"SELECT a FROM t UNION SELECT a FROM u ORDER BY 1, nope", "2nd ORDER BY term does not match any column in the result set"},
           {"SELECT a FROM t WHERE EXISTS (SELECT 1 UNION SELECT 2)",
            "compound SELECT queries not supported yet in WHERE clause subqueries"},
           {"SELECT (SELECT 1 UNION SELECT 2)", "compound SELECT queries not supported yet in WHERE clause subqueries"},
       }) {
    const std::string err = db.error(sql);
    // A substring is enough, so a prefix before the message does not matter.
    EXPECT_NE(err.find(message), std::string::npos) << sql << "\n" << err;
  }
  // A name resolves through a later arm when the first has another name.
  EXPECT_EQ(db.text("SELECT a AS k FROM t UNION SELECT b FROM u ORDER BY b LIMIT 2"), "NULL\n1");
}

// EXPLAIN QUERY PLAN draws a compound as sqlite3 does: COMPOUND QUERY over
// its arms, each arm's loops under it, also inside an IN subquery. A FROM
// clause subquery's plan sits under the row of the table that reads it.
TEST(SelectCompound, PlanTree) {
  SqlDb db(kSetup);
  for (const char* sql : {"SELECT a FROM t UNION SELECT a FROM u", "SELECT a FROM t UNION ALL SELECT a FROM u",
                          "SELECT a FROM t EXCEPT SELECT a FROM u", "SELECT a FROM t INTERSECT SELECT a FROM u",
                          "SELECT a FROM t UNION ALL SELECT a FROM u UNION SELECT 1 EXCEPT SELECT a FROM empty"}) {
    // This is a condition and not a skip, because the literal trees below need no sqlite3 and must
    // still be checked.
    if (have_sqlite3()) {
      EXPECT_EQ(plan_tree(db, sql), db.sqlite_text(std::string("EXPLAIN QUERY PLAN ") + sql)) << sql;
    }
  }
  // Subqueries are numbered from 1 in the order they are emitted.
  EXPECT_EQ(plan_tree(db, "SELECT b FROM u WHERE a IN (SELECT a FROM t UNION SELECT 7)"),
            "QUERY PLAN\n"
            "|--SCAN u\n"
            "`--LIST SUBQUERY 1\n"
            "   `--COMPOUND QUERY\n"
            "      |--LEFT-MOST SUBQUERY\n"
            "      |  `--SCAN t\n"
            "      `--UNION USING TEMP B-TREE\n"
            "         `--SCAN CONSTANT ROW");
  // The plan follows the statement and not the data, so empty gets its SCAN row although it holds
  // nothing.
  EXPECT_EQ(plan_tree(db, "SELECT * FROM u, (SELECT a FROM t UNION SELECT a FROM empty) AS s WHERE s.a = u.a"),
            "QUERY PLAN\n"
            "|--SCAN u\n"
            "`--SCAN s\n"
            "   `--COMPOUND QUERY\n"
            "      |--LEFT-MOST SUBQUERY\n"
            "      |  `--SCAN t\n"
            "      `--UNION USING TEMP B-TREE\n"
            "         `--SCAN empty");
}

}  // namespace
}  // namespace quarn_test
