// What filling a view reads: one query per table, narrowed only where
// every read of the table keeps just the rows its own WHERE terms accept.
// Reading too little would leave rows out of the view, so the cases that
// must read a table whole matter as much as the narrowed ones; and a query
// text that names a table wrongly reads another one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plan_test_util.h"
#include "quarn_core/incremental/incremental_view.h"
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
                            "CREATE TABLE u(a INTEGER, c TEXT)", "CREATE TABLE \"Odd Name\"(\"x y\" INTEGER)",
                            "CREATE TABLE r(rowid TEXT, x INTEGER)", "CREATE TABLE \"select\"(a INTEGER)"}) {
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

// The population queries of a view over `query`, one per table it reads,
// "; "-separated; or the error.
std::string queries_of(const char* query) {
  namespace inc = quarn_core::incremental;
  auto sel = parse_select(query);
  auto maps = inc::view_tables(sel, catalog());
  if (!maps) return "error: " + std::string(maps.error().text());
  auto qs = inc::generate_populate_queries(inc::referenced_tables(sel, catalog()), *maps, catalog());
  if (!qs) return "error: " + std::string(qs.error().text());
  std::string out;
  for (const auto& q : *qs) out += (out.empty() ? "" : "; ") + q.sql;
  return out;
}

TEST(PopulationQueries, OneQueryPerTableNarrowedOnlyWhereEveryReadAllows) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      // The rowid is the alias column, or added after the table's columns.
      {"SELECT id, a FROM t WHERE a > 5", "SELECT * FROM t WHERE a > 5"},
      {"SELECT a, c FROM u WHERE u.a > 5", "SELECT *, rowid FROM u WHERE a > 5"},
      {"SELECT q.a FROM t AS q WHERE q.a > 5 AND q.b = 'x'", "SELECT * FROM t WHERE a > 5 AND b = 'x'"},
      {"SELECT a FROM main.t WHERE t.b = 'x'", "SELECT * FROM main.t WHERE b = 'x'"},
      {"SELECT a FROM t", "SELECT * FROM t"},
      // Terms the population query could not evaluate alike stay out.
      {"SELECT a FROM t WHERE length(b) > 2 AND a > 1", "SELECT * FROM t WHERE a > 1"},
      {"SELECT a FROM t WHERE a IN (1, 2)", "SELECT * FROM t"},
      {"SELECT a FROM t WHERE a > 5 OR b = 'x'", "SELECT * FROM t WHERE a > 5 OR b = 'x'"},
      {"SELECT a FROM t WHERE (t.a > 1) OR (t.a < -1)", "SELECT * FROM t WHERE (a > 1) OR (a < - 1)"},
      // A join: each side keeps its own terms, a term over both keeps none.
      {"SELECT t.a FROM t JOIN u ON t.a = u.a WHERE t.a > 1 AND u.c = 'k' AND t.id = u.a",
       "SELECT * FROM t WHERE a > 1; SELECT *, rowid FROM u WHERE c = 'k'"},
      {"SELECT t.a FROM t, u WHERE t.a = 1 AND t.a = u.a", "SELECT * FROM t WHERE a = 1; SELECT *, rowid FROM u"},
      // Bare names go to the one table that has them; a name both have is
      // no one's.
      {"SELECT t.id FROM t, u WHERE b = 'x' AND c = 'y' AND a = 3",
       "SELECT * FROM t WHERE b = 'x'; SELECT *, rowid FROM u WHERE c = 'y'"},
      // Outer joins keep rows a term would drop: nothing is narrowed.
      {"SELECT t.a FROM t LEFT JOIN u ON t.a = u.a WHERE u.c IS NULL", "SELECT * FROM t; SELECT *, rowid FROM u"},
      // Compound arms: the OR of each arm's terms in arm order, or whole
      // when one arm has none.
      {"SELECT a FROM t WHERE b = 1 UNION ALL SELECT a FROM t WHERE b = 2",
       "SELECT * FROM t WHERE (b = 1) OR (b = 2)"},
      {"SELECT a FROM t WHERE a = 1 UNION SELECT a FROM t", "SELECT * FROM t"},
      {"SELECT a FROM t WHERE a = 1 UNION ALL SELECT a FROM u WHERE a = 2",
       "SELECT * FROM t WHERE a = 1; SELECT *, rowid FROM u WHERE a = 2"},
      // A table joined to itself: each alias's rows are needed.
      {"SELECT x.a FROM t AS x JOIN t AS y ON x.a = y.id WHERE x.b = 'k'", "SELECT * FROM t"},
      {"SELECT x.a FROM t AS x JOIN t AS y ON x.a = y.id WHERE x.b = 'k' AND y.a < 0",
       "SELECT * FROM t WHERE (b = 'k') OR (a < 0)"},
      // Read elsewhere too (a plain view, a subquery): whole.
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT a FROM w", "SELECT * FROM t"},
      {"SELECT a FROM u WHERE a > 2 AND a IN (SELECT a FROM t WHERE a > 1)",
       "SELECT *, rowid FROM u WHERE a > 2; SELECT * FROM t"},
      {"SELECT a FROM (SELECT a FROM t) WHERE a > 1", "SELECT * FROM t"},
      // A common table expression's name hides a table of that name; its
      // own WHERE narrows the table it reads.
      {"WITH t AS (SELECT a FROM u WHERE a > 3) SELECT a FROM t", "SELECT *, rowid FROM u WHERE a > 3"},
      {"WITH c AS (SELECT a FROM t WHERE a > 1) SELECT a FROM c WHERE a < 9", "SELECT * FROM t WHERE a > 1"},
      // Names go out quoted where SQL needs it; a column named rowid leaves
      // the rowid another of its names.
      {"SELECT \"x y\" FROM \"Odd Name\" WHERE \"x y\" >= 2",
       "SELECT *, rowid FROM \"odd name\" WHERE \"x y\" >= 2"},
      {"SELECT a FROM \"select\" WHERE a = 1", "SELECT *, rowid FROM \"select\" WHERE a = 1"},
      {"SELECT x FROM r WHERE x > 0", "SELECT *, _rowid_ FROM r WHERE x > 0"},
      // Refusals.
      {"SELECT a FROM Nosuch", "error: Table 'Nosuch' not found in schema"},
      {"SELECT t.a FROM t JOIN gone ON 1", "error: Table 'gone' not found in schema"},
      {"SELECT 1", "error: No tables to populate from"},
  };
  for (const auto& c : cases) EXPECT_EQ(queries_of(c.query), c.want) << c.query;
}

