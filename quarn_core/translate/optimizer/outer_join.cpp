#include "quarn_core/translate/optimizer/outer_join.h"

#include <algorithm>

#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/plan.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;
using Op = ast::Operator;

// The column or rowid of table `t` itself, under parentheses and COLLATE.
bool is_own_column(const X& e, TableInternalId t) { return key_column_of(unwrap_collate(e), t).has_value(); }

// A WHERE term that is false or NULL on the NULL row of table `t`: a
// comparison, LIKE, GLOB, IN or NOT IN over a non-empty list, or IN of a
// subquery, whose operand is a column of `t` itself. Anything else may hold
// on that row (coalesce(), IS, NOT IN of an empty subquery...).
bool rejects_null_row(const X& term, TableInternalId t) {
  const X* e = &unwrap(term);
  if (const auto* b = e->as<X::Binary>()) {
    switch (b->op) {
      case Op::Equals:
      case Op::NotEquals:
      case Op::Less:
      case Op::LessEquals:
      case Op::Greater:
      case Op::GreaterEquals: return is_own_column(*b->lhs, t) || is_own_column(*b->rhs, t);
      default: return false;
    }
  }
  if (const auto* l = e->as<X::Like>()) {
    return (l->op == ast::LikeOperator::Like || l->op == ast::LikeOperator::Glob) &&
           (is_own_column(*l->lhs, t) || is_own_column(*l->rhs, t));
  }
  if (const auto* in = e->as<X::InList>()) return !in->rhs.empty() && is_own_column(*in->lhs, t);
  if (const auto* s = e->as<X::SubqueryResult>()) {
    return !s->not_in && s->lhs && std::holds_alternative<ast::SubqueryType::In>(s->query_type.v) &&
           is_own_column(**s->lhs, t);
  }
  return false;
}

}  // namespace

void simplify_outer_joins(TableReferences& tables, std::vector<WhereTerm>& where) {
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& jt : tables.joined_tables) {
      if (!jt.join_info || jt.join_info->join_type != JoinType::LeftOuter) continue;
      const bool rejected = std::any_of(where.begin(), where.end(), [&](const WhereTerm& w) {
        return !w.from_outer_join && rejects_null_row(w.expr, jt.internal_id);
      });
      if (!rejected) continue;
      jt.join_info->join_type = JoinType::Inner;
      for (auto& w : where) {
        if (w.from_outer_join == jt.internal_id) w.from_outer_join.reset();
      }
      changed = true;
    }
  }
}

}  // namespace quarn_core::translate
