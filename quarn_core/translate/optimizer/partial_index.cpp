/*
 * Decides whether a partial index covers the rows a query wants, by looking for each AND-ed piece
 * of its predicate among the WHERE terms. Both sides are first brought to a common form: the
 * predicate's names are bound to the query's table reference, and databases are dropped from
 * copies of the terms. Comparing before that would miss equal terms. The answer is the positions
 * of the terms that matched.
 */
#include "quarn_core/translate/optimizer/partial_index.h"

#include <algorithm>

#include "quarn_common/ascii_case.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;
using quarn_common::eq_ignore_ascii_case;

// A column of the table by name, else the rowid under one of its names.
std::optional<X> resolve_name(std::string_view name, const JoinedTable& jt) {
  const auto& cols = jt.table.columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name && eq_ignore_ascii_case(*cols[i].name, name)) {
      return X::Column{std::nullopt, jt.internal_id, i, cols[i].is_rowid_alias()};
    }
  }
  for (std::string_view r : {"rowid", "oid", "_rowid_"}) {
    if (eq_ignore_ascii_case(name, r)) return X::RowId{std::nullopt, jt.internal_id};
  }
  return std::nullopt;
}

bool names_table(std::string_view qualifier, const JoinedTable& jt) {
  return eq_ignore_ascii_case(qualifier, jt.identifier) || eq_ignore_ascii_case(qualifier, jt.table.name());
}

// A bound WHERE term may carry the database of its columns; the predicate
// names none, so neither side's database takes part in the comparison.
void forget_databases(X& e) {
  (void)walk_expr_mut(e, [](X& node) -> Result<WalkDecision> {
    if (auto* c = node.as<X::Column>()) c->database.reset();
    if (auto* r = node.as<X::RowId>()) r->database.reset();
    return WalkDecision::Descend;
  });
}

}  // namespace

void bind_partial_index_columns(X& e, const JoinedTable& jt) {
  (void)walk_expr_mut(e, [&](X& node) -> Result<WalkDecision> {
    std::optional<X> bound;
    if (const auto* id = node.as<X::Id>()) {
      bound = resolve_name(id->name.value, jt);
    } else if (const auto* q = node.as<X::Qualified>()) {
      if (names_table(q->table.value, jt)) bound = resolve_name(q->column.value, jt);
    } else if (const auto* d = node.as<X::DoublyQualified>()) {
      if (names_table(d->table.value, jt)) bound = resolve_name(d->column.value, jt);
    }
    // Assigned last, because it destroys the name node that id, q or d points into.
    if (bound) node = std::move(*bound);
    return WalkDecision::Descend;
  });
}

std::optional<std::vector<size_t>> partial_index_predicate_terms(const X& predicate, const JoinedTable& jt,
                                                                 const std::vector<WhereTerm>& where) {
  X bound = predicate;
  bind_partial_index_columns(bound, jt);
  // Runs before the split so that the pieces come from the rewritten form; a rewrite that fails
  // counts as not implied.
  if (!rewrite_between_exprs(bound)) return std::nullopt;
  std::vector<X> pieces;
  break_predicate_at_and_boundaries(bound, pieces);
  if (where.empty()) return std::nullopt;
  const JoinType type = jt.join_info ? jt.join_info->join_type : JoinType::Inner;
  // A FULL JOIN must also return the table's unmatched rows, and an index that lacks some of them
  // would lose those.
  if (type == JoinType::FullOuter) return std::nullopt;
  std::vector<std::optional<X>> terms;
  for (const auto& w : where) {
    // A WHERE term says nothing about the rows an outer join reads: only
    // the table's own ON terms do.
    const bool eligible = type == JoinType::LeftOuter ? w.from_outer_join == jt.internal_id : true;
    if (!eligible) {
      // The empty slot keeps terms[i] in step with where[i], since positions in `where` are what
      // is returned.
      terms.emplace_back();
      continue;
    }
    X copy = w.expr;
    forget_databases(copy);
    terms.emplace_back(std::move(copy));
  }
  std::vector<size_t> out;
  for (const auto& piece : pieces) {
    std::optional<size_t> found;
    for (size_t i = 0; i < terms.size() && !found; ++i) {
      if (terms[i] && util::exprs_are_equivalent(*terms[i], piece)) found = i;
    }
    if (!found) return std::nullopt;
    // Pieces a > 5 and b = 1 against the terms b = 1, a > 5 give {1, 0}; a term matched by two
    // pieces is listed once.
    if (std::find(out.begin(), out.end(), *found) == out.end()) out.push_back(*found);
  }
  return out;
}

}  // namespace quarn_core::translate