TEST(PopulationQueries, MapsOfTheFromItems) {
  auto sel = parse_select("SELECT q.a FROM t AS q JOIN main.u AS p ON q.a = p.a WHERE q.a > 5 UNION ALL "
                          "SELECT a FROM u");
  auto maps = quarn_core::incremental::view_tables(sel, catalog());
  ASSERT_TRUE(maps) << maps.error().to_string();
  EXPECT_EQ(maps->tables, (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(maps->table_aliases, (std::map<std::string, std::string>{{"p", "u"}, {"q", "t"}}));
  // The later reference of u, without its database, is the one kept.
  EXPECT_EQ(maps->qualified_table_names, (std::map<std::string, std::string>{{"t", "t"}, {"u", "u"}}));
  ASSERT_EQ(maps->table_conditions.at("t").size(), 1u);
  EXPECT_TRUE(maps->table_conditions.at("t")[0].has_value());
  EXPECT_EQ(maps->table_conditions.at("u").size(), 2u);
}

TEST(PopulationQueries, ViewDefinitionRefusals) {
  namespace inc = quarn_core::incremental;
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"", "View is an empty statement"},
      {"  ;", "View is an empty statement"},
      {"CREATE VIEW x AS SELECT a FROM t", "View is not a CREATE MATERIALIZED VIEW statement: CREATE VIEW x AS SELECT a FROM t"},
      {"EXPLAIN CREATE MATERIALIZED VIEW x AS SELECT a FROM t",
       "View is not a CREATE MATERIALIZED VIEW statement: EXPLAIN CREATE MATERIALIZED VIEW x AS SELECT a FROM t"},
      {"CREATE MATERIALIZED VIEW x AS SELECT a FROM Nosuch", "Table 'Nosuch' not found in schema"},
  };
  for (const auto& c : cases) {
    auto v = inc::IncrementalView::from_sql(c.sql, catalog(), 10, 11, 12);
    ASSERT_FALSE(v) << c.sql;
    EXPECT_EQ(v.error().text(), c.want) << c.sql;
  }
  // The name part of a qualified name; the statement's column list names
  // the view's columns.
  auto v = inc::IncrementalView::from_sql("CREATE MATERIALIZED VIEW main.Vx(k, m) AS SELECT id, a FROM t WHERE a > 1",
                                          catalog(), 10, 11, 12);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ((*v)->name(), "vx");
  EXPECT_EQ((*v)->root_page(), 10);
  ASSERT_EQ((*v)->columns().size(), 2u);
  EXPECT_EQ((*v)->columns()[1].name, "m");
  EXPECT_EQ((*v)->get_referenced_table_names(), (std::vector<std::string>{"t"}));
}

}  // namespace
}  // namespace quarn_test
