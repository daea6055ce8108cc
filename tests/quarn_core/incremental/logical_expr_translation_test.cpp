// Translation of syntax-tree expressions into the view plan's expressions:
// the node table, literals, function calls and aggregates, json_object(*),
// result-column names, the aggregate test, and the refusals.
#include <gtest/gtest.h>

#include "plan_test_util.h"
#include "quarn_core/incremental/logical_expr_translation.h"

namespace quarn_test {
namespace {

// t's columns: a, b.
quarn_core::Result<inc::LogicalExpr> translate(std::string_view text) {
  // The throwaway plan of SELECT * FROM t is built only to borrow its schema, whose column names
  // json_object(*) needs.
  inc::LogicalPlanBuilder builder(plan_catalog());
  auto scan = build_plan("SELECT * FROM t");
  // ASSERT_TRUE cannot stand here: it returns without a value, and this function has to return a
  // Result.
  EXPECT_TRUE(scan.has_value());
  // Column names are not checked against the schema: x is no column of t, and still most cases
  // below translate it.
  return builder.build_expr(parse_expr(text), *(*scan)->schema());
}

// Success and failure come back as one string, so a case table can expect either a rendering or an
// error message, and a case that fails by surprise prints its reason in the mismatch.
std::string shown(std::string_view text) {
  auto e = translate(text);
  return e ? e->display() : error_text(e.error());
}

// The debug form shows what the display form may hide, such as the kind of a literal or where a
// qualifier ends.
std::string debug_of(std::string_view text) {
  auto e = translate(text);
  return e ? e->debug() : error_text(e.error());
}

TEST(LogicalExprTranslation, Nodes) {
  struct Case {
    const char* sql;
    // Shares its name with the function: c.shown is the expected text, shown(c.sql) the actual
    // one.
    const char* shown;
  };
  // Aggregates print under the name of their kind and scalar functions as they were written, so
  // the argument count shows in the result: MAX(x) gives Max(x), while max(x, b) stays max(x, b).
  // Some details are dropped on the way: the size in VARCHAR(10), an empty ESCAPE, redundant
  // parentheses and the word ALL.
  const Case cases[] = {
      {"x", "x"},
      {"t.x", "t.x"},
      {"main.t.x", "main.t.x"},
      {"x IS NULL", "x IS NULL"},
      {"x ISNULL", "x IS NULL"},
      {"x IS NOT NULL", "x IS NOT NULL"},
      {"x NOTNULL", "x IS NOT NULL"},
      {"x NOT NULL", "x IS NOT NULL"},
      {"x IS 5", "(x IS 5)"},
      {"x IS NOT 5", "(x IS NOT 5)"},
      {"-x + ~1", "(-x + ~1)"},
      {"NOT x", "NOT x"},
      {"x NOT BETWEEN 1 AND b", "x NOT BETWEEN 1 AND b"},
      {"CASE x WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE NULL END", "CASE x WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE NULL END"},
      {"CASE WHEN x THEN 1 END", "CASE WHEN x THEN 1 END"},
      {"CAST(x AS VARCHAR(10))", "CAST(x AS VARCHAR)"},
      {"x NOT IN (1, 'a')", "x NOT IN (1, 'a')"},
      {"x IN (SELECT a FROM u)", "x IN (subquery)"},
      {"EXISTS (SELECT 1)", "EXISTS (subquery)"},
      {"NOT EXISTS (SELECT 1)", "NOT EXISTS (subquery)"},
      {"(SELECT 1)", "(subquery)"},
      {"x LIKE 'x!%' ESCAPE '!'", "x LIKE 'x!%' ESCAPE '!'"},
      {"x NOT LIKE 'a%'", "x NOT LIKE 'a%'"},
      {"x LIKE 'a' ESCAPE ''", "x LIKE 'a'"},
      {"((x))", "x"},
      {"upper(x)", "upper(x)"},
      {"count(*)", "Count()"},
      {"COUNT(DISTINCT x)", "Count(DISTINCT x)"},
      {"count(ALL x)", "Count(x)"},
      {"MAX(x)", "Max(x)"},
      {"max(x, b)", "max(x, b)"},
      {"min()", "min()"},
      {"sum(*)", "Sum()"},
      {"Group_Concat(x, ',')", "GroupConcat(x, ',')"},
      {"string_agg(x, ',') + total(x) + avg(x) + array_agg(x)",
       "(((StringAgg(x, ',') + Total(x)) + Avg(x)) + ArrayAgg(x))"},
      // json_object(*) spells out the schema's columns.
      {"json_object(*)", "json_object('a', a, 'b', b)"},
      {"JSONB_OBJECT(*)", "JSONB_OBJECT('a', a, 'b', b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.sql), c.shown) << c.sql;
  // Database and table are joined into one qualifier, "main.t", which the display form alone would
  // not reveal.
  EXPECT_EQ(debug_of("main.t.x"), R"(Column { name: "x", table: Some("main.t") })");
  // Both spellings must give the same tree, not merely the same text.
  EXPECT_EQ(debug_of("x IS NOT NULL"), debug_of("x NOTNULL"));
}

TEST(LogicalExprTranslation, Literals) {
  struct Case {
    const char* sql;
    const char* debug;
  };
  // Decimal and hexadecimal part ways at the edge of 64 bits. 9223372036854775807 is the largest
  // integer, and one more turns into a float; hexadecimal fills all 64 bits as two's complement,
  // so sixteen f digits are -1, and a wider one is an error instead of a float.
  const Case cases[] = {
      {"'it''s'", R"(Literal(Text(Text { value: "it's", subtype: Text })))"},
      {"''", R"(Literal(Text(Text { value: "", subtype: Text })))"},
      {"X'0A1b'", "Literal(Blob([10, 27]))"},
      {"x''", "Literal(Blob([]))"},
      {"42", "Literal(Numeric(Integer(42)))"},
      {"9223372036854775807", "Literal(Numeric(Integer(9223372036854775807)))"},
      {"9223372036854775808", "Literal(Numeric(Float(NonNan(9.223372036854776e18))))"},
      {"1e3", "Literal(Numeric(Float(NonNan(1000.0))))"},
      {"2.5", "Literal(Numeric(Float(NonNan(2.5))))"},
      // Hexadecimal is the integer it denotes, as everywhere in SQL.
      {"0x1F", "Literal(Numeric(Integer(31)))"},
      {"0xffffffffffffffff", "Literal(Numeric(Integer(-1)))"},
      {"0x1FFFFFFFFFFFFFFFF", "error: hex literal too big: 0x1FFFFFFFFFFFFFFFF"},
      {"NULL", "Literal(Null)"},
      {"TRUE", "Literal(Numeric(Integer(1)))"},
      {"false", "Literal(Numeric(Integer(0)))"},
      {"CURRENT_DATE", "error: Temporal literals not yet supported"},
      {"CURRENT_TIMESTAMP", "error: Temporal literals not yet supported"},
  };
  // Compared in debug form because the numeric kind matters: 1e3 has to be the float 1000.0, not
  // the integer 1000.
  for (const auto& c : cases) EXPECT_EQ(debug_of(c.sql), c.debug) << c.sql;
}

// A view filtered with a = 0x1F selects the rows where a is 31.
TEST(LogicalExprTranslation, HexLiteralInAViewFilter) {
  // The plan already holds the number, 1 * 16 + 15 = 31, so nothing after translation has to know
  // about the hexadecimal spelling.
  EXPECT_EQ(plan_text("SELECT a FROM t WHERE a = 0x1F"),
            "Projection [a] -> [a:Integer]\n  Filter (a = 31)\n    TableScan t -> [a:Integer from t, b:Integer from t]\n");
}

// GLOB, REGEXP and MATCH are operators of their own: GLOB 'a*' is not
// LIKE 'a*'.
TEST(LogicalExprTranslation, PatternOperatorsKeepTheirKind) {
  EXPECT_EQ(shown("x GLOB 'a*'"), "x GLOB 'a*'");
  EXPECT_EQ(shown("x NOT REGEXP '^a'"), "x NOT REGEXP '^a'");
  EXPECT_EQ(shown("x MATCH 'a'"), "x MATCH 'a'");
  auto glob = translate("x GLOB 'a*'");
  auto like = translate("x LIKE 'a*'");
  // Stops the test before the dereferences below if either translation failed.
  ASSERT_TRUE(glob && like);
  // Operand and pattern are the same on both sides, so only the operator can make the two
  // expressions differ.
  EXPECT_NE(*glob, *like);
  EXPECT_NE(glob->debug(), like->debug());
  EXPECT_EQ(glob->as<inc::LogicalExpr::Like>()->op, qast::LikeOperator::Glob);
}

TEST(LogicalExprTranslation, Refusals) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // The whole message is compared, including the debug text of the refused node. For a nested
  // refusal it names the inner part: 1 + (2, 3) reports the row value and not the addition.
  const Case cases[] = {
      // A row value has no logical form; keeping its first element would
      // make (a, b) = (1, 2) mean a = 1.
      {"(x, b) = (1, 2)",
       "error: Unsupported expression type in logical plan: Parenthesized([Id(Name { quote: None, value: \"x\" }), "
       "Id(Name { quote: None, value: \"b\" })])"},
      {"(1, 2)",
       "error: Unsupported expression type in logical plan: Parenthesized([Literal(Numeric(\"1\")), "
       "Literal(Numeric(\"2\"))])"},
      {"?1",
       "error: Unsupported expression type in logical plan: Variable(Variable { index: 1, name: None, col_type: None "
       "})"},
      {"x COLLATE NOCASE",
       "error: Unsupported expression type in logical plan: Collate(Id(Name { quote: None, value: \"x\" }), Name { "
       "quote: None, value: \"NOCASE\" })"},
      {"sum(x) OVER ()", "error: Unsupported expression type: window functions are not yet supported"},
      // A windowed count(*) would otherwise count every row.
      {"count(*) OVER ()", "error: Unsupported expression type: window functions are not yet supported"},
      {"max(*)", "error: Function max(*) is not supported"},
      {"nosuch(*)", "error: Function nosuch(*) is not supported"},
      {"upper(*)", "error: Function upper(*) is not supported"},
      {"x IN (SELECT * FROM nosuch)", "error: Table 'nosuch' not found"},
      {"1 + (2, 3)",
       "error: Unsupported expression type in logical plan: Parenthesized([Literal(Numeric(\"2\")), "
       "Literal(Numeric(\"3\"))])"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.sql), c.message) << c.sql;
}

TEST(LogicalExprTranslation, AggregateNamesAndColumnNames) {
  using K = quarn_core::functions::AggFunc::Kind;
  // Turns the result into an optional kind, so that "not an aggregate" can be compared as nullopt.
  // The second argument is the number of arguments in the call.
  auto kind = [](std::string_view name, size_t n) {
    auto f = inc::parse_aggregate_function(name, n);
    return f ? std::optional<K>(f->kind()) : std::nullopt;
  };
  EXPECT_EQ(kind("COUNT", 0), K::Count);
  // Case is ignored, and three arguments do not keep this name from being recognised.
  EXPECT_EQ(kind("Array_Agg", 3), K::ArrayAgg);
  EXPECT_EQ(kind("max", 1), K::Max);
  // min and max aggregate only with exactly one argument.
  EXPECT_EQ(kind("min", 2), std::nullopt);
  EXPECT_EQ(kind("max", 0), std::nullopt);
  // The SQL name has an underscore; GroupConcat is just how the kind is displayed.
  EXPECT_EQ(kind("groupconcat", 1), std::nullopt);
  EXPECT_EQ(kind("median", 1), std::nullopt);

  struct Case {
    const char* sql;
    bool aggregates;
    const char* name;
  };
  // A plain or once-qualified column gives its own name, a call gives the function name as
  // written, with (*) kept for a star, and the other forms here give "expr". Parentheses count as
  // another form: sum(x) is named sum, but (min(x)) is expr.
  const Case cases[] = {
      {"x", false, "x"},
      {"t.x", false, "x"},
      {"main.t.x", false, "expr"},
      {"sum(x)", true, "sum"},
      {"Count(*)", true, "Count(*)"},
      {"abs(sum(x))", true, "abs"},
      {"1 + count(*)", true, "expr"},
      {"-max(x)", true, "expr"},
      {"(min(x))", true, "expr"},
      {"CASE WHEN 1 THEN 2 ELSE total(x) END", true, "expr"},
      // Places the test does not look into.
      {"CASE sum(x) WHEN 1 THEN 2 END", false, "expr"},
      {"CAST(sum(x) AS TEXT)", false, "expr"},
      {"x IN (sum(x))", false, "expr"},
      {"max(x, 1)", false, "max"},
      {"json_object(*)", false, "json_object(*)"},
  };
  for (const auto& c : cases) {
    // Both functions read the syntax tree directly, without catalog or schema, which is why
    // json_object(*) keeps its star here.
    const qast::Expr e = parse_expr(c.sql);
    EXPECT_EQ(inc::expr_has_aggregate(e), c.aggregates) << c.sql;
    EXPECT_EQ(inc::expr_to_column_name(e), c.name) << c.sql;
  }
}

}  // namespace
}  // namespace quarn_test
