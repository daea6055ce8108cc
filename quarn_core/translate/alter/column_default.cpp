/*
 * Turns a column's DEFAULT expression into a value by inspecting the syntax tree alone, without
 * emitting or running any program. The checks share two steps: unwrap strips single-expression
 * parentheses and constant_form decides which shapes qualify. short_row_default and
 * strict_default_type_mismatch both test the shape first, then evaluate, then apply the column's
 * affinity, so the type check judges the value that short rows would read.
 */
#include "quarn_core/translate/alter/column_default.h"

#include "quarn_common/ascii_case.h"
#include "quarn_core/affinity.h"
#include "quarn_core/column.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/util.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
using X = ast::Expr;
using L = ast::Literal;

TolveError non_constant() { return TolveError::parse("Cannot add a column with non-constant default"); }

// Under parentheses holding exactly one expression; null for a list.
const X* unwrap(const X& e) {
  // ((5)) ends at the literal 5, while (1, 2) ends at null. The result points into the caller's
  // tree and lives no longer than it.
  const X* x = &e;
  while (const auto* p = x->as<X::Parenthesized>()) {
    if (p->exprs.size() != 1) return nullptr;
    x = p->exprs[0].get();
  }
  return x;
}

// These three pass constant_form as literals, so is_non_constant_default has to rule them out
// separately.
bool is_current_keyword(const X& e) {
  const auto* l = e.as<L>();
  return l && (std::holds_alternative<L::CurrentDate>(l->v) || std::holds_alternative<L::CurrentTime>(l->v) ||
               std::holds_alternative<L::CurrentTimestamp>(l->v));
}

// An identifier, a literal, or a sign applied directly to a literal.
bool constant_form(const X& x) {
  if (x.is<X::Id>() || x.is<L>()) return true;
  const auto* u = x.as<X::Unary>();
  return u && (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive) && u->expr->is<L>();
}

// Expects a hex digit and does not check. Setting bit 0x20 folds upper case to lower, so 'B' and
// 'b' both give 11.
uint8_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
}

}  // namespace

Result<Value> literal_default_value(const L& l) {
  return std::visit(
      [](const auto& v) -> Result<Value> {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, L::Numeric>) {
          return util::parse_numeric_literal(v.text);
        } else if constexpr (std::is_same_v<T, L::String>) {
          return Value::text(sanitize_string(v.text));
        } else if constexpr (std::is_same_v<T, L::Blob>) {
          std::vector<uint8_t> bytes;
          // Two digits make one byte: 4a becomes 4 << 4 | 10, which is 74.
          for (size_t i = 0; i + 1 < v.text.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(hex_digit(v.text[i]) << 4 | hex_digit(v.text[i + 1])));
          }
          return Value::blob(std::move(bytes));
        } else if constexpr (std::is_same_v<T, L::Keyword>) {
          return Err(non_constant());
        } else if constexpr (std::is_same_v<T, L::Null>) {
          return Value();
        } else if constexpr (std::is_same_v<T, L::True>) {
          return Value::integer(1);
        } else if constexpr (std::is_same_v<T, L::False>) {
          return Value::integer(0);
        } else if constexpr (std::is_same_v<T, L::CurrentDate>) {
          return Value::text("CURRENT_DATE");
        } else if constexpr (std::is_same_v<T, L::CurrentTime>) {
          return Value::text("CURRENT_TIME");
        } else {
          return Value::text("CURRENT_TIMESTAMP");
        }
      },
      l.v);
}

// Recurses through a sign's operand, so it accepts nested forms such as -(5) that constant_form
// turns down.
Result<Value> eval_constant_default_value(const X& e) {
  const X* x = unwrap(e);
  if (!x) return Err(non_constant());
  if (const auto* id = x->as<X::Id>()) return Value::text(id->name.value);
  if (const auto* l = x->as<L>()) return literal_default_value(*l);
  if (const auto* u = x->as<X::Unary>()) {
    if (u->op != ast::UnaryOperator::Negative && u->op != ast::UnaryOperator::Positive) return Err(non_constant());
    Value v = QTRY(eval_constant_default_value(*u->expr));
    if (u->op == ast::UnaryOperator::Positive) return v;
    // Negating as unsigned wraps instead of overflowing, so the smallest int64 maps to itself; 5
    // becomes -5.
    if (v.is_integer()) return Value::integer(static_cast<int64_t>(0ull - static_cast<uint64_t>(v.as_integer())));
    if (v.is_float()) return Value::real(-v.as_float());
    return v;
  }
  return Err(non_constant());
}

bool is_non_constant_default(const X& e) {
  const X* x = unwrap(e);
  if (!x || is_current_keyword(*x)) return true;
  return !constant_form(*x);
}

bool expr_contains_null(const X& e) {
  bool found = false;
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    const auto* l = n.as<L>();
    // Once set, found stays set, so siblings visited after the hit cannot reset it.
    found = found || (l && std::holds_alternative<L::Null>(l->v));
    return found ? WalkDecision::Prune : WalkDecision::Descend;
  });
  return found;
}

std::optional<Value> short_row_default(const schema::Column& c) {
  if (!c.default_ || is_non_constant_default(**c.default_)) return std::nullopt;
  auto v = eval_constant_default_value(**c.default_);
  // A failed evaluation, such as a keyword literal's, and a NULL default both end as no value.
  if (!v || v->is_null()) return std::nullopt;
  auto converted = convert(c.affinity(), v->as_ref());
  // When convert yields nothing, the value is kept as evaluated.
  return converted ? std::move(*converted) : std::move(*v);
}

// A missing, NULL or non-constant default counts as no mismatch. CURRENT_DATE and its kin are
// still checked here, as text, so they mismatch an INT column.
Result<bool> strict_default_type_mismatch(const schema::Column& c) {
  if (!c.default_) return false;
  const X* x = unwrap(**c.default_);
  if (!x || !constant_form(*x)) return false;
  Value v = QTRY(eval_constant_default_value(**c.default_));
  if (v.is_null()) return false;
  if (auto converted = convert(c.affinity(), v.as_ref())) v = std::move(*converted);
  const std::string& t = c.ty_str();
  using quarn_common::eq_ignore_ascii_case;
  if (eq_ignore_ascii_case(t, "INT") || eq_ignore_ascii_case(t, "INTEGER")) {
    if (v.is_integer()) return false;
    if (v.is_float()) {
      const double d = v.as_float();
      // A real passes as an integer only if it survives the round trip: 3.0 does, 3.5 comes back
      // as 3.0 and mismatches.
      return !(d == static_cast<double>(static_cast<int64_t>(d)));
    }
    return true;
  }
  if (eq_ignore_ascii_case(t, "REAL")) return !v.is_float();
  if (eq_ignore_ascii_case(t, "TEXT")) return !v.is_text();
  if (eq_ignore_ascii_case(t, "BLOB")) return !v.is_blob();
  // Any other declared type accepts every value.
  return false;
}

}  // namespace quarn_core::translate
