/*
 * Moves the single table of a qualifying EXISTS or NOT EXISTS subquery into the enclosing block as
 * a semi or anti join. The driver walks the block's subqueries and hands the correlated EXISTS
 * ones to a routine that works in two phases: it first checks the subquery, the term holding it
 * and the inner terms without changing the plan, then moves the table, terms, nested subqueries
 * and parameters across. The EXISTS term is overwritten last. Two reference collectors serve the
 * checks, one for column references and one that also counts rowids.
 */
#include "quarn_core/translate/optimizer/unnest.h"

#include <algorithm>

#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;

bool contains(const std::vector<ast::TableInternalId>& ids, ast::TableInternalId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Every table a term reads, rowid references included: what the term
// needs once it is compiled in the enclosing block.
Result<std::vector<ast::TableInternalId>> tables_read(const X& e) {
  // Unlike collect_table_refs this counts rowid references, so a term such as x.rowid = 3 still
  // reveals that it needs x.
  std::vector<ast::TableInternalId> ids;
  QTRY(walk_expr(e, [&](const X& node) -> Result<WalkDecision> {
    std::optional<ast::TableInternalId> id;
    if (const auto* c = node.as<X::Column>()) id = c->table;
    if (const auto* r = node.as<X::RowId>()) id = r->table;
    if (id && !contains(ids, *id)) ids.push_back(*id);
    return WalkDecision::Descend;
  }));
  return ids;
}

// Whether `e` is this subquery's EXISTS result.
bool is_exists_of(const X& e, ast::TableInternalId id) {
  const auto* r = unwrap(e).as<X::SubqueryResult>();
  // The id ties the result to one subquery, as a block can hold several EXISTS terms.
  return r && r->subquery_id == id && !r->lhs && std::holds_alternative<ast::SubqueryType::Exists>(r->query_type.v);
}

// An inner = outer equality: one side reads only the inner table, the
// other only outer tables, and each side reads some table.
bool splits_cleanly(const X& term, ast::TableInternalId inner, const std::vector<ast::TableInternalId>& outer) {
  const auto* b = unwrap(term).as<X::Binary>();
  if (!b || b->op != ast::Operator::Equals) return false;
  // With inner table t and outer table o, t.x = o.y passes, while t.x + o.y = 3 fails because its
  // left side mixes both. A side without any column reference fails too, since all_of alone would
  // accept an empty list.
  const auto l = collect_table_refs(*b->lhs);
  const auto r = collect_table_refs(*b->rhs);
  auto only_inner = [&](const std::vector<ast::TableInternalId>& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](auto id) { return id == inner; });
  };
  auto only_outer = [&](const std::vector<ast::TableInternalId>& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](auto id) { return contains(outer, id); });
  };
  return (only_inner(l) && only_outer(r)) || (only_outer(l) && only_inner(r));
}

}  // namespace

std::vector<ast::TableInternalId> collect_table_refs(const X& e) {
  // The visitor never returns an error, so the walk's result is dropped.
  std::vector<ast::TableInternalId> ids;
  (void)walk_expr(e, [&](const X& node) -> Result<WalkDecision> {
    if (const auto* c = node.as<X::Column>(); c && !contains(ids, c->table)) ids.push_back(c->table);
    return WalkDecision::Descend;
  });
  return ids;
}

// Overwriting instead of erasing keeps the positions of the other terms valid.
void replace_exists_with_true(std::vector<WhereTerm>& where, size_t pos) { where[pos].expr = X::numeric("1"); }

