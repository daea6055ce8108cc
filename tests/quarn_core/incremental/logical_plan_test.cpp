// The view plan model: column lookup with its qualifier rules, type
// inference, and plans as values (copies, equality, debug text).
#include <gtest/gtest.h>

#include "plan_test_util.h"
#include "quarn_core/incremental/logical_plan.h"

namespace quarn_test {
namespace {

using quarn_core::Value;
using quarn_core::schema::Type;
using inc::ColumnInfo;
using inc::LogicalExpr;

ColumnInfo col(std::string name, std::optional<std::string> db, std::optional<std::string> table,
               std::optional<std::string> alias) {
  return ColumnInfo{std::move(name), Type::Integer, std::move(db), std::move(table), std::move(alias), std::nullopt,
                    std::nullopt};
}

TEST(LogicalSchema, FindColumn) {
  const inc::LogicalSchema schema{{
      col("x", std::nullopt, "t", "main.t"),  // 0: an alias that looks dotted
      col("id", std::nullopt, "l", std::nullopt),
      col("id", std::nullopt, "r", "rr"),
      col("x", "main", "t", std::nullopt),  // 3
      col("x", std::nullopt, "u", "a.b.c"),
  }};
  struct Case {
    const char* name;
    std::optional<std::string> qualifier;
    std::optional<size_t> found;
  };
  const Case cases[] = {
      {"x", std::nullopt, 0},
      {"X", std::nullopt, std::nullopt},  // exact bytes
      {"id", std::nullopt, 1},            // a join's left side first
      {"id", "r", 2},
      {"id", "rr", 2},
      {"id", "RR", std::nullopt},
      // Two dotted parts: database and table, both present; the alias is
      // not looked at.
      {"x", "main.t", 3},
      {"x", "temp.t", std::nullopt},
      {"id", "main.l", std::nullopt},
      // Any other dotted shape is compared whole.
      {"x", "a.b.c", 4},
      {"x", "t", 0},
      {"x", "u", 4},
  };
  for (const auto& c : cases) {
    auto found = schema.find_column(c.name, c.qualifier);
    EXPECT_EQ(found ? std::optional<size_t>(found->first) : std::nullopt, c.found)
        << c.name << " " << c.qualifier.value_or("-");
    if (found) {
      EXPECT_EQ(found->second, &schema.columns[found->first]);
    }
  }
  // A column whose alias is main.t is not found through main.t.
  const inc::LogicalSchema alias_only{{col("x", std::nullopt, "t", "main.t")}};
  EXPECT_FALSE(alias_only.find_column("x", "main.t").has_value());
}

TEST(LogicalSchema, InferredTypes) {
  // Over u: a INTEGER, c TEXT.
  auto scan = build_plan("SELECT * FROM u");
  ASSERT_TRUE(scan.has_value());
  const inc::LogicalSchema& schema = *(*scan)->schema();
  inc::LogicalPlanBuilder builder(plan_catalog());
  struct Case {
    const char* sql;
    Type type;
  };
  const Case cases[] = {
      {"1 + NULL", Type::Null},     {"NULL * 2", Type::Null},        {"1 + 2.5", Type::Real},
      {"a + a", Type::Integer},     {"c - 1", Type::Real},           {"7 % 2", Type::Integer},
      {"7.0 % 2", Type::Real},      {"a / a", Type::Real},           {"'a' || 'b'", Type::Text},
      {"a & 1", Type::Text},        {"a = 1 OR c", Type::Integer},   {"-c", Type::Text},
      {"NOT c", Type::Integer},     {"~a", Type::Integer},           {"sum(a)", Type::Real},
      {"count(c)", Type::Integer},  {"max(a)", Type::Text},          {"array_agg(a)", Type::Blob},
      {"a IN (1)", Type::Integer},  {"c LIKE 'x'", Type::Integer},   {"a IS NULL", Type::Integer},
      {"a BETWEEN 1 AND 2", Type::Integer},                          {"abs(a)", Type::Text},
      {"CAST(a AS INTEGER)", Type::Text},                            {"x'00'", Type::Blob},
      {"u.a", Type::Integer},       {"t.a", Type::Text},             {"nosuch", Type::Text},
  };
  for (const auto& c : cases) {
    auto e = builder.build_expr(parse_expr(c.sql), schema);
    ASSERT_TRUE(e.has_value()) << c.sql;
    EXPECT_EQ(inc::infer_expr_type(*e, schema), c.type) << c.sql;
  }
  const LogicalExpr aliased = LogicalExpr::Alias{LogicalExpr::column("a"), "z"};
  EXPECT_EQ(inc::infer_expr_type(aliased, schema), Type::Integer);
}

constexpr const char* kBig =
    "WITH c AS (SELECT a, b FROM t WHERE b IN (SELECT a FROM u)) "
    "SELECT c.a, sum(b * 2) AS s, count(*) FROM c JOIN u ON c.a = u.a AND u.c LIKE 'x%' "
    "WHERE EXISTS (SELECT 1 FROM v) GROUP BY c.a HAVING s > 1 "
    "UNION ALL SELECT 1, 2.0, x'00' ORDER BY 1 LIMIT 5";

TEST(LogicalPlan, PlansAreValues) {
  auto one = build_plan(kBig);
  auto two = build_plan(kBig);
  ASSERT_TRUE(one.has_value() && two.has_value()) << (one ? "" : one.error().to_string());
  EXPECT_NE(one->get(), two->get());
  EXPECT_EQ(**one, **two);
  EXPECT_EQ((*one)->debug(), (*two)->debug());
  EXPECT_EQ((*one)->display(), (*two)->display());

  // A copy means what its original means.
  const inc::LogicalPlan copy = **one;
  EXPECT_EQ(copy, **two);

  // One changed literal, deep inside: unequal, and rendered differently.
  std::string changed(kBig);
  changed.replace(changed.find("'x%'"), 4, "'y%'");
  auto other = build_plan(changed);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(**one, **other);
  EXPECT_NE((*one)->debug(), (*other)->debug());
}

TEST(LogicalPlan, ExpressionsCopyDeeplyAndCompareByValue) {
  LogicalExpr sum = LogicalExpr::BinaryExpr{LogicalExpr::column("a"), qast::Operator::Add,
                                            LogicalExpr::literal(Value::integer(1))};
  LogicalExpr copy = sum;
  std::get<LogicalExpr::BinaryExpr>(copy.v).left = LogicalExpr::column("b");
  EXPECT_EQ(sum.display(), "(a + 1)");
  EXPECT_EQ(copy.display(), "(b + 1)");
  EXPECT_NE(sum, copy);

  // Literals compare as values (1 = 1.0) but render apart, so that the
  // rendering still tells the two expressions apart.
  const LogicalExpr i = LogicalExpr::literal(Value::integer(1));
  const LogicalExpr r = LogicalExpr::literal(Value::real(1.0));
  EXPECT_EQ(i, r);
  EXPECT_NE(i.debug(), r.debug());
  // Texts are quoted: a column named like a rendering stays distinct.
  EXPECT_NE(LogicalExpr::column("a", "t").debug(), LogicalExpr::column("t.a").debug());
  EXPECT_NE(LogicalExpr::literal(Value::text("a")), LogicalExpr::column("a"));
}

TEST(LogicalPlan, SchemaFollowsInputs) {
  auto plan = build_plan("WITH c AS (SELECT a FROM t) SELECT DISTINCT a FROM c WHERE a > 0 ORDER BY a LIMIT 1");
  ASSERT_TRUE(plan.has_value());
  // WithCTE -> Limit -> Sort -> Distinct -> Projection: all report the projection's schema.
  const auto* with = (*plan)->as<inc::LogicalPlan::WithCTE>();
  ASSERT_NE(with, nullptr);
  const auto* limit = with->body->as<inc::LogicalPlan::Limit>();
  const auto* sort = limit->input->as<inc::LogicalPlan::Sort>();
  const auto* distinct = sort->input->as<inc::LogicalPlan::Distinct>();
  const auto* projection = distinct->input->as<inc::LogicalPlan::Projection>();
  ASSERT_NE(projection, nullptr);
  EXPECT_EQ((*plan)->schema().ptr(), projection->schema.ptr());
  EXPECT_EQ(projection->input->schema().ptr(), projection->input->as<inc::LogicalPlan::Filter>()->input->schema().ptr());
}

}  // namespace
}  // namespace quarn_test
