#include "quarn_parser/src/ast/plan_context.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/quarn_parser/ast/tree_builders.h"

namespace plan_fixture {

// Stand-ins with the shape of the planner's table references.
struct Table {
  std::vector<std::optional<std::string>> columns;
};
inline std::optional<std::string> plan_column_name(const Table& t, size_t i) {
  return i < t.columns.size() ? t.columns[i] : std::nullopt;
}
struct Entry {
  quarn_parser::ast::TableInternalId internal_id;
  std::string identifier;
  Table table;
};
struct TableReferences {
  std::vector<Entry> joined_tables;
  std::vector<Entry> outer_query_refs;
};

}  // namespace plan_fixture

namespace quarn_parser::ast {
namespace {

using namespace build;

Expr column(size_t table, size_t col) { return Expr::Column{std::nullopt, TableInternalId(table), col, false}; }

TEST(PlanContextTest, NamesColumnsFromThePlanWithFallbacks) {
  using plan_fixture::Entry;
  plan_fixture::TableReferences inner{
      {Entry{TableInternalId(2), "u", {{"id", "my col", std::nullopt}}}},
      {Entry{TableInternalId(7), "outer_t", {{"x"}}}},
  };
  plan_fixture::TableReferences outer{
      {Entry{TableInternalId(7), "shadowed", {{"y"}}}, Entry{TableInternalId(9), "o", {{"z"}}}},
      {},
  };
  const plan_fixture::TableReferences* sets[] = {&inner, &outer};
  PlanContext<plan_fixture::TableReferences> ctx(sets);

  const std::pair<Expr, std::string_view> cases[] = {
      {column(2, 0), "u.id"},
      {column(2, 1), "u.my col"},  // plan names are written as they are
      {column(2, 2), "u.c2"},      // a column without a name
      {column(2, 5), "u.c5"},      // past the last column
      {column(7, 0), "outer_t.x"}, // the first set holding the id answers
      {column(9, 0), "o.z"},
      {column(4, 1), "t4.c1"},     // in no set
      {bin(column(2, 0), Operator::Add, num("1")), "u.id + 1"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(display_sql(e, ctx).value(), want);
  EXPECT_EQ((SqlDisplayer{ctx, column(9, 0)}.to_string().value()), "o.z");
  // Display text keeps nodes without SQL text as nothing.
  EXPECT_EQ(display_sql(Expr::RowId{std::nullopt, TableInternalId(2)}, ctx).value(), "");
}

}  // namespace
}  // namespace quarn_parser::ast
