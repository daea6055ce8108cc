/*
 * Feeds pairs of SQL expressions through the parser and checks whether exprs_are_equivalent treats
 * them as the same, then tests the two identifier helpers on plain strings. Trees that parsed
 * names don't give, such as resolved columns and very deep chains, are built by hand from the AST
 * types. The tests share no state, so they can run in any order.
 */
#include "quarn_core/expr_equivalence.h"

#include <gtest/gtest.h>

#include "parse_helpers.h"
#include "quarn_parser/src/ast/expr.h"

namespace {

using namespace quarn_core::util;
using quarn_test::parse_expr;
namespace qast = quarn_parser::ast;

// Swapped operands match for +, *, &, |, = and !=, also when nested, so a * b & c equals c & (b *
// a). AND and OR keep their operand order, and x < 1 is not matched with 1 > x. Parentheses and
// identifier quoting or case drop out, but some parts are compared exactly: lower(a) differs from
// lower(A), while the condition of a FILTER may differ in case.
TEST(ExprEquivalence, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equivalent;
  } cases[] = {
      {"a + b", "b + a", true},
      {"a + b", "(a + b)", true},
      {"a + b", "((B)) + A", true},
      {"a - b", "b - a", false},
      {"a AND b", "b AND a", false},
      {"a OR b", "b OR a", false},
      {"a * b & c", "c & (b * a)", true},
      {"a | b", "b | a", true},
      {"x = 1", "1 = x", true},
      {"x != 1", "1 <> x", true},
      {"x < 1", "1 > x", false},
      {"a / b", "b / a", false},
      {"1", "1.0", false},
      {"1.0", "1.00", true},
      {"1.0", "1e0", true},
      {"0x10", "0X10", false},
      {"0x10", "0x10", true},
      {"'abc'", "'ABC'", false},
      {"'abc'", "'abc'", true},
      {"x'AB'", "x'ab'", false},
      {"abc", "\"ABC\"", true},
      {"abc", "[ABC]", true},
      {"abc", "`Abc`", true},
      {"t.a", "T.\"A\"", true},
      {"s.t.a", "S.T.A", true},
      {"s.t.a", "s.u.a", false},
      {"lower(a)", "LOWER(a)", true},
      {"lower(a)", "lower(A)", false},
      {"count(DISTINCT a)", "count(a)", false},
      {"sum(a) FILTER (WHERE a > 1)", "SUM(a) FILTER (WHERE a > 1)", true},
      {"count(*)", "COUNT(*)", true},
      {"count(*) FILTER (WHERE A)", "count(*) FILTER (WHERE a)", true},
      {"count(*) FILTER (WHERE a)", "count(*)", false},
      {"count(*) OVER ()", "count(*)", false},
      {"CAST(x AS TEXT)", "cast(X as text)", true},
      {"CAST(x AS VARCHAR(10))", "CAST(x AS varchar(20))", true},
      {"CAST(x AS TEXT)", "CAST(x AS BLOB)", false},
      {"x COLLATE nocase", "X COLLATE NOCASE", true},
      {"x COLLATE nocase", "x COLLATE rtrim", false},
      {"(a, b)", "(a, b)", true},
      {"(a, b)", "(A, (b))", true},
      {"(a, b)", "a", false},
      {"(a, b)", "(a, b, c)", false},
      {"-a", "-(A)", true},
      {"-a", "+a", false},
      {"a ISNULL", "(A) ISNULL", true},
      {"a IS NULL", "A IS NULL", true},
      {"a NOT NULL", "A NOTNULL", true},
      {"a BETWEEN 1 AND 2", "A BETWEEN 1 AND 2", true},
      {"a BETWEEN 1 AND 2", "a NOT BETWEEN 1 AND 2", false},
      {"a BETWEEN 1 AND 2", "a BETWEEN 2 AND 1", false},
      {"a IN (1, 2)", "A IN (1, 2)", true},
      {"a IN (1, 2)", "a IN (2, 1)", false},
      {"a IN (1, 2)", "a NOT IN (1, 2)", false},
      {"CASE WHEN a THEN 1 ELSE 2 END", "CASE WHEN A THEN 1 ELSE 2 END", true},
      {"CASE a WHEN 1 THEN 2 END", "CASE A WHEN 1 THEN 2 END", false},  // base compared structurally
      {"CASE WHEN a THEN 1 ELSE b END", "CASE WHEN a THEN 1 ELSE B END", false},
      {"?1", "?1", true},
      {"?1", "?2", false},
      {"NULL", "null", true},
      {"NULL", "TRUE", false},
      {"CURRENT_DATE", "current_date", true},
      {"a LIKE 'x'", "a LIKE 'x'", true},
      {"a LIKE 'x'", "A LIKE 'x'", false},  // structural: identifier case counts
      {"a", "1", false},
  };
  for (const auto& c : cases) {
    qast::Expr a = parse_expr(c.a), b = parse_expr(c.b);
    // Each pair is asked both ways round, so a rule that looks at only one side's shape fails
    // here.
    EXPECT_EQ(exprs_are_equivalent(a, b), c.equivalent) << c.a << " vs " << c.b;
    EXPECT_EQ(exprs_are_equivalent(b, a), c.equivalent) << c.b << " vs " << c.a;
  }
}

// Both expressions copy c before its flag changes, so a still holds false when it is compared with
// the new c.
TEST(ExprEquivalence, ResolvedColumnsCompareEveryField) {
  qast::Expr::Column c{std::nullopt, qast::TableInternalId(1), 2, false};
  qast::Expr a = c, b = c;
  EXPECT_TRUE(exprs_are_equivalent(a, b));
  c.is_rowid_alias = true;
  EXPECT_FALSE(exprs_are_equivalent(a, qast::Expr(c)));
}

TEST(ExprEquivalence, StripQuotes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\"a\"", "a"}, {"[a]", "a"}, {"`a`", "a"}, {"'a'", "a"}, {"\"", "\""}, {"'", "'"},
      {"\"\"", ""},   {"[a", "[a"}, {"\"a'", "\"a'"}, {"\"a\"\"b\"", "a\"\"b"}, {"a", "a"},
  };
  // Only a matching pair of quotes comes off: a lone quote, [a and "a' stay whole. Doubled quotes
  // inside are kept as they are, so "a""b" gives a""b.
  for (const auto& c : cases) EXPECT_EQ(strip_quotes(c.in), c.want) << c.in;
  EXPECT_TRUE(check_ident_equivalency("\"Abc\"", "aBC"));
  EXPECT_FALSE(check_ident_equivalency("abc", "abcd"));
}

// Deep trees compare without running out of stack on the last-child chain.
TEST(ExprEquivalence, LongOperandChains) {
  // The two leaves differ in case, so the answer depends on comparing names at the very bottom.
  qast::Expr a = qast::Expr::id("x"), b = qast::Expr::id("X");
  for (int i = 0; i < 100000; ++i) {
    a = qast::Expr::Unary{qast::UnaryOperator::Negative, std::move(a)};
    b = qast::Expr::Unary{qast::UnaryOperator::Negative, std::move(b)};
  }
  EXPECT_TRUE(exprs_are_equivalent(a, b));
  // Dropping trees this deep recurses in the destructors; unwind by hand.
  for (qast::Expr* e : {&a, &b}) {
    while (auto* u = e->as<qast::Expr::Unary>()) {
      // The child goes to a local first, because assigning to *e destroys the node that owns it.
      // Each turn then frees one emptied level.
      qast::Expr inner = std::move(*u->expr);
      *e = std::move(inner);
    }
  }
}

}  // namespace
