// The expressions of a view's circuit against the engine's own evaluation:
// every expression of a table, compiled both ways where it is trivial, on
// rows holding NULLs, integers, integral reals, texts and blobs, gives
// exactly what SELECT <expr> FROM t gives; then the trivial forms, the
// program's contract and the conversion back to syntax trees.
#include <gtest/gtest.h>

#include "circuit_test_util.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/incremental/compiler.h"
#include "quarn_core/incremental/expr_compiler.h"
#include "quarn_core/incremental/logical_to_ast.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_test {
namespace {

using quarn_core::Value;

// Two columns of every kind side by side, so that binary expressions meet
// every pair of kinds.
constexpr const char* kRows[] = {
    "NULL, 1, 'abc', x'00ff'", "3, NULL, 'O''Neil', 2.0", "2.0, 7, '12', 'it''s'", "-4, 2.0, x'41', NULL",
    "'12', '3.5x', 0, 9223372036854775807", "x'3132', 'abc', -0.0, 1.5", "0, 0, 'ABC', 'a%'",
    "9223372036854775807, -1, '', 'Abc'", "'a_c', 'A%', 2, 'abc'"};

constexpr const char* kExprs[] = {
    // arithmetic (the trivial path where it can be taken)
    "a + 1", "a - b", "a * b", "a / b", "a / 2", "a / 2.0", "a / 0", "(a)", "(a + b) * 2", "a + 9223372036854775807",
    "a * -1", "-a", "- 7 + a", "2.0 * a", "1e308 * a * 10", "a + 0.5", "9223372036854775808 + a", "0x10 + a",
    "'x' + a", "'3' * a", "a % 3", "a & b", "NULL + a", "c + d", "c * 1",
    // text
    "a || 'x'", "'it''s' || c", "\"a\" || 'q'", "c || x'41'", "upper(c)", "lower(d)", "length(c)", "substr(c, 2)",
    "typeof(a / 2.0)", "typeof(2.0)", "typeof(d)", "quote(a)", "hex(c)", "coalesce(a, b, 'none')",
    "abs(b)", "round(b, 1)", "max(a, b)", "nullif(a, b)", "ifnull(c, 'n')",
    // CAST
    "CAST(a AS INTEGER)", "CAST(a AS TEXT)", "CAST(b AS REAL)", "CAST(c AS NUMERIC)", "CAST(d AS BLOB)",
    // comparisons and predicates
    "a = b", "a <> b", "a < b", "a >= b", "a = 'abc'", "c = 'abc'", "a IS b", "a IS NOT NULL", "a IS NULL",
    "c LIKE 'a%'", "c LIKE '%C'", "c NOT LIKE 'a_c'", "c LIKE d", "c LIKE 'a!%' ESCAPE '!'", "c GLOB 'a*'",
    "a IN (1, 2.0, 'abc')", "a NOT IN (1, NULL)", "a IN (b, c)", "c IN ('12', x'41')", "a BETWEEN 1 AND 3",
    "a NOT BETWEEN 1 AND 3", "c BETWEEN 'a' AND 'b'", "NOT a", "a AND b", "a OR c",
    "CASE WHEN a > 1 THEN 'big' ELSE 'small' END", "CASE a WHEN 3 THEN 'three' END", "d = x'00ff'",
    "d = 'it''s'", "c = 'O''Neil'",
};

// The tree without parentheses around single expressions (the converted
// tree has none; the writer adds them where precedence needs them).
void unparen(qast::Expr& e) {
  while (auto* p = e.as<qast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    qast::Expr inner = std::move(*p->exprs[0]);
    e = std::move(inner);
  }
  quarn_core::schema::detail::each_child(e, [&](qast::Expr& child) { unparen(child); });
}

// The tree with each register reference named by its input column again.
void name_registers(qast::Expr& e, const std::vector<std::string>& names) {
  if (const auto* r = e.as<qast::Expr::Register>()) {
    e = qast::Expr::id(names.at(r->reg));
    return;
  }
  quarn_core::schema::detail::each_child(e, [&](qast::Expr& child) { name_registers(child, names); });
}

struct Fixture {
  MemDb db;
  std::vector<std::vector<Value>> rows;

