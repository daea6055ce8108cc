/*
 * Recognizes a query on one plain table whose WHERE terms pin a single row, and turns them
 * directly into a rowid lookup or an index seek. The work is a series of gates: the table and its
 * scan, the shape of the terms, the declared key sets, then the schema's indexes and the
 * comparison affinities. A gate that fails returns false before the plan is touched. The writes
 * come last: the consumed flags, the operation and the one-entry join order.
 */
#include "quarn_core/translate/optimizer/unique_key_access.h"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/seek_def.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/util.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;

// One accepted equality. The pointers lead into the WHERE expressions, and term is the position
// there, needed later to mark the term consumed.
struct KeyTerm {
  size_t term;
  std::optional<size_t> column;  // none: the rowid
  const X* column_side;
  const X* value;
};


constexpr size_t kMaxKeyColumns = 8;

}  // namespace

Result<bool> assign_unique_key_access(TableReferences& tables, std::vector<WhereTerm>& where,
                                      std::vector<JoinOrderMember>& join_order, const Resolver& resolver) {
  // The upper bound keeps the fixed arrays below in range, since a term fills at most one slot of
  // them.
  if (tables.joined_tables.size() != 1 || where.empty() || where.size() > kMaxKeyColumns) return false;
  JoinedTable& jt = tables.joined_tables[0];
  const auto* btp = jt.table.btree();
  const auto* scan = jt.op.scan();
  if (!btp || jt.indexed || jt.join_info || !scan) return false;
  // The operation must still be the plain forward walk of the table; one that already names an
  // index or runs backwards has been decided elsewhere and is left alone.
  const auto* walk = std::get_if<Scan::BTreeTable>(&scan->v);
  if (!walk || walk->index || walk->iter_dir != IterationDirection::Forwards) return false;
  const schema::BTreeTable& bt = **btp;
  if (!bt.has_rowid) return false;

  KeyTerm keys[kMaxKeyColumns];
  size_t n = 0;
  for (size_t i = 0; i < where.size(); ++i) {
    const WhereTerm& w = where[i];
    if (w.consumed || w.from_outer_join) return false;
    const auto* b = unwrap(w.expr).as<X::Binary>();
    if (!b || b->op != ast::Operator::Equals) return false;
    const X* mine = b->lhs.get();
    const X* value = b->rhs.get();
    auto column = key_column_of(*mine, jt.internal_id);
    // Either side may hold the column: for 5 = a the first try finds no key column on the left, so
    // the sides are swapped and tested once more.
    if (!column || !is_plain_value(*value)) {
      std::swap(mine, value);
      column = key_column_of(*mine, jt.internal_id);
      if (!column || !is_plain_value(*value)) return false;
    }
    // The rowid has an empty inner column and skips this check.
    if (*column && (*column >= bt.columns.size() || bt.columns[**column].is_generated())) return false;
    for (size_t j = 0; j < n; ++j) {
      // In a = 1 AND a = 2 the second equality could not become part of the key, so a repeated
      // column is left to the general search.
      if (keys[j].column == *column) return false;
    }
    keys[n++] = KeyTerm{i, *column, mine, value};
  }
  // A rowid equality must stand alone: rowid = 1 AND a = 2 has n == 2, and the loop below then
  // rejects it for its missing column.
  const bool by_rowid = n == 1 && !keys[0].column;
  for (size_t j = 0; j < n && !by_rowid; ++j) {
    if (!keys[j].column) return false;
  }

  // The key must be one of the table's own PRIMARY KEY or UNIQUE sets
  // (an index made by CREATE UNIQUE INDEX is left to the search): a query
  // that pins no row learns so without a look at the catalog's indexes.
  if (!by_rowid) {
    const auto is_key_column = [&](std::string_view name) {
      for (size_t j = 0; j < n; ++j) {
        const auto& written = bt.columns[*keys[j].column].name;
        if (written && util::check_ident_equivalency(*written, name)) return true;
      }
      return false;
    };
    // A column's own PRIMARY KEY or UNIQUE marks it; only a table
    // constraint over several columns leaves its columns unmarked.
    bool marked = true;
    for (size_t j = 0; j < n; ++j) {
      const auto& col = bt.columns[*keys[j].column];
      marked = marked && (col.primary_key() || col.unique());
    }
    bool keyed = false;
    // The sizes must agree, so a, b and c pinned against UNIQUE (a, b) fails with 2 != 3: the
    // third term would be left over as a filter. One matching set is enough.
    for (const auto& set : bt.unique_sets) {
      if (!marked && set.columns.size() < 2) continue;
      if (set.columns.size() != n) continue;
      bool all = true;
      for (const auto& c : set.columns) all = all && is_key_column(c.first);
      keyed = keyed || all;
    }
    if (!keyed) return false;
  }

  const auto schema = QTRY(resolver.schema_of(jt.database_id));
  // Statistics weigh the indexes against each other: the search decides.
  if (!schema || schema->analyze_stats.table_stats(bt.name)) return false;
  std::shared_ptr<schema::Index> chosen;
  const KeyTerm* order[kMaxKeyColumns];
  const auto* listed = resolver.listed_indexes(*schema, bt);
  // A rowid lookup needs no index, so it may go on without a list.
  if (!listed && !by_rowid) return false;
  const size_t count = listed ? listed->size() : 0;
  for (size_t i = 0; i < count; ++i) {
    const auto& ix = (*listed)[i];
    if (ix->index_method || ix->columns.empty()) continue;
    // A partial index may be implied by the terms and walked instead.
    if (ix->where_clause) return false;
    // For a rowid lookup the list is walked just for the partial-index check above.
    if (by_rowid) continue;
    bool leads = false;
    // An index can be sought from its first column on, so one whose leading column no term pins is
    // no rival and is passed over.
    for (size_t j = 0; j < n; ++j) leads = leads || keys[j].column == ix->columns[0].pos_in_table;
    if (!leads) continue;
    // Any other index a key term could seek is a rival only the prices
    // tell apart.
    if (chosen || !ix->unique) return false;
    // The terms come in WHERE order and the seek needs index order. For b = ?1 AND a = 5 with a
    // unique index on (a, b), keys holds b then a, at becomes {1, 0}, and order points to the a
    // term and then the b term.
    size_t columns[kMaxKeyColumns], at[kMaxKeyColumns];
    for (size_t j = 0; j < n; ++j) columns[j] = *keys[j].column;
    if (!keys_exactly(*ix, bt, std::span(columns, n), at)) return false;
    for (size_t k = 0; k < n; ++k) {
      // A custom-typed column stores its values encoded.
      if (bt.is_strict && schema->get_type_def(bt.columns[columns[at[k]]].ty_str(), true)) return false;
      order[k] = &keys[at[k]];
    }
    chosen = ix;
  }
  if (!by_rowid && !chosen) return false;

  const auto affinity_of = [&](const KeyTerm& k) {
    return comparison_affinity(get_expr_affinity_info(*k.column_side, &tables, &resolver),
                               get_expr_affinity_info(*k.value, &tables, &resolver));
  };
  if (by_rowid) {
    jt.op = Operation{Search{Search::RowidEq{keys[0].value}}};
    where[keys[0].term].consumed = true;
  } else {
    std::vector<SeekRangeConstraint> cols(n);
    for (size_t k = 0; k < n; ++k) {
      const Affinity a = affinity_of(*order[k]);
      // The affinity the comparison applies must fit the one the column's values are stored under,
      // or the seek could look for a key in the wrong form. This is the last false return, so no
      // consumed flag may be set before the loop ends.
      if (!access::affinity_fits(a, bt.columns[*order[k]->column].affinity_with_strict(bt.is_strict))) return false;
      cols[k].sort_order = chosen->columns[k].order;
      cols[k].eq = SeekConstraintTerm{ast::Operator::Equals, a, order[k]->value};
    }
    for (size_t k = 0; k < n; ++k) where[order[k]->term].consumed = true;
    SeekDef def = build_seek_def(std::move(cols), IterationDirection::Forwards, true);
    // The index pointer is moved away here, so the sort orders have to be read from it beforehand.
    jt.op = Operation{Search{Search::Seek{std::move(chosen), std::move(def)}}};
  }
  join_order.clear();
  join_order.push_back(JoinOrderMember{jt.internal_id, 0, false});
  return true;
}

}  // namespace quarn_core::translate
