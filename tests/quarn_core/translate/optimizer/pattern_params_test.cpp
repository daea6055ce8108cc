/*
 * Matches expressions against patterns holding numbered parameters, puts captured pieces back into
 * a pattern, and binds names in an expression to the columns of a table. Capturing yields a map
 * from parameter number to expression, or nothing when the shapes differ, and substitution reads
 * such a map. Binding is separate: it edits the expression in place and takes a table, a table id
 * and the result columns whose aliases may apply. Nearly all checks compare SQL text written from
 * the resulting tree, so expected strings follow the writer's spacing, as in "f (x + 1, g ('k'))".
 */
#include "quarn_core/translate/optimizer/pattern_params.h"

#include <gtest/gtest.h>

#include <map>

#include "../../catalog_test_util.h"
#include "../../parse_helpers.h"
#include "quarn_core/schema.h"
#include "quarn_core/table.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace {

using namespace quarn_core::util;
using quarn_test::parse_expr;
namespace qast = quarn_parser::ast;

// The captures as "n=sql" texts in number order; "no match" when none.
std::string captures(const std::optional<ParamMap>& m) {
  if (!m) return "no match";
  // Copying into an ordered map makes the text independent of the order in which ParamMap
  // iterates.
  std::map<int32_t, std::string> sorted;
  for (const auto& [k, v] : *m) sorted[k] = qast::to_sql(v).value_or("?");
  std::string out;
  for (const auto& [k, v] : sorted) out += (out.empty() ? "" : " ") + std::to_string(k) + "=" + v;
  return out;
}

// Function names match without regard to case, and a call may have fewer arguments than the
// pattern: F(x) against f(?1, ?2) captures only 1. DISTINCT, FILTER or OVER on the call prevents a
// match, even where the pattern has the same DISTINCT. A pattern that is just a parameter captures
// the whole expression.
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

// The first k arguments are columns that may come in any order, and the rest match by position.
// With k = 2, fts_match(b, a, 'q') pairs b and a with the pattern's columns and then captures 'q'
// as 1. Column names ignore case and quotes here, unlike in the plain capture above, and a missing
// argument is no match. Naming a twice fails because b is left without a partner.
TEST(PatternParams, CaptureColumnAgnostic) {
  struct Case {
    const char* pattern;
    const char* expr;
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

// Substitution is all or nothing: with only 1 in the map, f(?1, g(?2)) gives nothing rather than a
// half-filled call. Nested calls are filled too, and DISTINCT and FILTER are kept.
TEST(PatternParams, Substitute) {
  ParamMap one;
  one.emplace(1, parse_expr("x + 1"));
  ParamMap both = one;
  both.emplace(2, parse_expr("'k'"));
  // Keeps a missing result apart from an expression returned unchanged, which is what a + ?1
  // gives.
  auto sql = [](const std::optional<qast::Box<qast::Expr>>& e) {
    return e ? qast::to_sql(**e).value_or("?") : std::string("nothing");
  };
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("f(?1, g(?2))"), one)), "nothing");
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("f(?1, g(?2))"), both)), "f (x + 1, g ('k'))");
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("?2"), both)), "'k'");
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("?1"), {})), "nothing");
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr(":p"), both)), "nothing");
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("a + ?1"), both)), "a + ?1");  // not looked into
  EXPECT_EQ(sql(try_substitute_parameters(parse_expr("count(DISTINCT ?1) FILTER (WHERE y)"), both)),
            "count (DISTINCT x + 1) FILTER (WHERE y)");
}

}  // namespace

namespace {

// The bound expression with resolved references written as c<pos> and
// rowid references as ROWID.
std::string bound_text(const qast::Expr& e) {
  // A bound reference holds a table id and a column position, not names, so the writer asks this
  // context for them. Every table is called t, which is why a column of table r also prints as
  // t.c0.
  class Names final : public qast::ToTokensContext {
   public:
    std::optional<std::string> resolve_table_name(qast::TableInternalId) const override { return "t"; }
    std::optional<std::string> resolve_column_name(qast::TableInternalId, size_t c) const override {
      return "c" + std::to_string(c);
    }
  } names;
  return qast::display_sql(e, names).value_or("?");
}

// Takes the columns from a whole parsed statement. The text must be a plain SELECT, since both the
// cast and std::get depend on it. The columns are returned as a copy, so they outlive the local
// statement.
std::vector<qast::ResultColumn> result_columns(const char* select) {
  auto st = quarn_test::parse_stmt(select);
  return std::get<qast::OneSelect::Select>(st.as<qast::Select>()->body.select.v).columns;
}

// An alias is replaced by its expression, which is then bound itself: dbl + 1 with a * 2 AS dbl
// becomes t.c0 * 2 + 1. In b + 1 AS b the inner b is the column, giving t.c1 + 1. FILTER is bound,
// the subquery is not, and an unknown name stays as it is without an error.
TEST(PatternParams, SimpleBind) {
  using quarn_core::schema::Table;
  // Positions follow the declaration, so a is c0, B is c1 and id is c2, and b finds B whatever its
  // case.
  auto t = std::make_shared<quarn_core::schema::BTreeTable>(quarn_test::table("CREATE TABLE t(a, B, id INTEGER PRIMARY KEY)"));
  // A declared column called rowid takes precedence over the implicit row id.
  auto with_rowid_col = std::make_shared<quarn_core::schema::BTreeTable>(quarn_test::table("CREATE TABLE r(rowid, x)"));
  struct Case {
    std::shared_ptr<quarn_core::schema::BTreeTable> table;
    const char* select;  // result columns whose AS aliases may be used
    const char* expr;
    const char* want;
  } cases[] = {
      {t, "SELECT 1", "a + b", "t.c0 + t.c1"},
      {with_rowid_col, "SELECT 1", "rowid", "t.c0"},
      {t, "SELECT a * 2 AS dbl", "dbl + 1", "t.c0 * 2 + 1"},
      {t, "SELECT a * 2 dbl", "dbl + 1", "dbl + 1"},  // aliases without AS are not used
      {t, "SELECT lower(a) AS b", "b", "lower (t.c0)"},  // the alias wins over the column
      {t, "SELECT b + 1 AS b", "b", "t.c1 + 1"},  // no endless expansion
      {t, "SELECT x AS y, y AS x", "x", "x"},
      {t, "SELECT 1", "f(a) FILTER (WHERE id > 0) + (SELECT a)", "f (t.c0) FILTER (WHERE t.c2 > 0) + (SELECT a)"},
      {t, "SELECT 1", "zz", "zz"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, because binding overwrites the expression.
    qast::Expr e = parse_expr(c.expr);
    simple_bind_expr(Table(c.table), qast::TableInternalId(1), result_columns(c.select), e);
    EXPECT_EQ(bound_text(e), c.want) << c.expr << " with " << c.select;
  }
  // These names become a row id reference even though id is the table's INTEGER PRIMARY KEY, not a
  // reference to column 2.
  for (const char* name : {"rowid", "OID", "_rowid_"}) {
    qast::Expr e = parse_expr(name);
    simple_bind_expr(Table(t), qast::TableInternalId(1), {}, e);
    EXPECT_TRUE(e.is<qast::Expr::RowId>()) << name;
    qast::Expr v = parse_expr(name);
    auto json_each = quarn_core::schema::Schema::with_options(false)->get_table("json_each");
    simple_bind_expr(*json_each, qast::TableInternalId(1), {}, v);
    EXPECT_TRUE(v.is<qast::Expr::Id>()) << name;  // only stored tables have a rowid
  }
}

}  // namespace
