/*
 * Names a storage type for an expression by descending through operators and wrappers until a
 * literal, a row id or an affinity decides. Operators with a fixed result type answer at once,
 * arithmetic combines the types of its two operands, and whatever has no rule of its own falls
 * back to the expression's affinity.
 */
#include "quarn_core/translate/expr/infer_expression_primitive.h"

#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/util.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
using Op = ast::Operator;
using Type = std::optional<std::string_view>;

// The returned views point at these string literals, which live as long as the program, so callers
// may keep them.
constexpr std::string_view kInteger = "INTEGER";
constexpr std::string_view kReal = "REAL";
constexpr std::string_view kText = "TEXT";
constexpr std::string_view kNumeric = "NUMERIC";

Type of_literal(const ast::Literal& lit) {
  return std::visit(
      [](const auto& l) -> Type {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, ast::Literal::Numeric>) {
          auto v = util::parse_numeric_literal(l.text);
          // A numeric literal that does not parse gives no type instead of an error.
          if (!v) return std::nullopt;
          return v->is_integer() ? kInteger : kReal;
        } else if constexpr (std::is_same_v<T, ast::Literal::True> || std::is_same_v<T, ast::Literal::False>) {
          return kInteger;
        } else if constexpr (std::is_same_v<T, ast::Literal::Null> || std::is_same_v<T, ast::Literal::Blob>) {
          return std::nullopt;
        } else {
          // Takes in every literal form not named above, string literals among them.
          return kText;
        }
      },
      lit.v);
}

Type of_affinity(const ast::Expr& e, const TableReferences* refs) {
  const auto info = translate::get_expr_affinity_info(e, refs, nullptr);
  if (!info.has_affinity) return std::nullopt;
  switch (info.affinity) {
    case Affinity::Text: return kText;
    case Affinity::Numeric: return kNumeric;
    case Affinity::Integer: return kInteger;
    case Affinity::Real: return kReal;
    // Blob affinity is reported like no affinity at all: none.
    case Affinity::Blob: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Type infer_expression_primitive(const ast::Expr& e, const TableReferences* refs) {
  if (const auto* b = e.as<ast::Expr::Binary>()) {
    switch (b->op) {
      case Op::And: case Op::Or: case Op::Equals: case Op::NotEquals: case Op::Greater: case Op::GreaterEquals:
      case Op::Less: case Op::LessEquals: case Op::Is: case Op::IsNot: case Op::BitwiseAnd: case Op::BitwiseOr:
      case Op::BitwiseNot: case Op::LeftShift: case Op::RightShift: case Op::ArrayContains: case Op::ArrayOverlap:
        return kInteger;
      case Op::Concat: return kText;
      // The result type of these two operators is not fixed here, so the affinity of the whole
      // expression decides.
      case Op::ArrowRight: case Op::ArrowRightShift: return of_affinity(e, refs);
      case Op::Add: case Op::Subtract: case Op::Multiply: case Op::Divide: case Op::Modulus: {
        const Type l = infer_expression_primitive(*b->lhs, refs);
        const Type r = infer_expression_primitive(*b->rhs, refs);
        // An empty optional equals none of the names, so an operand of unknown type ends at
        // NUMERIC. Thus 1 + 2 gives INTEGER, 1 + 2.5 gives REAL, and both 1 + NULL and 1 + 'a'
        // give NUMERIC.
        if (l == kInteger && r == kInteger) return kInteger;
        if ((l == kReal && (r == kReal || r == kInteger)) || (r == kReal && l == kInteger)) return kReal;
        return kNumeric;
      }
    }
    return std::nullopt;
  }
  if (e.as<ast::Expr::RowId>()) return kInteger;
  if (const auto* c = e.as<ast::Expr::Collate>()) return infer_expression_primitive(*c->expr, refs);
  if (const auto* u = e.as<ast::Expr::Unary>()) return infer_expression_primitive(*u->expr, refs);
  // Only a single parenthesized expression is looked through; a row value such as (1, 2) goes on
  // to the affinity fallback.
  if (const auto* p = e.as<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) {
    return infer_expression_primitive(*p->exprs[0], refs);
  }
  if (const auto* lit = e.as<ast::Literal>()) return of_literal(*lit);
  return of_affinity(e, refs);
}

}  // namespace quarn_core::translate
