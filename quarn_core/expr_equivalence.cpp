/*
 * Decides whether two syntax trees say the same thing despite differences in identifier case,
 * quoting, redundant parentheses or the order of commuting operands. The comparison is purely
 * syntactic and consults no schema. Both sides are unwrapped and matched by node kind, then
 * compared part by part with the helpers for identifiers and literals. A false answer means only
 * that these rules found no match, not that the values must differ.
 */
#include "quarn_core/expr_equivalence.h"

#include "quarn_core/util.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::util {

namespace ast = quarn_parser::ast;

// Removes one matching pair of outer quotes: [a] gives a, while a lone quote or a mismatched pair
// such as "a] comes back unchanged. Doubled quotes inside are left as they stand. The result is a
// view into the argument and lives only as long as that text.
std::string_view strip_quotes(std::string_view text) {
  static constexpr char kPairs[][2] = {{'"', '"'}, {'[', ']'}, {'`', '`'}, {'\'', '\''}};
  if (text.size() < 2) return text;
  for (const auto& p : kPairs) {
    if (text.front() == p[0] && text.back() == p[1]) return text.substr(1, text.size() - 2);
  }
  return text;
}

// Quoting and ASCII letter case are both ignored, so "Name" equals [NAME].
bool check_ident_equivalency(std::string_view a, std::string_view b) {
  return quarn_common::eq_ignore_ascii_case(strip_quotes(a), strip_quotes(b));
}

namespace {

using ast::Expr;

// Operators outside this list must have their operands in the same order: a - b does not match b -
// a.
bool commutes(ast::Operator op) {
  switch (op) {
    case ast::Operator::Add:
    case ast::Operator::BitwiseAnd:
    case ast::Operator::BitwiseOr:
    case ast::Operator::Equals:
    case ast::Operator::Multiply:
    case ast::Operator::NotEquals:
      return true;
    default:
      return false;
  }
}

// Strips nested single parentheses, so ((a)) becomes a. A list such as (a, b) is a value of
// several parts and an empty list has nothing to unwrap to, so both stay.
const Expr* unwrap_single_parens(const Expr* e) {
  while (const auto* p = e->as<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    e = p->exprs[0].get();
  }
  return e;
}

bool literals_equivalent(const ast::Literal& a, const ast::Literal& b) {
  // The equal index is what lets the std::get calls on b below succeed instead of throwing.
  if (a.v.index() != b.v.index()) return false;
  if (const auto* x = std::get_if<ast::Literal::Numeric>(&a.v)) {
    return cmp_numeric_strings(x->text, std::get<ast::Literal::Numeric>(b.v).text);
  }
  // String and blob texts are compared exactly, so letter case counts here, unlike in keywords.
  if (const auto* x = std::get_if<ast::Literal::String>(&a.v)) return x->text == std::get<ast::Literal::String>(b.v).text;
  if (const auto* x = std::get_if<ast::Literal::Blob>(&a.v)) return x->text == std::get<ast::Literal::Blob>(b.v).text;
  if (const auto* x = std::get_if<ast::Literal::Keyword>(&a.v)) {
    return check_ident_equivalency(x->text, std::get<ast::Literal::Keyword>(b.v).text);
  }
  return true;  // NULL, TRUE, FALSE and the CURRENT_* literals
}

// Two absent values are equal, and one absent value never equals a present one. Present values are
// judged by their own ==, not by the looser rules of exprs_are_equivalent.
template <class T>
bool opt_box_eq(const std::optional<ast::Box<T>>& a, const std::optional<ast::Box<T>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || **a == **b;
}

}  // namespace

