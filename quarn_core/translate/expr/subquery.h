#pragma once
// Subqueries that stand in expressions (EXISTS, IN (SELECT ...), scalar and
// row values): planning them into NonFromClauseSubquery entries with a
// SubqueryResult node left in the expression, carrying their column use out
// to the enclosing tables, telling where in the enclosing loops each one can
// be computed, and emitting each one there.
//
// A subquery is computed at the shallowest loop at which every enclosing
// table it reads has a row; one that reads none runs before the loops, and
// when it reads no enclosing scope at all it runs once per statement
// (behind Once). A correlated one runs again every time control reaches it.
#include <memory>
#include <optional>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/plan.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

// Plans every expression subquery of one SELECT (WHERE, GROUP BY, HAVING,
// result columns, ORDER BY, LIMIT and OFFSET), rebuilds its aggregates and
// propagates column use to its tables.
Result<void> plan_subqueries_from_select_plan(vdbe::ProgramBuilder& program, SelectPlan& plan, Resolver& resolver,
                                              const std::shared_ptr<Connection>& connection);
// The same for the rows of a VALUES body.
Result<void> plan_subqueries_from_values(vdbe::ProgramBuilder& program, SelectPlan& plan, Resolver& resolver,
                                         const std::shared_ptr<Connection>& connection);
// The same for expressions a data-change statement computes per written
// row (RETURNING, DO UPDATE), whose subqueries see the tables of `refs`
// (that row): each becomes a subroutine that runs where its value is read.
// With `one_row` (the expressions are computed once per run, as a single
// VALUES row's are), subqueries reading columns of the same table row
// share one run.
Result<void> plan_row_subqueries(vdbe::ProgramBuilder& program, std::vector<NonFromClauseSubquery>& out,
                                 TableReferences& refs, std::vector<ast::Expr*> exprs, SubqueryOrigin origin,
                                 Resolver& resolver, const std::shared_ptr<Connection>& connection,
                                 bool one_row = false);

// Merges the columns that nested plans read of the tables of `refs` into
// their use marks (one scope at a time).
Result<void> update_column_used_masks(TableReferences& refs, const std::vector<NonFromClauseSubquery>& subqueries);

bool plan_has_outer_scope_dependency(const Plan& plan);
bool select_plan_has_outer_scope_dependency_with_tables(const SelectPlan& plan, std::vector<TableInternalId>& local);

// The loop of `join_order` at which the subquery plan can be computed:
// none for before the loops.
std::optional<size_t> eval_depth_for_plan(const Plan& plan, const std::vector<JoinOrderMember>& join_order);

// Emits every still unevaluated subquery of `subqueries` whose phase is
// `phase` and that is due at `depth` of the loops (none: before them);
// with `only`, just those whose id it lists.
Result<void> emit_subqueries_due_listed(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                        std::vector<NonFromClauseSubquery>& subqueries,
                                        const std::vector<JoinOrderMember>& join_order, std::optional<size_t> depth,
                                        SubqueryEvalPhase phase, const std::vector<TableInternalId>* only);
// Most statements have none, and their loops ask at every level: the test
// stays with the caller, since the emitting function's frame is kilobytes
// deep and its prologue writes at the far end of it, a cache line of stack
// no other step of the prepare touches.
inline Result<void> emit_subqueries_due(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                        std::vector<NonFromClauseSubquery>& subqueries,
                                        const std::vector<JoinOrderMember>& join_order, std::optional<size_t> depth,
                                        SubqueryEvalPhase phase, const std::vector<TableInternalId>* only = nullptr) {
  if (subqueries.empty()) return {};
  return emit_subqueries_due_listed(program, resolver, subqueries, join_order, depth, phase, only);
}

// Emits one subquery at the current position; its plan is taken. With
// `keep_expr_cache` a SELECT reads what the resolver's cache holds (a
// group's values) from the registers it names. A subquery `on_demand`
// becomes a subroutine that each read of its value calls (see
// ProgramBuilder::emit_result_subroutine_call and emit_in_subroutine_call);
// an uncorrelated one computes its value on the first call only.
Result<void> emit_non_from_clause_subquery(vdbe::ProgramBuilder& program, const Resolver& resolver, Plan plan,
                                           const ast::SubqueryType& type, bool correlated,
                                           bool keep_expr_cache = false, bool on_demand = false);

}  // namespace quarn_core::translate
