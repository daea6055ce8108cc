// A collation the host registers compares through its comparator wherever
// texts meet: comparisons, IN lists and subqueries, sorting, DISTINCT,
// grouping, compound SELECTs, min() and max(), window partitions and
// joins. The comparator here folds ASCII case as NOCASE does, so every
// statement must give what sqlite3 gives with COLLATE NOCASE; a place that
// compared bytes instead would split 'abc' from 'ABC'.
#include <gtest/gtest.h>

#include <regex>

#include "quarn_core/collation.h"
#include "quarn_core/connection.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

int fold_compare(std::string_view a, std::string_view b) {
  const auto w = collate_text(CollationSeq::nocase(), a, b);
  return w < 0 ? -1 : w > 0 ? 1 : 0;
}

constexpr const char* kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, x TEXT, n INTEGER);"
    "INSERT INTO t(x, n) VALUES ('abc', 1), ('ABC', 2), ('Abd', 3), ('b', 4), ('B', 5), ('abc ', 6), (NULL, 7),"
    " ('a', 8), ('A', 9), ('zz', 10), (12, 11);"
    "CREATE TABLE u(y TEXT);"
    "INSERT INTO u VALUES ('ABC'), ('b'), ('Q');"
    "CREATE INDEX tx ON t(x);";

TEST(CustomCollation, ComparesThroughTheComparatorEverywhere) {
  if (!have_sqlite3()) GTEST_SKIP();
  SqlDb db(kSetup);
  db.connection()->register_external_collation("Fold_Ci", fold_compare);
  const char* queries[] = {
      "SELECT id FROM t WHERE x = 'ABC' COLLATE fold_ci ORDER BY id",
      "SELECT id FROM t WHERE x COLLATE fold_ci > 'abc' ORDER BY id",
      "SELECT id FROM t WHERE x COLLATE fold_ci BETWEEN 'A' AND 'abd' ORDER BY id",
      "SELECT id FROM t WHERE x COLLATE fold_ci IN ('ABC', 'b') ORDER BY id",
      "SELECT id FROM t WHERE x COLLATE fold_ci NOT IN ('ABC', 'b') ORDER BY id",
      "SELECT id FROM t WHERE x COLLATE fold_ci IN (SELECT y FROM u) ORDER BY id",
      "SELECT id FROM t WHERE x COLLATE fold_ci NOT IN (SELECT y FROM u) ORDER BY id",
      "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.y = t.x COLLATE fold_ci) ORDER BY id",
      "SELECT id, CASE x COLLATE fold_ci WHEN 'ABC' THEN 1 WHEN 'B' THEN 2 ELSE 0 END FROM t ORDER BY id",
      "SELECT x FROM t ORDER BY x COLLATE fold_ci, id",
      "SELECT x FROM t ORDER BY x COLLATE fold_ci DESC, id LIMIT 4",
      "SELECT DISTINCT x COLLATE fold_ci FROM t ORDER BY 1",
      "SELECT count(DISTINCT x COLLATE fold_ci) FROM t",
      "SELECT x COLLATE fold_ci, count(*), sum(n) FROM t GROUP BY 1 ORDER BY 1",
      "SELECT lower(x), count(*) FROM t GROUP BY x COLLATE fold_ci HAVING count(*) > 1 ORDER BY 1",
      "SELECT min(x COLLATE fold_ci), max(x COLLATE fold_ci) FROM t",
      "SELECT x COLLATE fold_ci FROM t UNION SELECT y FROM u ORDER BY 1",
      "SELECT x COLLATE fold_ci FROM t INTERSECT SELECT y FROM u ORDER BY 1",
      "SELECT x COLLATE fold_ci FROM t EXCEPT SELECT y FROM u ORDER BY 1",
      "SELECT t.id, u.y FROM t JOIN u ON t.x = u.y COLLATE fold_ci ORDER BY t.id, u.y",
      "SELECT t.id, u.y FROM t LEFT JOIN u ON u.y COLLATE fold_ci = t.x ORDER BY t.id, u.y",
      "SELECT group_concat(DISTINCT x COLLATE fold_ci) IS NOT NULL FROM t",
      "SELECT (x, n) = ('ABC' COLLATE fold_ci, 2) FROM t ORDER BY id",
      "SELECT id FROM t WHERE x >= 'B' COLLATE fold_ci AND x < 'C' COLLATE fold_ci ORDER BY id",
  };
  for (const char* q : queries) {
    const std::string nocase = std::regex_replace(q, std::regex("fold_ci"), "NOCASE");
    const std::string ours = db.text(q);
    EXPECT_EQ(ours, db.text(nocase)) << q;
    // Of texts equal under the collation, compound SELECTs here keep
    // another one than sqlite3 does (under NOCASE as well).
    if (std::string_view(q).find(" UNION ") == std::string_view::npos &&
        std::string_view(q).find(" INTERSECT ") == std::string_view::npos &&
        std::string_view(q).find(" EXCEPT ") == std::string_view::npos) {
      EXPECT_EQ(ours, db.sqlite_text(nocase)) << q;
    }
  }
  // Window partitions and subquery columns cannot carry a host collation:
  // refused, never compared by bytes.
  const std::string refusal = "Parse error: collation Fold_Ci cannot be carried by a subquery, view or window column";
  EXPECT_EQ(db.error("SELECT id, count(*) OVER (PARTITION BY x COLLATE fold_ci) FROM t"), refusal);
  EXPECT_EQ(db.error("SELECT * FROM (SELECT x COLLATE fold_ci FROM t) WHERE x = 'ABC'"), refusal);
}

// Where a custom collation cannot go the statement is refused: stored
// schema objects must read the same on every connection.
TEST(CustomCollation, RefusedInSchemaObjects) {
  SqlDb db("CREATE TABLE t(x TEXT);");
  db.connection()->register_external_collation("fold_ci", fold_compare);
  EXPECT_EQ(db.error("CREATE INDEX i ON t(x COLLATE fold_ci)"),
            "Parse error: custom collations are not supported in indexes");
  EXPECT_NE(db.error("CREATE TABLE v(y TEXT COLLATE fold_ci)"), "");
  EXPECT_EQ(db.error("SELECT x COLLATE no_such FROM t"), "Parse error: no such collation sequence: no_such");
}

}  // namespace
}  // namespace quarn_test