bool exprs_are_equivalent(const Expr& a_in, const Expr& b_in) {
  const Expr* a = &a_in;
  const Expr* b = &b_in;
  // Each node's last child is compared by going round the loop again.
  for (;;) {
    a = unwrap_single_parens(a);
    b = unwrap_single_parens(b);
    // Every branch below relies on this check: once a is known to be of a kind, b is too, so the
    // unchecked dereference of its as<>() result is valid. It also means a plain a and a qualified
    // t.a never match.
    if (a->v.index() != b->v.index()) return false;

    if (const auto* x = a->as<Expr::Parenthesized>()) {
      const auto& y = *b->as<Expr::Parenthesized>();
      if (x->exprs.size() != y.exprs.size()) return false;
      // Two empty lists are equal; returning here also keeps back() below from being called on an
      // empty vector.
      if (x->exprs.empty()) return true;
      for (size_t i = 0; i + 1 < x->exprs.size(); ++i) {
        if (!exprs_are_equivalent(*x->exprs[i], *y.exprs[i])) return false;
      }
      a = x->exprs.back().get();
      b = y.exprs.back().get();
      continue;
    }
    if (const auto* x = a->as<Expr::Id>()) return check_ident_equivalency(x->name.value, b->as<Expr::Id>()->name.value);
    if (const auto* x = a->as<Expr::Qualified>()) {
      const auto& y = *b->as<Expr::Qualified>();
      return check_ident_equivalency(x->table.value, y.table.value) &&
             check_ident_equivalency(x->column.value, y.column.value);
    }
    if (const auto* x = a->as<Expr::DoublyQualified>()) {
      const auto& y = *b->as<Expr::DoublyQualified>();
      return check_ident_equivalency(x->schema.value, y.schema.value) &&
             check_ident_equivalency(x->table.value, y.table.value) &&
             check_ident_equivalency(x->column.value, y.column.value);
    }
    if (const auto* x = a->as<ast::Literal>()) return literals_equivalent(*x, *b->as<ast::Literal>());
    if (const auto* x = a->as<Expr::Binary>()) {
      const auto& y = *b->as<Expr::Binary>();
      if (x->op != y.op) return false;
      // The written order is tried first and the crossed order only if that fails. For a + 1
      // against 1 + a, a and 1 differ, Add commutes, the left a matches the right a, and the loop
      // goes on with 1 against 1. Grouping is not rearranged: (a + b) + c does not match a + (b +
      // c).
      if (exprs_are_equivalent(*x->lhs, *y.lhs) && exprs_are_equivalent(*x->rhs, *y.rhs)) return true;
      if (!commutes(x->op) || !exprs_are_equivalent(*x->lhs, *y.rhs)) return false;
      a = x->rhs.get();
      b = y.lhs.get();
      continue;
    }
    if (const auto* x = a->as<Expr::Unary>()) {
      const auto& y = *b->as<Expr::Unary>();
      if (x->op != y.op) return false;
      a = x->expr.get();
      b = y.expr.get();
      continue;
    }
    if (const auto* x = a->as<Expr::IsNull>()) {
      a = x->expr.get();
      b = b->as<Expr::IsNull>()->expr.get();
      continue;
    }
    if (const auto* x = a->as<Expr::NotNull>()) {
      a = x->expr.get();
      b = b->as<Expr::NotNull>()->expr.get();
      continue;
    }
    if (const auto* x = a->as<Expr::Between>()) {
      const auto& y = *b->as<Expr::Between>();
      if (x->not_ != y.not_ || !exprs_are_equivalent(*x->lhs, *y.lhs) || !exprs_are_equivalent(*x->start, *y.start)) {
        return false;
      }
      a = x->end.get();
      b = y.end.get();
      continue;
    }
    if (const auto* x = a->as<Expr::InList>()) {
      const auto& y = *b->as<Expr::InList>();
      // List elements are paired by position, so x IN (1, 2) does not match x IN (2, 1).
      if (x->not_ != y.not_ || x->rhs.size() != y.rhs.size()) return false;
      for (size_t i = 0; i < x->rhs.size(); ++i) {
        if (!exprs_are_equivalent(*x->rhs[i], *y.rhs[i])) return false;
      }
      a = x->lhs.get();
      b = y.lhs.get();
      continue;
    }
    if (const auto* x = a->as<Expr::Case>()) {
      const auto& y = *b->as<Expr::Case>();
      if (!opt_box_eq(x->base, y.base) || !opt_box_eq(x->else_expr, y.else_expr)) return false;
      if (x->when_then_pairs.size() != y.when_then_pairs.size()) return false;
      // Branches must match in order, since the first WHEN that holds decides the result.
      for (size_t i = 0; i < x->when_then_pairs.size(); ++i) {
        const auto& [xw, xt] = x->when_then_pairs[i];
        const auto& [yw, yt] = y.when_then_pairs[i];
        if (!exprs_are_equivalent(*xw, *yw) || !exprs_are_equivalent(*xt, *yt)) return false;
      }
      return true;
    }
    if (const auto* x = a->as<Expr::Cast>()) {
      const auto& y = *b->as<Expr::Cast>();
      // A cast without a type name matches nothing, not even an identical cast; the test also
      // guards the dereferences that follow.
      if (!x->type_name || !y.type_name) return false;
      if (!quarn_common::eq_ignore_ascii_case(x->type_name->name, y.type_name->name)) return false;
      a = x->expr.get();
      b = y.expr.get();
      continue;
    }
    if (const auto* x = a->as<Expr::Collate>()) {
      const auto& y = *b->as<Expr::Collate>();
      if (!quarn_common::eq_ignore_ascii_case(x->collation.value, y.collation.value)) return false;
      a = x->expr.get();
      b = y.expr.get();
      continue;
    }
    if (const auto* x = a->as<Expr::FunctionCall>()) {
      const auto& y = *b->as<Expr::FunctionCall>();
      // Only the function name gets the case-insensitive treatment. Arguments, orderings and the
      // filter and window parts are compared with the syntax tree's own ==.
      return quarn_common::eq_ignore_ascii_case(x->name.value, y.name.value) && x->distinctness == y.distinctness &&
             x->args == y.args && x->order_by == y.order_by && x->within_group == y.within_group &&
             x->filter_over == y.filter_over;
    }
    if (const auto* x = a->as<Expr::FunctionCallStar>()) {
      const auto& y = *b->as<Expr::FunctionCallStar>();
      if (!quarn_common::eq_ignore_ascii_case(x->name.value, y.name.value)) return false;
      // The window is compared with ==, but the filter goes round the loop and gets the looser
      // rules: a filter on a = 1 matches one on 1 = a.
      if (x->filter_over.over_clause.has_value() != y.filter_over.over_clause.has_value()) return false;
      if (x->filter_over.over_clause && !(*x->filter_over.over_clause == *y.filter_over.over_clause)) return false;
      const auto& xf = x->filter_over.filter_clause;
      const auto& yf = y.filter_over.filter_clause;
      if (xf.has_value() != yf.has_value()) return false;
      if (!xf) return true;
      a = xf->get();
      b = yf->get();
      continue;
    }
    // Parameters, resolved columns and everything else: structural equality.
    return *a == *b;
  }
}

}  // namespace quarn_core::util