  Fixture() {
    db.exec("CREATE TABLE t(a, b, c, d)");
    for (const char* r : kRows) db.exec(std::string("INSERT INTO t VALUES (") + r + ")");
    rows = db.rows("SELECT a, b, c, d FROM t ORDER BY rowid");
  }

  // The expression of SELECT <text> FROM t as the view's plan holds it,
  // and the schema it reads.
  std::pair<inc::LogicalExpr, inc::LogicalSchema> logical(const std::string& text) const {
    auto plan = db.plan("SELECT " + text + " FROM t");
    EXPECT_TRUE(plan.has_value()) << text << ": " << (plan ? "" : plan.error().to_string());
    if (!plan) return {};
    const auto* p = (*plan)->as<inc::LogicalPlan::Projection>();
    return {p->exprs.at(0), *p->input->schema()};
  }
};

TEST(CircuitExpressions, EveryExpressionAsTheEngineEvaluatesIt) {
  Fixture f;
  ASSERT_EQ(f.rows.size(), std::size(kRows));
  inc::DbspCompiler compiler{inc::DbspCircuit()};
  auto edb = inc::ExpressionDatabase::open();
  ASSERT_TRUE(edb.has_value());
  size_t trivial = 0;
  for (const char* text : kExprs) {
    const auto expected = f.db.rows(std::string("SELECT ") + text + " FROM t ORDER BY rowid");
    ASSERT_EQ(expected.size(), f.rows.size()) << text;
    auto [expr, schema] = f.logical(text);
    // The converted tree reads back through the SQL writer and the parser.
    {
      auto ast = inc::logical_to_ast_expr_with_schema(expr, schema);
      ASSERT_TRUE(ast.has_value()) << text << ": " << ast.error().to_string();
      qast::Expr named = *ast;
      name_registers(named, inc::input_column_names(schema));
      auto sql = quarn_parser::ast::to_sql(named);
      ASSERT_TRUE(sql.has_value()) << text;
      qast::Expr back = inc::transform_expr_for_dbsp(parse_expr(*sql), inc::input_column_names(schema));
      unparen(back);
      EXPECT_EQ(quarn_parser::ast::debug(back), quarn_parser::ast::debug(*ast))
          << text << " written " << *sql;
    }
    auto compiled = compiler.compile_expression(expr, schema);
    ASSERT_TRUE(compiled.has_value()) << text << ": " << compiled.error().to_string();
    // The program too, when the trivial path was taken.
    std::vector<inc::CompiledExpression> forms;
    forms.push_back(compiled->first);
    if (compiled->first.is_trivial()) {
      ++trivial;
      auto ast = inc::logical_to_ast_expr_with_schema(expr, schema);
      ASSERT_TRUE(ast.has_value());
      auto program = inc::CompiledExpression::compile_program(*ast, inc::input_column_names(schema), *edb);
      ASSERT_TRUE(program.has_value()) << text;
      forms.push_back(std::move(*program));
    }
    for (const auto& form : forms) {
      std::unique_ptr<quarn_core::vdbe::ProgramState> scratch;
      for (size_t i = 0; i < f.rows.size(); ++i) {
        auto got = form.evaluate(f.rows[i], scratch);
        ASSERT_TRUE(got.has_value()) << text << ": " << got.error().to_string();
        EXPECT_EQ(typed(*got), typed(expected[i].at(0)))
            << text << " on row " << i << " (" << kRows[i] << "), " << form.debug();
      }
    }
  }
  EXPECT_GT(trivial, 10u);
}

TEST(CircuitExpressions, TrivialForms) {
  const std::vector<std::string> names = {"a", "b"};
  struct Case {
    const char* expr;
    const char* trivial;  // nullptr: compiled
  };
  const Case cases[] = {
      {"a + 1", "Binary { left: Column(0), op: Add, right: Immediate(Numeric(Integer(1))) }"},
      {"(b)", "Column(1)"},
      {"((a - b))", "Binary { left: Column(0), op: Subtract, right: Column(1) }"},
      {"9223372036854775808", "Immediate(Numeric(Float(NonNan(9.223372036854776e18))))"},
      {"NULL", "Immediate(Null)"},
      {"A", nullptr},  // names match byte for byte
      {"'x' + 1", nullptr},
      {"a || 'x'", nullptr},
      {"(a, b)", nullptr},
      {"a % 2", nullptr},
      {"x'01' + 1", nullptr},
  };
  for (const auto& c : cases) {
    auto t = inc::CompiledExpression::try_get_trivial_expr(parse_expr(c.expr), names);
    if (!c.trivial) {
      EXPECT_FALSE(t.has_value()) << c.expr << ": " << t->debug();
    } else {
      ASSERT_TRUE(t.has_value()) << c.expr;
      EXPECT_EQ(t->debug(), c.trivial) << c.expr;
    }
  }
  // Evaluation never fails: past the row, by zero, NULL operands.
  const std::vector<Value> row = {Value::integer(6), Value::null()};
  auto eval = [&](const char* e) {
    return inc::CompiledExpression::try_get_trivial_expr(parse_expr(e), names)->evaluate(row).debug();
  };
  EXPECT_EQ(inc::TrivialExpression{inc::TrivialExpression::Column{5}}.evaluate(row).debug(), "Null");
  EXPECT_EQ(eval("a / 0"), "Null");
  EXPECT_EQ(eval("b + 1"), "Null");
  EXPECT_EQ(eval("a / 4"), "Numeric(Integer(1))");
  EXPECT_EQ(eval("a / 4.0"), "Numeric(Float(NonNan(1.5)))");
}

TEST(CircuitExpressions, ProgramContract) {
  auto edb = inc::ExpressionDatabase::open();
  ASSERT_TRUE(edb.has_value());
  auto c = inc::CompiledExpression::compile(parse_expr("a || b"), {"a", "b"}, *edb);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->is_trivial());
  EXPECT_EQ(c->input_count(), 2u);
  EXPECT_NE(c->debug().find("Compiled("), std::string::npos) << c->debug();
  std::unique_ptr<quarn_core::vdbe::ProgramState> scratch;
  auto bad = c->evaluate(std::vector<Value>{Value::integer(1)}, scratch);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Internal error: Mismatch in number of registers! Got 1, expected 2");
  // The register file is reused from row to row.
  for (int i = 0; i < 3; ++i) {
    auto v = c->evaluate(std::vector<Value>{Value::integer(i), Value::text("x")}, scratch);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->to_string(), std::to_string(i) + "x");
  }
  // The compiler's own error passes through.
  auto unknown = inc::CompiledExpression::compile(parse_expr("no_such_function(a)"), {"a"}, *edb);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().to_string().find("no_such_function"), std::string::npos) << unknown.error().to_string();
  // Names bind to the first equal input, byte for byte; others stay names.
  EXPECT_EQ(quarn_parser::ast::debug(inc::transform_expr_for_dbsp(parse_expr("abs(a) + b * B"), {"a", "b", "a"})),
            quarn_parser::ast::debug(inc::transform_expr_for_dbsp(parse_expr("abs(a) + b * B"), {"a", "b"})));
  const std::string bound =
      quarn_parser::ast::debug(inc::transform_expr_for_dbsp(parse_expr("abs(a) + b * B"), {"x", "b", "a"}));
  EXPECT_NE(bound.find("Register(2)"), std::string::npos) << bound;
  EXPECT_NE(bound.find("Register(1)"), std::string::npos) << bound;
  EXPECT_NE(bound.find("\"B\""), std::string::npos) << bound;

  // A copy shares the program.
  inc::CompiledExpression copy = *c;
  auto v = copy.evaluate(std::vector<Value>{Value::text("p"), Value::text("q")}, scratch);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->to_string(), "pq");
}

