// The expression walkers: visiting order, pruning, nested SELECTs, deep
// trees without machine-stack growth, and the two ready-made checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../parse_helpers.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/translate/expr/expr_walk.h"

namespace quarn_test {
namespace {

using namespace quarn_core;
using namespace quarn_core::translate;

// The names of the identifiers visited, with "(" for each call and "?" for
// other nodes that are not literals.
std::string visit_order(const qast::Expr& e, bool subqueries = false, const char* prune_kind = nullptr) {
  std::string out;
  auto v = [&](const qast::Expr& n) -> Result<WalkDecision> {
    if (const auto* id = n.as<qast::Expr::Id>()) {
      out += id->name.value;
    } else if (const auto* c = n.as<qast::Expr::FunctionCall>()) {
      out += c->name.value + "(";
    } else if (n.is<qast::Expr::InSelect>()) {
      out += "IN";
    } else if (n.is<qast::Expr::Case>()) {
      out += "CASE";
    }
    if (prune_kind && std::string(qast::Expr::kNames[n.v.index()]) == prune_kind) return WalkDecision::Prune;
    return WalkDecision::Descend;
  };
  auto r = subqueries ? walk_expr_with_subqueries(e, v) : walk_expr(e, v);
  EXPECT_TRUE(r.has_value());
  return out;
}

TEST(ExprWalk, VisitingOrder) {
  struct Case {
    const char* expr;
    std::string order;
    bool subqueries = false;
    const char* prune = nullptr;
  };
  const Case cases[] = {
      {"f(a, b) FILTER (WHERE c) OVER (PARTITION BY d ORDER BY e ROWS BETWEEN g PRECEDING AND h FOLLOWING)",
       "f(abcdegh"},
      {"f(a) OVER w", "f(a"},
      {"x IN (SELECT y FROM t WHERE z)", "INx"},
      {"x IN (SELECT y FROM t WHERE z)", "INyzx", true},
      {"a + CASE b WHEN c THEN d ELSE e END + f", "aCASEbcdef"},
      {"a + CASE b WHEN c THEN d ELSE e END + f", "aCASEf", false, "Case"},
      {"a BETWEEN b AND c", "abc"},
      {"a LIKE b ESCAPE c", "abc"},
      {"EXISTS (SELECT a FROM t WHERE b) AND c", "c"},
      {"EXISTS (SELECT a FROM t WHERE b) AND c", "abc", true},
      {"(SELECT a FROM (SELECT b FROM u) JOIN v ON c ORDER BY d LIMIT e OFFSET f)", "abcdef", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visit_order(parse_expr(c.expr), c.subqueries, c.prune), c.order) << c.expr;
  }
}

TEST(ExprWalk, RewritesAreWalkedAsTheyAreLeft) {
  qast::Expr e = parse_expr("a + b");
  std::string seen;
  auto v = [&](qast::Expr& n) -> Result<WalkDecision> {
    if (const auto* id = n.as<qast::Expr::Id>()) {
      seen += id->name.value;
      if (id->name.value == "a") n = parse_expr("(x, y)");
    }
    return WalkDecision::Descend;
  };
  ASSERT_TRUE(walk_expr_mut(e, v));
  EXPECT_EQ(seen, "axyb");
  auto fail = [](const qast::Expr&) -> Result<WalkDecision> { return Err(TolveError::parse("stop")); };
  EXPECT_EQ(walk_expr(e, fail).error().to_string(), "Parse error: stop");
}

TEST(ExprWalk, DeepChainUsesNoMachineStack) {
  constexpr size_t kTerms = 100000;
  qast::Expr chain = qast::Expr::id("t0");
  for (size_t i = 1; i < kTerms; ++i) {
    chain = qast::Expr::binary(std::move(chain), qast::Operator::And, qast::Expr::id("t" + std::to_string(i)));
  }
  size_t next = 0;
  bool in_order = true;
  auto v = [&](const qast::Expr& n) -> Result<WalkDecision> {
    if (const auto* id = n.as<qast::Expr::Id>()) in_order = in_order && id->name.value == "t" + std::to_string(next++);
    return WalkDecision::Descend;
  };
  ASSERT_TRUE(walk_expr(chain, v));
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, kTerms);
  // Taken apart from the top so that destroying it recurses no deeper.
  while (auto* b = chain.as<qast::Expr::Binary>()) {
    qast::Expr lhs = std::move(*b->lhs);
    chain = std::move(lhs);
  }
}

TEST(ExprWalk, Nondeterminism) {
  ext::SymbolTable syms;
  auto reg = [&](const char* name, bool deterministic) {
    auto f = std::make_shared<functions::ExternalFunc>();
    f->name = name;
    f->deterministic = deterministic;
    syms.functions[name] = f;
  };
  reg("ext_rand", false);
  reg("ext_pure", true);
  struct Case {
    const char* expr;
    bool nondeterministic;
  };
  const Case cases[] = {
      {"abs(x)", false},
      {"sum(x)", false},
      {"sum(random())", true},
      {"x = (SELECT random() FROM t)", true},
      {"EXISTS (SELECT 1 FROM t WHERE y > random())", true},
      {"no_such_fn(x)", false},
      {"ext_rand(1)", true},
      {"ext_pure(1)", false},
      {"json_object('a', 1)", false},
  };
  for (const auto& c : cases) {
    auto r = expr_contains_nondeterministic_scalar_function(parse_expr(c.expr), &syms);
    ASSERT_TRUE(r.has_value()) << c.expr;
    EXPECT_EQ(*r, c.nondeterministic) << c.expr;
  }
  auto wrong = expr_contains_nondeterministic_scalar_function(parse_expr("substr('a')"), &syms);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "Parse error: wrong number of arguments to function substr()");
}

TEST(ExprWalk, SubqueryReference) {
  qast::Expr::SubqueryResult r{qast::TableInternalId(7), std::nullopt, false,
                               qast::SubqueryType{qast::SubqueryType::Exists{1}}};
  qast::Expr e = qast::Expr::binary(qast::Expr::id("a"), qast::Operator::Add, qast::Expr(r));
  EXPECT_TRUE(expr_references_subquery_id(e, qast::TableInternalId(7)));
  EXPECT_FALSE(expr_references_subquery_id(e, qast::TableInternalId(8)));
}

}  // namespace
}  // namespace quarn_test