Result<bool> try_unnest_exists(SelectPlan& plan, size_t pos, const Resolver& resolver) {
  if (pos >= plan.non_from_clause_subqueries.size()) return Err(TolveError::internal("subquery position out of range"));
  const NonFromClauseSubquery& sub = plan.non_from_clause_subqueries[pos];
  // A subquery whose plan is no longer held in the unevaluated state has nothing to move.
  const auto* state = std::get_if<SubqueryState::Unevaluated>(&sub.state.v);
  if (!state || !state->plan) return false;
  const auto* innerp = std::get_if<SelectPlan>(&(**state->plan).v);
  if (!innerp) return false;
  const SelectPlan& inner = *innerp;
  // The planner's own LIMIT 1 of an EXISTS changes nothing; a written one
  // keeps the subquery as it is.
  if (inner.table_references.joined_tables.size() != 1 || (inner.limit && !sub.implied_limit) || inner.group_by ||
      inner.window || !inner.order_by.empty() || inner.distinctness.is_distinct() || inner.offset ||
      !inner.values.empty() || !inner.aggregates.empty() || inner.contains_constant_false_condition) {
    return false;
  }
  const JoinedTable& table = inner.table_references.joined_tables.front();
  // Only a stored table moves: its loop needs nothing compiled beforehand.
  if (!table.table.btree()) return false;
  // A nested subquery that does not depend on outer rows can move along unchanged; a correlated
  // one keeps the whole subquery in place.
  for (const auto& s : inner.non_from_clause_subqueries) {
    if (s.correlated) return false;
  }
  for (const auto& t : inner.where_clause) {
    // Once moved, a term may run a different number of times or at another point, which would show
    // with a function such as random().
    if (QTRY(expr_contains_nondeterministic_scalar_function(t.expr, resolver.symbol_table()))) return false;
  }
  // The EXISTS must be a whole WHERE term, bare or directly under NOT. Inside an OR it is not
  // found, and rightly so: a join would drop rows that the other branch accepts.
  std::optional<size_t> term;
  bool anti = false;
  for (size_t i = 0; i < plan.where_clause.size() && !term; ++i) {
    const WhereTerm& w = plan.where_clause[i];
    if (w.from_outer_join) continue;
    if (is_exists_of(w.expr, sub.internal_id)) {
      term = i;
    } else if (const auto* u = unwrap(w.expr).as<X::Unary>();
               u && u->op == ast::UnaryOperator::Not && is_exists_of(*u->expr, sub.internal_id)) {
      term = i;
      anti = true;
    }
  }
  if (!term) return false;
  const ast::TableInternalId inner_id = table.internal_id;
  std::vector<ast::TableInternalId> outer_ids;
  for (const auto& o : inner.table_references.outer_query_refs) outer_ids.push_back(o.internal_id);
  std::vector<ast::TableInternalId> block_ids;
  for (const auto& jt : plan.table_references.joined_tables) block_ids.push_back(jt.internal_id);
  // Collects a table joined by LEFT or FULL, and for FULL also the table just before it. Inner
  // terms that reference a column of one of these keep the subquery as it is.
  std::vector<ast::TableInternalId> nullable;
  const auto& joined = plan.table_references.joined_tables;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (!joined[i].join_info) continue;
    const JoinType jt = joined[i].join_info->join_type;
    if (jt == JoinType::LeftOuter || jt == JoinType::FullOuter) nullable.push_back(joined[i].internal_id);
    if (jt == JoinType::FullOuter && i > 0) nullable.push_back(joined[i - 1].internal_id);
  }
  for (const auto& t : inner.where_clause) {
    const auto refs = collect_table_refs(t.expr);
    const bool correlated = std::any_of(refs.begin(), refs.end(), [&](auto id) { return contains(outer_ids, id); });
    if (correlated && !splits_cleanly(t.expr, inner_id, outer_ids)) return false;
    // A NOT EXISTS term that ignores the inner table decides whether the subquery is empty, not
    // which outer rows stay. With WHERE ?1 > 5 and ?1 = 3 the subquery is empty and every outer
    // row qualifies, but as a term of the block it would drop them all.
    if (anti && !contains(refs, inner_id)) return false;
    if (std::any_of(refs.begin(), refs.end(), [&](auto id) { return contains(nullable, id); })) return false;
    // A term must read nothing but tables of this block once it moves: a
    // table of a query further out stays the subquery's business.
    for (auto id : QTRY(tables_read(t.expr))) {
      if (id != inner_id && !contains(block_ids, id)) return false;
    }
  }

  // Every condition held: move the table, its terms and its subqueries.
  auto& moved_state = std::get<SubqueryState::Unevaluated>(plan.non_from_clause_subqueries[pos].state.v);
  // The inner plan is taken out before the erase, which destroys the subquery that owned it. The
  // references sub, inner and table must not be used from here on.
  SelectPlan taken = std::move(std::get<SelectPlan>((**moved_state.plan).v));
  plan.non_from_clause_subqueries.erase(plan.non_from_clause_subqueries.begin() + static_cast<std::ptrdiff_t>(pos));
  JoinedTable jt = std::move(taken.table_references.joined_tables.front());
  jt.join_info = JoinInfo{anti ? JoinType::Anti : JoinType::Semi, {}, false};
  // The join order entry is made before the table is appended, so the current size is the new
  // table's position: with two tables present it records 2.
  plan.join_order.push_back(JoinOrderMember{jt.internal_id, plan.table_references.joined_tables.size(), false});
  plan.table_references.joined_tables.push_back(std::move(jt));
  for (auto& t : taken.where_clause) {
    // The terms have to be offered to the planning of their new block, so no mark from the
    // subquery may survive.
    t.consumed = false;
    plan.where_clause.push_back(std::move(t));
  }
  for (auto& s : taken.non_from_clause_subqueries) plan.non_from_clause_subqueries.push_back(std::move(s));
  // The result columns are not compiled any more; their parameters still
  // count in the statement's parameter list.
  for (const auto& rc : taken.result_columns) {
    QTRY(walk_expr(rc.expr, [&](const X& node) -> Result<WalkDecision> {
      if (const auto* v = node.as<ast::Variable>()) plan.phantom_params.push_back(*v);
      return WalkDecision::Descend;
    }));
  }
  for (auto& v : taken.phantom_params) plan.phantom_params.push_back(std::move(v));
  // Terms were only appended since the position was found, so it still names the EXISTS term.
  replace_exists_with_true(plan.where_clause, *term);
  return true;
}

Result<void> unnest_exists_subqueries(SelectPlan& plan, const Resolver& resolver) {
  for (size_t i = 0; i < plan.non_from_clause_subqueries.size();) {
    const auto& sub = plan.non_from_clause_subqueries[i];
    // After a success i stays put, because the erase has shifted the next subquery into this slot.
    // Subqueries appended by the move are reached later in the same loop, but they are
    // uncorrelated and get skipped.
    if (!sub.correlated || sub.origin != SubqueryOrigin::SelectWhere ||
        !std::holds_alternative<ast::SubqueryType::Exists>(sub.query_type.v) ||
        !QTRY(try_unnest_exists(plan, i, resolver))) {
      ++i;
    }
  }
  return {};
}

}  // namespace quarn_core::translate
