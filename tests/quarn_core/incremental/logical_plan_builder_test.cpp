// The statement level of the view plan builder: sources and joins,
// compound selects, ORDER BY and LIMIT, common table expressions, VALUES,
// DISTINCT, and every refusal with its message.
#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace quarn_test {
namespace {

constexpr const char* kScanT = "TableScan t -> [a:Integer from t, b:Integer from t]";
constexpr const char* kScanU = "TableScan u -> [a:Integer from u, c:Text from u]";

std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

TEST(LogicalPlanBuilder, SourcesProjectionsAndFilters) {
  const std::string t2 = std::string("  ") + kScanT;
  EXPECT_EQ(plan_text("SELECT 1"), lines({"Projection [1] -> [expr:Integer]", "  EmptyRelation one row -> []"}));
  // A star copies the table's columns, qualifiers and all; the expressions
  // are unqualified.
  EXPECT_EQ(plan_text("SELECT * FROM t"), lines({"Projection [a, b] -> [a:Integer from t, b:Integer from t]", t2}));
  EXPECT_EQ(plan_text("SELECT a AS x, b + 1, t.b FROM t WHERE b > 1"),
            lines({"Projection [a AS x, (b + 1), t.b] -> [x:Integer, expr:Integer, b:Integer]", "  Filter (b > 1)",
                   "  " + t2}));
  // The table is found whatever the case written, and keeps the name as written.
  EXPECT_EQ(plan_text("SELECT x.* FROM T AS x"),
            lines({"Projection [x.a, x.b] -> [a:Integer from T as x, b:Integer from T as x]",
                   "  TableScan T as x -> [a:Integer from T as x, b:Integer from T as x]"}));
  // t.* takes only t's columns of a join.
  EXPECT_EQ(plan_text("SELECT u.* FROM t, u"),
            lines({"Projection [u.a, u.c] -> [a:Integer from u, c:Text from u]", "  Join Cross on=[]",
                   "    " + std::string(kScanT), "    " + std::string(kScanU)}));
  // A FROM subquery is its own plan; its alias names nothing.
  EXPECT_EQ(plan_text("SELECT a FROM (SELECT a FROM t) AS s"),
            lines({"Projection [a] -> [a:Integer]", "  Projection [a] -> [a:Integer]", "  " + t2}));
  EXPECT_EQ(plan_text("SELECT DISTINCT a FROM t"),
            lines({"Distinct", "  Projection [a] -> [a:Integer]", "  " + t2}));
  EXPECT_EQ(plan_text("SELECT ALL a FROM t"), lines({"Projection [a] -> [a:Integer]", t2}));
  EXPECT_EQ(plan_text("SELECT a FROM t WHERE a IN (SELECT a FROM u)"),
            lines({"Projection [a] -> [a:Integer]", "  Filter a IN (subquery)", "  " + t2}));
}

TEST(LogicalPlanBuilder, Joins) {
  const std::string scans = lines({"    " + std::string(kScanT), "    " + std::string(kScanU)});
  const std::string head = "Projection [b] -> [b:Integer]\n";
  struct Case {
    const char* sql;
    const char* join;
  };
  const Case cases[] = {
      // Equalities under AND become pairs, left side against the left input
      // whatever it names; the rest is the filter, a left-deep AND chain.
      {"SELECT b FROM t JOIN u ON t.a = u.a AND t.b > 5", "Join Inner on=[(t.a, u.a)] filter=(t.b > 5)"},
      {"SELECT b FROM t JOIN u ON u.a = t.a", "Join Inner on=[(u.a, t.a)]"},
      {"SELECT b FROM t JOIN u ON (t.a = u.a) AND t.b > 1 AND u.c < 'x'",
       "Join Inner on=[(t.a, u.a)] filter=((t.b > 1) AND (u.c < 'x'))"},
      {"SELECT b FROM t JOIN u ON t.a = u.a OR t.b = 1", "Join Inner on=[] filter=((t.a = u.a) OR (t.b = 1))"},
      {"SELECT b FROM t JOIN u ON NOT t.a = u.a", "Join Inner on=[] filter=NOT (t.a = u.a)"},
      {"SELECT b FROM t LEFT JOIN u USING (a)", "Join Left on=[(a, a)]"},
      {"SELECT b FROM t NATURAL JOIN u", "Join Inner on=[(a, a)]"},
      // NATURAL decides alone: the join's other keywords and its ON are not used.
      {"SELECT b FROM t NATURAL LEFT JOIN u", "Join Inner on=[(a, a)]"},
      {"SELECT b FROM t, u", "Join Cross on=[]"},
      {"SELECT b FROM t CROSS JOIN u", "Join Cross on=[]"},
      {"SELECT b FROM t INNER JOIN u ON t.a = u.a", "Join Inner on=[(t.a, u.a)]"},
      {"SELECT b FROM t LEFT OUTER JOIN u ON t.a = u.a", "Join Left on=[(t.a, u.a)]"},
      {"SELECT b FROM t RIGHT JOIN u ON t.a = u.a", "Join Right on=[(t.a, u.a)]"},
      {"SELECT b FROM t FULL OUTER JOIN u ON t.a = u.a", "Join Full on=[(t.a, u.a)]"},
      {"SELECT b FROM t JOIN u", "Join Inner on=[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_text(c.sql), head + "  " + c.join + "\n" + scans) << c.sql;

  // No common column: a cross join without conditions.
  EXPECT_EQ(plan_text("SELECT b FROM t NATURAL JOIN v"),
            lines({"Projection [b] -> [b:Integer]", "  Join Cross on=[]", "    " + std::string(kScanT),
                   "    TableScan v -> [d:Real from v]"}));
  // The join schema keeps both sides' columns, duplicate names included.
  EXPECT_EQ(plan_text("SELECT * FROM t JOIN u USING (a)"),
            lines({"Projection [a, b, a, c] -> [a:Integer from t, b:Integer from t, a:Integer from u, c:Text from u]",
                   "  Join Inner on=[(a, a)]", "    " + std::string(kScanT), "    " + std::string(kScanU)}));
  // Joins nest to the left.
  EXPECT_EQ(plan_text("SELECT d FROM t JOIN u ON t.a = u.a JOIN v ON v.d = t.b"),
            lines({"Projection [d] -> [d:Real]", "  Join Inner on=[(v.d, t.b)]", "    Join Inner on=[(t.a, u.a)]",
                   "      " + std::string(kScanT), "      " + std::string(kScanU),
                   "    TableScan v -> [d:Real from v]"}));
}

TEST(LogicalPlanBuilder, CompoundsOrderAndLimit) {
  EXPECT_EQ(plan_text("SELECT a FROM t UNION ALL SELECT a FROM u UNION SELECT d FROM v"),
            lines({"Union -> [a:Integer]", "  Union all -> [a:Integer]", "    Projection [a] -> [a:Integer]",
                   "      " + std::string(kScanT), "    Projection [a] -> [a:Integer]", "      " + std::string(kScanU),
                   "  Projection [d] -> [d:Real]", "    TableScan v -> [d:Real from v]"}));
  EXPECT_EQ(plan_text("SELECT a FROM t ORDER BY a DESC, b NULLS FIRST LIMIT 10 OFFSET 5"),
            lines({"Limit skip=5 fetch=10", "  Sort [a DESC, b ASC NULLS FIRST]", "    Projection [a] -> [a:Integer]",
                   "      " + std::string(kScanT)}));
  struct Case {
    const char* limit;
    const char* node;
  };
  // A count that does not read as an unsigned integer limits nothing;
  // hexadecimal reads as the number it is.
  for (const Case& c : {Case{"LIMIT 3", "Limit skip=none fetch=3"}, Case{"LIMIT 1.5", "Limit skip=none fetch=none"},
                        Case{"LIMIT 1e2", "Limit skip=none fetch=none"},
                        Case{"LIMIT 18446744073709551615", "Limit skip=none fetch=18446744073709551615"},
                        Case{"LIMIT 18446744073709551616", "Limit skip=none fetch=none"},
                        Case{"LIMIT 0x10", "Limit skip=none fetch=16"}, Case{"LIMIT 2, 7", "Limit skip=2 fetch=7"}}) {
    const std::string sql = std::string("SELECT a FROM t ") + c.limit;
    EXPECT_EQ(plan_text(sql), lines({c.node, "  Projection [a] -> [a:Integer]", "    " + std::string(kScanT)})) << sql;
  }
}

TEST(LogicalPlanBuilder, CommonTableExpressionsAndValues) {
  EXPECT_EQ(plan_text("WITH c AS (SELECT 1) SELECT * FROM c"),
            lines({"WithCTE", "  cte c:", "    Projection [1] -> [expr:Integer]", "      EmptyRelation one row -> []",
                   "  Projection [expr] -> [expr:Integer]", "    CTERef c -> [expr:Integer]"}));
  // A later expression reads an earlier one, which is shared, not copied.
  auto plan = build_plan("WITH c AS (SELECT a FROM t), d AS (SELECT a FROM c) SELECT * FROM d, c");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)->display(),
            lines({"WithCTE", "  cte c:", "    Projection [a] -> [a:Integer]", "      " + std::string(kScanT),
                   "  cte d:", "    Projection [a] -> [a:Integer]", "      CTERef c -> [a:Integer]",
                   "  Projection [a, a] -> [a:Integer, a:Integer]", "    Join Cross on=[]",
                   "      CTERef d -> [a:Integer]", "      CTERef c -> [a:Integer]"}));
  const auto& with = *(*plan)->as<inc::LogicalPlan::WithCTE>();
  const auto& join = *with.body->as<inc::LogicalPlan::Projection>()->input->as<inc::LogicalPlan::Join>();
  EXPECT_EQ(join.right->schema().ptr(), with.ctes.at("c")->schema().ptr()) << "the CTE's schema is shared";

  // A name is matched as SQL matches it: T is the expression t, not the table.
  EXPECT_EQ(plan_text("WITH t AS (SELECT 1 AS z) SELECT * FROM T"),
            lines({"WithCTE", "  cte t:", "    Projection [1 AS z] -> [z:Integer]", "      EmptyRelation one row -> []",
                   "  Projection [z] -> [z:Integer]", "    CTERef t -> [z:Integer]"}));

  // The names leave scope with their statement, also when it fails.
  inc::LogicalPlanBuilder builder(plan_catalog());
  ASSERT_TRUE(builder.build_select(parse_select("WITH c AS (SELECT 1) SELECT * FROM c")).has_value());
  EXPECT_TRUE(builder.ctes().empty());
  auto failed = builder.build_select(parse_select("WITH c AS (SELECT 1) SELECT * FROM nosuch"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(builder.ctes().empty());
  auto after = builder.build_select(parse_select("SELECT * FROM c"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(error_text(after.error()), "error: Table 'c' not found");

  EXPECT_EQ(plan_text("VALUES (1, 'a'), (2, b)"),
            "Values [(1, 'a'), (2, b)] -> [column1:Text, column2:Text]\n");
  // The parser already refuses rows of other widths; the builder checks
  // again for trees made elsewhere.
  qast::Select ragged = parse_select("VALUES (1, 2), (3, 4)");
  std::get<qast::OneSelect::Values>(ragged.body.select.v).rows[1].pop_back();
  auto refused = inc::LogicalPlanBuilder(plan_catalog()).build_select(ragged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()), "error: All rows in VALUES must have the same number of columns");
}

TEST(LogicalPlanBuilder, Refusals) {
  check_plans({
      {"SELECT a FROM t UNION SELECT a, c FROM u", "error: UNION/INTERSECT/EXCEPT requires same number of columns"},
      // The widths are compared before the operator is looked at.
      {"SELECT a FROM t INTERSECT SELECT a, c FROM u",
       "error: UNION/INTERSECT/EXCEPT requires same number of columns"},
      {"SELECT a FROM t INTERSECT SELECT a FROM u", "error: INTERSECT and EXCEPT not yet supported in logical plans"},
      {"SELECT a FROM t EXCEPT SELECT a FROM u", "error: INTERSECT and EXCEPT not yet supported in logical plans"},
      {"SELECT a FROM t LIMIT -1", "error: LIMIT must be a literal integer"},
      {"SELECT a FROM t LIMIT ?", "error: LIMIT must be a literal integer"},
      {"SELECT a FROM t LIMIT 1 OFFSET b", "error: OFFSET must be a literal integer"},
      {"SELECT * FROM nosuch", "error: Table 'nosuch' not found"},
      {"SELECT * FROM t JOIN u USING (c)", "error: Column c not found in left table"},
      {"SELECT * FROM t JOIN u USING (b)", "error: Column b not found in right table"},
      {"SELECT * FROM generate_series(1, 3)", "error: Table-valued functions are not supported in logical plans"},
      {"SELECT * FROM (t JOIN u ON t.a = u.a)", "error: Subquery in FROM clause not yet supported"},
      // Errors of nested parts pass through unchanged.
      {"SELECT a FROM t WHERE a IN (SELECT x FROM nosuch)", "error: Table 'nosuch' not found"},
      {"SELECT a FROM t JOIN u ON t.a = ?", "error: Unsupported expression type in logical plan: Variable(Variable { "
                                            "index: 1, name: None, col_type: None })"},
  });
}

// The engine's limits of one SELECT hold for a view's query too; they keep
// the plan shallow enough to compare, render and release.
TEST(LogicalPlanBuilder, SizeLimits) {
  auto compound = [](size_t terms) {
    std::string sql = "SELECT a FROM t";
    for (size_t i = 1; i < terms; ++i) sql += " UNION ALL SELECT a FROM t";
    return sql;
  };
  EXPECT_TRUE(build_plan(compound(500)).has_value());
  EXPECT_EQ(plan_text(compound(501)), "error: too many terms in compound SELECT");
  auto join = [](size_t tables) {
    std::string sql = "SELECT 1 FROM t";
    for (size_t i = 1; i < tables; ++i) sql += ", t";
    return sql;
  };
  EXPECT_TRUE(build_plan(join(63)).has_value());
  EXPECT_EQ(plan_text(join(64)), "error: Only up to 63 tables can be joined");
}

}  // namespace
}  // namespace quarn_test
