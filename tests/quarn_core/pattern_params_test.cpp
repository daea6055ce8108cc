/*
 * Checks the matching of an expression against a pattern with numbered parameters, and the reverse
 * step that puts expressions in place of those parameters. Inputs are parsed from SQL text, and
 * results are turned back into SQL text to be compared. The two capture tests run tables of cases
 * through one shared formatter; the substitution test builds its maps by hand.
 */
#include "quarn_core/pattern_params.h"

#include <gtest/gtest.h>

#include <map>

#include "parse_helpers.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace {

using namespace quarn_core::util;
using quarn_test::parse_expr;
namespace qast = quarn_parser::ast;

// The captures as "n=sql" texts in number order; "no match" when none.
std::string captures(const std::optional<ParamMap>& m) {
  // Kept apart from a match that captures nothing, which gives an empty string.
  if (!m) return "no match";
  // Sorting by number keeps the expected texts independent of the map's own iteration order.
  std::map<int32_t, std::string> sorted;
  for (const auto& [k, v] : *m) sorted[k] = qast::to_sql(v).value_or("?");
  std::string out;
  for (const auto& [k, v] : sorted) out += (out.empty() ? "" : " ") + std::to_string(k) + "=" + v;
  return out;
}

TEST(PatternParams, Capture) {
  struct Case {
    const char* pattern;
    const char* expr;
    const char* want;
  } cases[] = {
      {"f(?1, ?2)", "f(x + 1, 'k')", "1=x + 1 2='k'"},
      {"f(?1, ?2)", "F(x)", "1=x"},
      {"f(?1, ?2)", "g(x)", "no match"},
      {"f(DISTINCT ?1)", "f(DISTINCT x)", "no match"},
      {"f(?1)", "f(x) FILTER (WHERE x)", "no match"},
      {"f(?1)", "f(x) OVER ()", "no match"},
      {"f(a, ?1)", "f(a, 3)", "1=3"},
      {"f(a, ?1)", "f(A, 3)", "no match"},  // identifiers compare structurally
      {"f(a, ?1)", "f(a + 0, 3)", "no match"},
      {"f(:p)", "f(3)", "no match"},  // named parameters never match
      {"f(?1, g(?1))", "f(1, g(2))", "1=2"},  // the later capture wins
      {"?3", "a * b", "3=a * b"},
      {"a + ?1", "a + 1", "no match"},  // only calls are looked into
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captures(try_capture_parameters(parse_expr(c.pattern), parse_expr(c.expr))), c.want)
        << c.pattern << " vs " << c.expr;
  }
}

TEST(PatternParams, CaptureColumnAgnostic) {
  struct Case {
    const char* pattern;
    const char* expr;
    // How many leading arguments are columns, matched in any order: with 2, (b, a, 'q') fits (a,
    // b, ?1) and gives 1='q'. The arguments after them match by position.
    size_t k;
    const char* want;
  } cases[] = {
      {"fts_match(a, b, ?1)", "fts_match(b, a, 'q')", 2, "1='q'"},
      {"fts_match(a, b, ?1)", "FTS_MATCH(A, \"B\", 'q')", 2, "1='q'"},
      {"fts_match(a, b, ?1)", "fts_match(a, a, 'q')", 2, "no match"},
      {"fts_match(a, b, ?1)", "fts_match(a, b)", 2, "no match"},
      {"fts_match(a, b, ?1)", "fts_score(a, b, 'q')", 2, "no match"},
      {"fts_match(a, ?1)", "fts_match(a, 'q')", 5, "no match"},  // k past the arguments: all are columns
      {"?1", "x", 0, "1=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captures(try_capture_parameters_column_agnostic(parse_expr(c.pattern), parse_expr(c.expr), c.k)), c.want)
        << c.pattern << " vs " << c.expr;
  }
}

TEST(PatternParams, Substitute) {
  ParamMap one;
  one.emplace(1, parse_expr("x + 1"));
  // A copy, so that `one` still lacks parameter 2 for the first check below.
  ParamMap both = one;
  both.emplace(2, parse_expr("'k'"));
  auto sql = [](const std::optional<qast::Box<qast::Expr>>& e) {
    return e ? qast::to_sql(**e).value_or("?") : std::string("nothing");
  };
  // One parameter without a value, even in a nested call, voids the whole result; no half-filled
  // call comes back.
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("f(?1, g(?2))"), one)), "nothing");
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("f(?1, g(?2))"), both)), "f (x + 1, g ('k'))");
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("?2"), both)), "'k'");
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("?1"), {})), "nothing");
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr(":p"), both)), "nothing");
  // The expression comes back unchanged, so a result may still hold parameters.
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("a + ?1"), both)), "a + ?1");  // not looked into
  // DISTINCT and FILTER survive substitution, while capture refuses calls that have them.
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("count(DISTINCT ?1) FILTER (WHERE y)"), both)),
            "count (DISTINCT x + 1) FILTER (WHERE y)");
}

}  // namespace
