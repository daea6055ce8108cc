// The column sets of index expressions and of query expressions that an
// expression index may serve, and the stored form a query expression is
// compared in.
#include <gtest/gtest.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/optimizer/expression_index.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "../translate_test_util.h"

namespace quarn_test {
namespace {

using namespace quarn_core::translate;
namespace qast = quarn_parser::ast;

std::vector<size_t> members(const quarn_core::BitSet& s) { return std::vector<size_t>(s.begin(), s.end()); }

TEST(ExpressionIndex, ColumnUsageOfIndexAndQueryExpressions) {
  TableFixture f("CREATE TABLE t(a, b, c); CREATE TABLE u(a, d);");
  Resolver resolver(f.schema, nullptr, nullptr, {});
  auto t = f.schema->get_btree_table("t");
  auto u = f.schema->get_btree_table("u");
  // The query names t as x: the index expression still binds by t's name.
  const JoinedTable x = JoinedTable::new_table(quarn_core::schema::Table(t), "x", qast::TableInternalId(1));
  const JoinedTable y = JoinedTable::new_table(quarn_core::schema::Table(u), "y", qast::TableInternalId(2));
  auto usage = expression_index_column_usage(parse_expr("c * (a + t.a)"), x, resolver);
  ASSERT_TRUE(usage && *usage);
  EXPECT_EQ((*usage)->first, qast::TableInternalId(1));
  EXPECT_EQ(members((*usage)->second), (std::vector<size_t>{0, 2}));
  EXPECT_FALSE(*expression_index_column_usage(parse_expr("1 + 2"), x, resolver));
  auto missing = expression_index_column_usage(parse_expr("zz + 1"), x, resolver);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such column: zz");

  // Query expressions, bound to x and y.
  TableReferences refs;
  refs.add_joined_table(x);
  refs.add_joined_table(y);
  auto bound = [&](const char* sql) {
    qast::Expr e = parse_expr(sql);
    EXPECT_TRUE(bind_and_rewrite_expr(e, &refs, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
    return e;
  };
  EXPECT_FALSE(single_table_column_usage(bound("x.rowid + 1")));
  EXPECT_FALSE(single_table_column_usage(bound("x.a + y.d")));
  EXPECT_FALSE(single_table_column_usage(bound("(SELECT x.a) + 1")));
  auto one = single_table_column_usage(bound("x.b + x.a + x.rowid"));
  ASSERT_TRUE(one);
  EXPECT_EQ(members(one->second), (std::vector<size_t>{0, 1}));
  // Normalized, the operands keep their order and lose their qualifiers.
  EXPECT_EQ(qast::to_sql(normalize_expr_for_index_matching(bound("x.b + x.A"), refs.joined_tables[0], refs)).value(),
            "b + a");
}

}  // namespace
}  // namespace quarn_test
