/*
 * Rebuilds a logical expression as a syntax tree in one recursive walk. convert strips aliases,
 * tests the node's kind, converts its operands first and wraps them in the matching tree node;
 * columns are resolved against one schema passed down unchanged. Constants go through
 * value_to_ast_literal, which also serves callers holding a bare value. The first operand that
 * fails ends the whole conversion with its error.
 */
#include "quarn_core/incremental/logical_to_ast.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "quarn_common/debug_quote.h"
#include "quarn_common/stack_room.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;

namespace {

using E = LogicalExpr;
using X = ast::Expr;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// The surrounding quotes are part of the result: it's becomes 'it''s'. No other character is
// changed.
std::string quote_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

X negate(X e) { return X::Unary{ast::UnaryOperator::Negative, std::move(e)}; }

// The shortest text that reads back as the same real, always real: an
// integral value keeps ".0" so that 4 / 2.0 stays a real division.
X real_literal(double d) {
  // Infinity has no literal of its own. 1e999 is beyond the range of a double, which ends near
  // 1.8e308, so it reads back as infinity.
  if (std::isinf(d)) {
    X huge = X::numeric("1e999");
    return d < 0 ? negate(std::move(huge)) : huge;
  }
  // The sign bit is tested instead of d < 0 because -0.0 is not less than zero; it is written as
  // minus 0.0.
  const bool negative = std::signbit(d);
  std::string text = fmt::format("{}", std::fabs(d));
  // 2.0 formats as "2" and gets ".0", while 0.5 and 1e+20 already read as reals and stay as they
  // are.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  X lit = X::numeric(std::move(text));
  return negative ? negate(std::move(lit)) : lit;
}

X integer_literal(int64_t i) {
  if (i >= 0) return X::numeric(std::to_string(i));
  // The magnitude of the smallest integer does not fit an integer; the
  // engine reads minus that magnitude as the smallest integer, as SQL does.
  if (i == std::numeric_limits<int64_t>::min()) return negate(X::numeric("9223372036854775808"));
  // Negating i cannot overflow here, since the one value without a positive counterpart was
  // handled above.
  return negate(X::numeric(std::to_string(-i)));
}

std::string column_not_found(const E::Column& c) {
  const std::string qualifier = c.table ? "Some(" + quarn_common::debug_quote(*c.table) + ")" : "None";
  return fmt::format("Column '{}' with table {} not found in schema", c.name, qualifier);
}

// Null stands for a kind with no name here; convert turns it into an error, so the result must be
// checked before use.
const char* aggregate_name(functions::AggFunc::Kind k) {
  using K = functions::AggFunc::Kind;
  switch (k) {
    case K::Avg: return "AVG";
    case K::Count: return "COUNT";
    case K::Max: return "MAX";
    case K::Min: return "MIN";
    case K::Sum: return "SUM";
    default: return nullptr;
  }
}

Result<ast::Expr> convert(const E& e, const LogicalSchema& schema);

Result<ast::ExprList> convert_all(const std::vector<E>& list, const LogicalSchema& schema) {
  ast::ExprList out;
  out.reserve(list.size());
  for (const auto& x : list) out.emplace_back(QTRY(convert(x, schema)));
  return out;
}

X compare(X l, ast::Operator op, X r) { return X::binary(std::move(l), op, std::move(r)); }

Result<ast::Expr> convert(const E& expr, const LogicalSchema& schema) {
  // Each nesting level of the expression costs a stack frame, so the room is checked on every call
  // and a very deep expression ends in an error instead of a crash.
  if (quarn_common::stack_nearly_exhausted()) return Err(parse_error(quarn_common::kNestedTooDeeply));
  // An alias only names a value, so the node beneath it is what gets converted.
  const E& e = strip_alias(expr);
  if (const auto* c = e.as<E::Column>()) {
    auto found = schema.find_column(c->name, c->table);
    if (!found) return Err(parse_error(column_not_found(*c)));
    // The register number is the column's index in the schema, so the schema must list the columns
    // in the order of the input row. For [a, b], a reference to b becomes register 1.
    return X(X::Register{found->first});
  }
  if (const auto* l = e.as<E::Literal>()) return value_to_ast_literal(l->value);
  if (const auto* b = e.as<E::BinaryExpr>()) {
    auto left = QTRY(convert(*b->left, schema));
    auto right = QTRY(convert(*b->right, schema));
    return X::binary(std::move(left), b->op, std::move(right));
  }
  if (const auto* u = e.as<E::UnaryExpr>()) return X(X::Unary{u->op, QTRY(convert(*u->expr, schema))});
  if (const auto* a = e.as<E::AggregateFunction>()) {
    auto args = QTRY(convert_all(a->args, schema));
    // The arguments are already converted at this point, so a bad argument is reported ahead of an
    // unsupported aggregate.
    const char* name = aggregate_name(a->fun.kind());
    if (!name) return Err(parse_error("Unsupported aggregate function: " + a->fun.debug()));
    X::FunctionCall call;
    call.name = ast::Name::bare(name);
    if (a->distinct) call.distinctness = ast::Distinctness::Distinct;
    call.args = std::move(args);
    return X(std::move(call));
  }
  if (const auto* f = e.as<E::ScalarFunction>()) {
    X::FunctionCall call;
    call.name = ast::Name::from_string(f->fun);
    call.args = QTRY(convert_all(f->args, schema));
    return X(std::move(call));
  }
  if (const auto* c = e.as<E::Case>()) {
    X::Case out;
    // With a base each WHEN is a value compared with it; without one each WHEN is a condition of
    // its own. A missing ELSE stays missing, which SQL reads as NULL.
    if (c->expr) out.base = QTRY(convert(**c->expr, schema));
    for (const auto& [w, t] : c->when_then) {
      auto when = QTRY(convert(w, schema));
      auto then = QTRY(convert(t, schema));
      out.when_then_pairs.emplace_back(std::move(when), std::move(then));
    }
    if (c->else_expr) out.else_expr = QTRY(convert(**c->else_expr, schema));
    return X(std::move(out));
  }
  if (const auto* in = e.as<E::InList>()) {
    auto lhs = QTRY(convert(*in->expr, schema));
    auto rhs = QTRY(convert_all(in->list, schema));
    return X(X::InList{std::move(lhs), in->negated, std::move(rhs)});
  }
  if (const auto* n = e.as<E::IsNull>()) {
    auto inner = QTRY(convert(*n->expr, schema));
    if (n->negated) return X(X::NotNull{std::move(inner)});
    return X(X::IsNull{std::move(inner)});
  }
  if (const auto* b = e.as<E::Between>()) {
    auto x = QTRY(convert(*b->expr, schema));
    auto low = QTRY(convert(*b->low, schema));
    auto high = QTRY(convert(*b->high, schema));
    // BETWEEN is spelled out as two comparisons: x BETWEEN 1 AND 5 becomes x >= 1 AND x <= 5. The
    // operand x appears in both, so it is copied into each call and must not be moved.
    if (!b->negated) {
      return X::binary(compare(x, ast::Operator::GreaterEquals, std::move(low)), ast::Operator::And,
                       compare(x, ast::Operator::LessEquals, std::move(high)));
    }
    // The negated form is the complement, with both bounds excluded: x NOT BETWEEN 1 AND 5 becomes
    // x < 1 OR x > 5.
    return X::binary(compare(x, ast::Operator::Less, std::move(low)), ast::Operator::Or,
                     compare(x, ast::Operator::Greater, std::move(high)));
  }
  if (const auto* l = e.as<E::Like>()) {
    auto lhs = QTRY(convert(*l->expr, schema));
    auto rhs = QTRY(convert(*l->pattern, schema));
    X::Like out{std::move(lhs), l->negated, l->op, std::move(rhs), std::nullopt};
    // The escape is one character made into a text literal. Quoting matters even here: a single
    // quote as escape becomes ''''.
    if (l->escape) out.escape = X::string(quote_text(std::string(1, *l->escape)));
    return X(std::move(out));
  }
  if (const auto* c = e.as<E::Cast>()) return X(X::Cast{QTRY(convert(*c->expr, schema)), c->type_name});
  return Err(parse_error("Cannot convert LogicalExpr to AST Expr: " + e.debug()));
}

}  // namespace

ast::Expr value_to_ast_literal(const Value& v) {
  if (v.is_null()) return ast::Literal{ast::Literal::Null{}};
  if (v.is_integer()) return integer_literal(v.as_integer());
  if (v.is_float()) return real_literal(v.as_float());
  if (v.is_text()) return X::string(quote_text(v.as_text().as_str()));
  // Whatever is not null, integer, real or text is taken as a blob, so this must stay the last
  // case.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two digits per byte, high half first, so byte 15 gives "0f" and an empty blob gives no digits.
  // The literal node receives the digits alone, without x or quotes.
  for (uint8_t b : v.as_blob()) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return ast::Literal{ast::Literal::Blob{std::move(hex)}};
}

Result<ast::Expr> logical_to_ast_expr_with_schema(const LogicalExpr& e, const LogicalSchema& schema) {
  return convert(e, schema);
}

}  // namespace quarn_core::incremental
