/*
 * Structural tests on expressions, joins and indexes that change none of the plan objects they are
 * given. The two walkers peel wrappers off an expression and return a reference into the same
 * tree, so the result lives no longer than that tree; the key-column and plain-value tests start
 * from the peeled form. The index test compares key columns and collations and records how the two
 * column orders map onto each other.
 */
#include "quarn_core/translate/optimizer/term_shape.h"

#include <variant>

#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"

namespace quarn_core::translate {

using X = ast::Expr;

const X& unwrap(const X& e) {
  const X* p = &e;
  // A list of several expressions, as in (a, b), is a row value and no mere wrapper, so the walk
  // stops there; ((a)) gives a.
  while (const auto* par = p->as<X::Parenthesized>()) {
    if (par->exprs.size() != 1) break;
    p = par->exprs[0].get();
  }
  return *p;
}

std::optional<std::optional<size_t>> key_column_of(const X& e, TableInternalId id) {
  const X& u = unwrap(e);
  if (const auto* c = u.as<X::Column>(); c && c->table == id) {
    // The two levels of optional differ: an empty inner value is a match on the rowid, while
    // nullopt is no match at all. Callers test the outer one first.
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

bool keys_exactly(const schema::Index& ix, const schema::BTreeTable& t, std::span<const size_t> columns,
                  std::span<size_t> order) {
  // With columns {2, 0} and an index over table columns (0, 2), order becomes {1, 0}. After a
  // false return it may be partly written.
  if (ix.columns.size() != columns.size() || order.size() < columns.size()) return false;
  for (size_t k = 0; k < ix.columns.size(); ++k) {
    const auto& ic = ix.columns[k];
    size_t found = columns.size();
    for (size_t j = 0; j < columns.size(); ++j) {
      if (columns[j] == ic.pos_in_table) found = j;
    }
    // An expression key matches no column.
    if (found == columns.size() || ic.pos_in_table >= t.columns.size()) return false;
    if (ic.collation.value_or(CollationSeq::binary()) != t.columns[ic.pos_in_table].collation()) return false;
    order[k] = found;
  }
  return true;
}

}  // namespace quarn_core::translate
