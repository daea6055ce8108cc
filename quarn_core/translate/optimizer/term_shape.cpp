#include "quarn_core/translate/optimizer/term_shape.h"

#include <variant>

namespace quarn_core::translate {

using X = ast::Expr;

const X& unwrap(const X& e) {
  const X* p = &e;
  while (const auto* par = p->as<X::Parenthesized>()) {
    if (par->exprs.size() != 1) break;
    p = par->exprs[0].get();
  }
  return *p;
}

std::optional<std::optional<size_t>> key_column_of(const X& e, TableInternalId id) {
  const X& u = unwrap(e);
  if (const auto* c = u.as<X::Column>(); c && c->table == id) {
    if (c->is_rowid_alias) return std::optional<size_t>{};
    return std::optional<size_t>{c->column};
  }
  if (const auto* r = u.as<X::RowId>(); r && r->table == id) return std::optional<size_t>{};
  return std::nullopt;
}

const X& unwrap_collate(const X& e) {
  const X* p = &e;
  for (;;) {
    if (const auto* par = p->as<X::Parenthesized>(); par && par->exprs.size() == 1) {
      p = par->exprs[0].get();
    } else if (const auto* c = p->as<X::Collate>()) {
      p = c->expr.get();
    } else {
      return *p;
    }
  }
}

bool is_outer_join(const JoinedTable& jt) {
  return jt.join_info &&
         (jt.join_info->join_type == JoinType::LeftOuter || jt.join_info->join_type == JoinType::FullOuter);
}

bool is_plain_value(const X& e) {
  const X& v = unwrap(e);
  if (v.is<ast::Variable>()) return true;
  const auto* lit = v.as<ast::Literal>();
  return lit && (std::holds_alternative<ast::Literal::Numeric>(lit->v) ||
                 std::holds_alternative<ast::Literal::String>(lit->v) ||
                 std::holds_alternative<ast::Literal::Blob>(lit->v) ||
                 std::holds_alternative<ast::Literal::Null>(lit->v));
}

}  // namespace quarn_core::translate
