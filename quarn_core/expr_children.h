/*
 * Compile-time dispatch over the expression variant hands each direct child to a callback, and a
 * recursive walk is built on top of it. Window and filter parts hang off function calls rather
 * than being expressions themselves, so two helpers reach the expressions inside them. Constness
 * follows the argument, so the same templates serve reading and rewriting.
 */
#pragma once
// The direct sub-expressions of a syntax-tree expression, for the catalog's
// walks over schema expressions. Subqueries are not entered: their SELECT is
// no expression of the node. Include only from .cpp files.
#include <type_traits>

#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::schema::detail {

namespace ast = quarn_parser::ast;

// Visits partition keys, then order keys, then the frame bounds. Only the Following and Preceding
// bounds are looked into for an expression; other bounds are passed over, and an absent end bound
// is skipped.
template <class E, class F>
void each_window_expr(E& w, F&& f) {
  for (auto& p : w.partition_by) f(*p);
  for (auto& o : w.order_by) f(*o.expr);
  if (w.frame_clause) {
    auto bound = [&](auto& b) {
      if (auto* x = std::get_if<ast::FrameBound::Following>(&b.v)) f(*x->expr);
      if (auto* x = std::get_if<ast::FrameBound::Preceding>(&b.v)) f(*x->expr);
    };
    bound(w.frame_clause->start);
    if (w.frame_clause->end) bound(*w.frame_clause->end);
  }
}

// The filter comes before the window. An OVER clause that does not hold an ast::Window is passed
// over, so nothing is looked up on its behalf.
template <class E, class F>
void each_tail_expr(E& t, F&& f) {
  if (t.filter_clause) f(**t.filter_clause);
  if (t.over_clause) {
    if (auto* w = std::get_if<ast::Window>(&t.over_clause->v)) each_window_expr(*w, f);
  }
}

// Calls f on each direct child expression of e, in the order written. E is
// ast::Expr or const ast::Expr.
template <class E, class F>
void each_child(E& e, F&& f) {
  using X = ast::Expr;
  // The chain has no final else: a node kind that is not listed counts as a leaf. A new kind with
  // sub-expressions has to be added here, or walks silently miss them.
  std::visit(
      [&](auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, X::Between>) {
          f(*n.lhs), f(*n.start), f(*n.end);
        } else if constexpr (std::is_same_v<N, X::Binary>) {
          f(*n.lhs), f(*n.rhs);
        } else if constexpr (std::is_same_v<N, X::Case>) {
          if (n.base) f(**n.base);
          // Pairs go out interleaved, each condition followed by its own result.
          for (auto& [w, t] : n.when_then_pairs) f(*w), f(*t);
          if (n.else_expr) f(**n.else_expr);
        } else if constexpr (std::is_same_v<N, X::Cast> || std::is_same_v<N, X::Collate> ||
                             std::is_same_v<N, X::IsNull> || std::is_same_v<N, X::NotNull> ||
                             std::is_same_v<N, X::Unary>) {
          f(*n.expr);
        } else if constexpr (std::is_same_v<N, X::FieldAccess>) {
          f(*n.base);
        } else if constexpr (std::is_same_v<N, X::FunctionCall>) {
          for (auto& a : n.args) f(*a);
          for (auto& o : n.order_by) f(*o.expr);
          for (auto& o : n.within_group) f(*o.expr);
          each_tail_expr(n.filter_over, f);
        } else if constexpr (std::is_same_v<N, X::FunctionCallStar>) {
          each_tail_expr(n.filter_over, f);
        } else if constexpr (std::is_same_v<N, X::InList>) {
          f(*n.lhs);
          for (auto& a : n.rhs) f(*a);
        } else if constexpr (std::is_same_v<N, X::InSelect>) {
          // Only the left side is visited; the SELECT on the right stays closed.
          f(*n.lhs);
        } else if constexpr (std::is_same_v<N, X::InTable>) {
          f(*n.lhs);
          for (auto& a : n.args) f(*a);
        } else if constexpr (std::is_same_v<N, X::Like>) {
          f(*n.lhs), f(*n.rhs);
          if (n.escape) f(**n.escape);
        } else if constexpr (std::is_same_v<N, X::Parenthesized>) {
          for (auto& a : n.exprs) f(*a);
        } else if constexpr (std::is_same_v<N, X::Raise>) {
          if (n.message) f(**n.message);
        } else if constexpr (std::is_same_v<N, X::SubqueryResult>) {
          if (n.lhs) f(**n.lhs);
        } else if constexpr (std::is_same_v<N, X::Array>) {
          for (auto& a : n.elements) f(*a);
        } else if constexpr (std::is_same_v<N, X::Subscript>) {
          f(*n.base), f(*n.index);
        }
      },
      e.v);
}

// Pre-order walk: f(node) returns false to skip the node's children.
template <class E, class F>
void walk(E& e, F&& f) {
  // For a + b * c the order is +, a, *, b, c; returning false at * leaves out b and c but not its
  // siblings. The same f is passed down by reference, so state it gathers is kept across the whole
  // walk.
  if (!f(e)) return;
  each_child(e, [&](auto& c) { walk(c, f); });
}

}  // namespace quarn_core::schema::detail