TEST(CircuitExpressions, ConversionBackToSyntaxTrees) {
  Fixture f;
  auto text = [&](const std::string& e) {
    auto [expr, schema] = f.logical(e);
    auto ast = inc::logical_to_ast_expr_with_schema(expr, schema);
    if (!ast) return "error: " + std::string(ast.error().text());
    return quarn_parser::ast::debug(*ast);
  };
  // A text keeps its doubled quote; a real stays real; NOT BETWEEN is two
  // comparisons under OR; IS NOT NULL is its own form.
  EXPECT_EQ(text("'O''Neil'"), R"(Literal(String("'O''Neil'")))");
  EXPECT_EQ(text("a / 2.0"), R"(Binary(Register(0), Divide, Literal(Numeric("2.0"))))");
  EXPECT_EQ(text("a NOT BETWEEN 1 AND 5"),
            R"(Binary(Binary(Register(0), Less, Literal(Numeric("1"))), Or, Binary(Register(0), Greater, Literal(Numeric("5")))))");
  EXPECT_EQ(text("b IS NOT NULL"), "NotNull(Register(1))");
  EXPECT_EQ(text("t.b + c"), "Binary(Register(1), Add, Register(2))");
  EXPECT_EQ(text("x'00ff'"), R"(Literal(Blob("00ff")))");
  EXPECT_EQ(text("a IN (SELECT 1)").rfind("error: Cannot convert LogicalExpr to AST Expr: In", 0), 0u)
      << text("a IN (SELECT 1)");

  // Schema misses: the qualifier is shown as written.
  inc::LogicalSchema schema;
  schema.columns.push_back(inc::ColumnInfo{"a", quarn_core::schema::Type::Integer, std::nullopt, "t", std::nullopt,
                                                   std::nullopt, std::nullopt});
  auto miss = [&](inc::LogicalExpr e) {
    auto r = inc::logical_to_ast_expr_with_schema(e, schema);
    return r ? std::string("converted") : std::string(r.error().text());
  };
  EXPECT_EQ(miss(inc::LogicalExpr::column("z")), "Column 'z' with table None not found in schema");
  EXPECT_EQ(miss(inc::LogicalExpr::column("a", "u")), "Column 'a' with table Some(\"u\") not found in schema");
  EXPECT_EQ(miss(inc::LogicalExpr::AggregateFunction{quarn_core::functions::AggFunc::Kind::GroupConcat,
                                                     {inc::LogicalExpr::column("a")}, false}),
            "Unsupported aggregate function: GroupConcat");

  // Literals read back through the SQL writer and the parser unchanged.
  const Value values[] = {Value::text("O'Neil"),
                          Value::text("\"quoted\""),
                          Value::real(2.0),
                          Value::real(-0.5),
                          Value::real(1e300),
                          Value::real(0.1),
                          Value::integer(-7),
                          Value::integer(INT64_MIN),
                          Value::integer(INT64_MAX),
                          Value::blob(std::vector<uint8_t>{0x00, 0xff, 0x41}),
                          Value::blob(std::vector<uint8_t>{}),
                          Value::null()};
  for (const auto& v : values) {
    const auto ast = inc::value_to_ast_literal(v);
    auto sql = quarn_parser::ast::to_sql(ast);
    ASSERT_TRUE(sql.has_value());
    EXPECT_EQ(quarn_parser::ast::debug(parse_expr(*sql)), quarn_parser::ast::debug(ast)) << *sql;
    // And the engine reads the text back as the same value.
    auto got = f.db.rows("SELECT " + *sql);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(typed(got[0][0]), typed(v)) << *sql;
  }
}

}  // namespace
}  // namespace quarn_test
