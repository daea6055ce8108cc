#include "quarn_core/translate/optimizer/delivered_order.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/expr/inline_stack.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/index_choice.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_core::translate::access {

// The ORDER BY the query wants, when every term is a plain column (or
// the rowid) of one table under NULL placement the B-trees give.
Result<void> set_order_target(AccessPlanState& ap, const std::vector<OrderTerm>& terms) {
  OrderTarget target;
  for (const auto& term : terms) {
    if (term.nulls && *term.nulls != (term.order == SortOrder::Asc ? NullsOrder::First : NullsOrder::Last)) return {};
    const X& base = unwrap_collate(term.expr);
    std::optional<size_t> table;
    for (size_t t = 0; t < ap.infos.size(); ++t) {
      if (key_column_of(base, ap.tables.joined_tables[t].internal_id)) table = t;
    }
    if (!table || (!target.keys.empty() && *table != target.table)) return {};
    const auto column = *key_column_of(base, ap.tables.joined_tables[*table].internal_id);
    const auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(term.expr, ap.tables, ap.resolver.symbol_table()));
    const CollationSeq coll = parts.explicit_collation ? *parts.explicit_collation
                              : parts.column_collation ? *parts.column_collation
                                                       : CollationSeq::binary();
    target.table = *table;
    target.keys.push_back(OrderKey{column, term.order, coll});
  }
  if (target.keys.empty()) return {};
  // The join order's search prices no sort: a range on the table that
  // gives the order is walked there, where it delivers the order, rather
  // than carried over a join equality to another table.
  for (auto& info : ap.infos) {
    for (auto& k : info.constraints) {
      if (k.carried && k.carried_from == target.table) k.seekable = false;
    }
  }
  ap.order = std::move(target);
  return {};
}

// The direction in which access `c` of table t reads the rows in the
// wanted order, if it does: key columns bound by an equality are fixed
// and skipped, the rowid ends every key and is unique.
std::optional<IterationDirection> delivered_order(const AccessPlanState& ap, size_t t, const Candidate& c) {
  if (!ap.order || ap.order->table != t) return std::nullopt;
  const TableInfo& info = ap.infos[t];
  if (!info.bt || c.in || !c.branches.empty() || c.method) return std::nullopt;
  if (!c.index && !c.eqs.empty()) return IterationDirection::Forwards;  // one row at most
  struct Key {
    std::optional<size_t> column;
    SortOrder order;
    CollationSeq collation;
    bool fixed;
  };
  // Every pricing of an ordered query asks this of each candidate: the
  // keys of a usual index fit inline.
  InlineStack<Key, 8> keys;
  // Past a key column no ORDER BY term can name, later keys (the rowid
  // included) order nothing.
  bool opaque = false;
  if (c.index) {
    if (c.index->ephemeral) return std::nullopt;
    for (size_t j = 0; j < c.index->columns.size() && !opaque; ++j) {
      const auto& ic = c.index->columns[j];
      if (ic.pos_in_table == schema::IndexColumn::kExpression || encoded(info, ic.pos_in_table)) {
        opaque = j >= c.eqs.size();
        continue;
      }
      if (!keys.push(Key{ic.pos_in_table, ic.order, ic.collation.value_or(CollationSeq::binary()), j < c.eqs.size()})) {
        return std::nullopt;
      }
    }
  }
  if (!opaque && !keys.push(Key{std::nullopt, SortOrder::Asc, CollationSeq::binary(), false})) return std::nullopt;
  std::optional<IterationDirection> dir;
  size_t j = 0;
  for (const auto& want : ap.order->keys) {
    bool constant = false;
    for (size_t i = 0; i < keys.size() && !constant; ++i) {
      const Key& k = keys[i];
      constant = k.fixed && k.column == want.column && want.column && k.collation == want.collation;
    }
    if (constant) continue;
    while (j < keys.size() && keys[j].fixed) ++j;
    if (j == keys.size()) return std::nullopt;
    const Key& k = keys[j];
    if (k.column != want.column || (k.column && k.collation != want.collation)) return std::nullopt;
    if (want.column && encoded(info, *want.column)) return std::nullopt;
    const auto d = want.order == k.order ? IterationDirection::Forwards : IterationDirection::Backwards;
    if (dir && *dir != d) return std::nullopt;
    dir = d;
    if (!k.column) break;  // the rowid orders every row
    ++j;
  }
  return dir.value_or(IterationDirection::Forwards);
}

}  // namespace quarn_core::translate::access
