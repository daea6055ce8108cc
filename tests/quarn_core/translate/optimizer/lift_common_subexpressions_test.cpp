// Conjuncts common to every branch of an OR leave it as WHERE terms of
// their own: the rewritten terms, and end to end the seek a lifted term
// drives, with results equal to sqlite3's.
#include <gtest/gtest.h>

#include "../../parse_helpers.h"
#include "quarn_core/translate/optimizer/lift_common_subexpressions.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/vdbe/insn.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

using namespace quarn_core::translate;

// Both the rewritten term and the expected text go through this one writer, so spacing in the case
// strings does not matter, while parentheses kept in the tree do.
std::string sql_of(const qast::Expr& e) {
  auto s = quarn_parser::ast::to_sql(e);
  return s ? *s : "?";
}

// Each case puts one OR expression into a single-term list and lets the rewrite change that list
// in place. For (a = 1 AND b = 2) OR (a = 1 AND c = 3), where[0] becomes (b = 2) OR (c = 3) and a
// = 1 is appended as where[1].
TEST(LiftCommonTerms, RewritesOrTerms) {
  struct Case {
    const char* expr;
    const char* term;                // the OR term afterwards
    // True when removing the common conjuncts would leave some branch empty. In a = 1 OR (a = 1
    // AND b = 2) the lifted a = 1 already implies the whole OR, so the term is marked as done and
    // its text stays unchanged.
    bool consumed;
    // Listed in the order they are appended. A conjunct repeated in the first branch is lifted as
    // often as it stands there, hence a = 1 twice in one case.
    std::vector<std::string> lifted;  // appended terms
  };
  const std::vector<Case> cases = {
      {"(a = 1 AND b = 2) OR (a = 1 AND c = 3)", "(b = 2) OR (c = 3)", false, {"a = 1"}},
      {"a = 1 OR b = 2", "a = 1 OR b = 2", false, {}},
      {"a = 1 OR (a = 1 AND b = 2)", "a = 1 OR (a = 1 AND b = 2)", true, {"a = 1"}},
      {"(a = 1 AND a = 1 AND b = 2) OR (a = 1 AND c = 3)", "(b = 2) OR (c = 3)", false, {"a = 1", "a = 1"}},
      {"((a = 1 AND b = 2)) OR (a = 1 AND c = 3)", "((b = 2)) OR (c = 3)", false, {"a = 1"}},
      {"(x AND y) OR (x AND z) OR (x AND w)", "(y) OR (z) OR (w)", false, {"x"}},
      {"(a OR b) OR c", "(a OR b) OR c", false, {}},
      // Equivalent but spelled differently: lifted, yet left in its branch.
      {"(a = 1 AND b = 2) OR (1 = a AND c = 3)", "(b = 2) OR (1 = a AND c = 3)", false, {"a = 1"}},
      {"(x AND (p OR r)) OR (x AND (p OR r) AND y)", "(x AND (p OR r)) OR (x AND (p OR r) AND y)", true,
       {"x", "(p OR r)"}},
  };
  for (const auto& c : cases) {
    std::vector<WhereTerm> where;
    where.push_back(WhereTerm{parse_expr(c.expr), std::nullopt, false});
    ASSERT_TRUE(lift_common_subexpressions_from_binary_or_terms(where)) << c.expr;
    if (*c.term) {
      EXPECT_EQ(sql_of(where[0].expr), sql_of(parse_expr(c.term))) << c.expr;
    }
    EXPECT_EQ(where[0].consumed, c.consumed) << c.expr;
    // Has to stop the test on failure, because the loop below indexes where[1 + i].
    ASSERT_GE(where.size(), 1 + c.lifted.size()) << c.expr;
    for (size_t i = 0; i < c.lifted.size(); ++i) {
      EXPECT_EQ(sql_of(where[1 + i].expr), sql_of(parse_expr(c.lifted[i]))) << c.expr;
    }
  }
  // A term of an ON clause lifts into terms of the same ON clause.
  std::vector<WhereTerm> where;
  where.push_back(WhereTerm{parse_expr("(p AND q) OR (p AND r)"), qast::TableInternalId(7), false});
  ASSERT_TRUE(lift_common_subexpressions_from_binary_or_terms(where));
  ASSERT_EQ(where.size(), 2u);
  // Without the join's id the lifted p would act as a plain WHERE term and could drop the rows an
  // outer join fills with NULLs.
  EXPECT_EQ(where[1].from_outer_join, qast::TableInternalId(7));
}

TEST(LiftCommonTerms, LiftedTermsDriveSeeks) {
  // Row 5 has a = 1 but NULL in b and c. A seek on a = 1 reaches it, yet the first query must not
  // return it, so the shortened OR still has to be tested after the seek.
  SqlDb db(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b, c);\n"
      "CREATE INDEX t_a ON t(a);\n"
      "CREATE TABLE u(k INTEGER PRIMARY KEY, x);\n"
      "INSERT INTO t VALUES (1, 1, 2, 3), (2, 1, 5, 3), (3, 2, 2, 3), (4, NULL, 2, 3), (5, 1, NULL, NULL);\n"
      "INSERT INTO u VALUES (1, 2), (2, 3), (3, NULL);\n");
  struct Case {
    std::string sql;
    // Only the outermost loop is compared, so the two joins check just SCAN u here and rely on the
    // row comparison for the rest.
    std::string first_plan_row;
  };
  const std::vector<Case> cases = {
      {"SELECT id, a FROM t WHERE (a = 1 AND b = 2) OR (a = 1 AND c = 3)", "SEARCH t USING INDEX t_a (a=?)"},
      {"SELECT id, a FROM t WHERE a = 1 OR (a = 1 AND b = 2)", "SEARCH t USING INDEX t_a (a=?)"},
      {"SELECT id, a FROM t WHERE (a = 1 AND b = 2) OR (+a = 1 AND c = 3)", "SCAN t"},
      {"SELECT id, a FROM t WHERE (b IS NULL AND a = 1) OR (c = 3 AND a = 1 AND b = 5)", "SEARCH t USING INDEX t_a (a=?)"},
      {"SELECT t.id, u.k FROM u, t WHERE (t.id = u.k AND u.x = 2) OR (t.id = u.k AND t.c = 3)",
       "SCAN u"},
      {"SELECT u.k, t.id FROM u LEFT JOIN t ON (t.a = u.k AND t.b = 2) OR (t.a = u.k AND t.c IS NULL)", "SCAN u"},
  };
  for (const auto& c : cases) {
    auto p = db.prepare(c.sql, QueryMode::ExplainQueryPlan);
    ASSERT_TRUE(p) << c.sql;
    std::vector<std::string> rows;
    for (const auto& i : p->prepared->insns) {
      if (const auto* e = get_if<quarn_core::vdbe::insn::Explain>(&i)) rows.push_back(e->detail);
    }
    ASSERT_FALSE(rows.empty()) << c.sql;
    EXPECT_EQ(rows[0], c.first_plan_row) << c.sql;
    if (have_sqlite3()) {
      // Every query selects two columns, so ordering by both gives the two engines the same row
      // order whatever access path was chosen.
      EXPECT_EQ(db.text(c.sql + " ORDER BY 1, 2"), db.sqlite_text(c.sql + " ORDER BY 1, 2")) << c.sql;
    }
  }
}

}  // namespace
}  // namespace quarn_test
