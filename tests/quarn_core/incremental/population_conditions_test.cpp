// Which rows filling a view reads: a table narrowed only where every read
// of it keeps just the rows its own WHERE terms accept. Reading too little
// would leave rows out of the view, so the cases that must read a table
// whole matter as much as the narrowed ones.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "plan_test_util.h"
#include "quarn_core/incremental/population_conditions.h"
#include "quarn_core/view.h"

namespace quarn_test {
namespace {

const quarn_core::schema::Schema& catalog() {
  static const quarn_core::schema::Schema* s = [] {
    auto made = quarn_core::schema::Schema::with_options(false);
    EXPECT_TRUE(made.has_value());
    auto* out = new quarn_core::schema::Schema(std::move(*made));
    int64_t root = 2;
    for (const char* sql : {"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
                            "CREATE TABLE u(a INTEGER, c TEXT)", "CREATE TABLE \"Odd Name\"(\"x y\" INTEGER)"}) {
      auto t = table_from(sql, root++);
      EXPECT_TRUE(t.has_value()) << sql;
      EXPECT_TRUE(out->add_btree_table(std::make_shared<quarn_core::schema::BTreeTable>(std::move(*t))));
    }
    auto v = std::make_shared<quarn_core::schema::View>();
    v->name = "w";
    v->sql = "CREATE VIEW w AS SELECT a FROM t";
    v->select = parse_select("SELECT a FROM t");
    EXPECT_TRUE(out->add_view(v).has_value());
    return out;
  }();
  return *s;
}

std::string shown(const std::unordered_map<std::string, std::string>& m) {
  std::map<std::string, std::string> sorted(m.begin(), m.end());
  std::string out;
  for (const auto& [table, cond] : sorted) out += (out.empty() ? "" : "; ") + table + ": " + cond;
  return out;
}

TEST(PopulationConditions, NarrowOnlyWhatEveryReadAllows) {
  struct Case {
    const char* query;
    const char* want;  // table: condition; tables read whole are absent
  };
  const Case cases[] = {
      {"SELECT id, a FROM t WHERE a > 5", "t: a > 5"},
      {"SELECT q.a FROM t AS q WHERE q.a > 5 AND q.b = 'x'", "t: a > 5 AND b = 'x'"},
      {"SELECT a FROM t", ""},
      // Terms the population query could not evaluate alike stay out.
      {"SELECT a FROM t WHERE length(b) > 2 AND a > 1", "t: a > 1"},
      {"SELECT a FROM t WHERE a IN (1, 2)", ""},
      {"SELECT a FROM t WHERE a > 5 OR b = 'x'", "t: a > 5 OR b = 'x'"},
      // A join: each side keeps its own terms, a term over both keeps none.
      {"SELECT t.a FROM t JOIN u ON t.a = u.a WHERE t.a > 1 AND u.c = 'k' AND t.id = u.a", "t: a > 1; u: c = 'k'"},
      // Bare names go to the one table that has them; a name both have is
      // no one's.
      {"SELECT t.id FROM t, u WHERE b = 'x' AND c = 'y' AND a = 3", "t: b = 'x'; u: c = 'y'"},
      // Outer joins keep rows a term would drop: nothing is narrowed.
      {"SELECT t.a FROM t LEFT JOIN u ON t.a = u.a WHERE u.c IS NULL", ""},
      // Compound arms: the OR of each arm's terms, or whole when one arm
      // has none.
      {"SELECT a FROM t WHERE a = 1 UNION ALL SELECT a FROM t WHERE a = 2", "t: (a = 1) OR (a = 2)"},
      {"SELECT a FROM t WHERE a = 1 UNION SELECT a FROM t", ""},
      {"SELECT a FROM t WHERE a = 1 UNION ALL SELECT a FROM u WHERE a = 2", "t: a = 1; u: a = 2"},
      // A table joined to itself: each alias's rows are needed.
      {"SELECT x.a FROM t AS x JOIN t AS y ON x.a = y.id WHERE x.b = 'k'", ""},
      {"SELECT x.a FROM t AS x JOIN t AS y ON x.a = y.id WHERE x.b = 'k' AND y.a < 0", "t: (b = 'k') OR (a < 0)"},
      // Read elsewhere too (a plain view, a subquery): whole.
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT a FROM w", ""},
      {"SELECT a FROM u WHERE a > 2 AND a IN (SELECT a FROM t WHERE a > 1)", "u: a > 2"},
      {"SELECT a FROM (SELECT a FROM t) WHERE a > 1", ""},
      // A common table expression's own WHERE narrows the table it reads.
      {"WITH c AS (SELECT a FROM t WHERE a > 1) SELECT a FROM c WHERE a < 9", "t: a > 1"},
      // Names that need quotes keep them.
      {"SELECT \"x y\" FROM \"Odd Name\" WHERE \"x y\" >= 2", "odd name: \"x y\" >= 2"},
  };
  for (const auto& c : cases) {
    auto sel = parse_select(c.query);
    EXPECT_EQ(shown(quarn_core::incremental::population_conditions(sel, catalog())), c.want) << c.query;
  }
}

}  // namespace
}  // namespace quarn_test
