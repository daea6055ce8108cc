#pragma once
// How each joined table is read, and in which order the tables are
// visited. The WHERE and ON terms become per-table constraints with
// selectivities; each table is priced after any set of tables already placed
// (a full scan, a rowid or index seek, one seek per IN value) and join
// ordering keeps the cheapest order. Each table then gets the access chosen
// for its place: the terms a seek enforces are marked consumed so the loops
// do not test them again, and an inner table with equalities no index can
// serve reads its table into an automatic index.
//
// The parts, each in its own file: table_constraints (terms to per-table
// constraints), index_choice with in_seek_choice, multi_index_choice and
// hash_join_choice (the candidates and their prices), delivered_order,
// join_start_values (the greedy search's start), access_assignment (the
// choice written into the plan) and seek_def; access_planner_internal.h
// holds the model they share.
#include <cstddef>
#include <optional>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/operation.h"

namespace quarn_core::translate {

struct TableReferences;
struct WhereTerm;
struct NonFromClauseSubquery;
struct OrderTerm;
struct SelectPlan;
class Resolver;

inline constexpr size_t kMaxJoinedTables = 63;

// Chooses the join order (rewriting `join_order`, FROM order on input) and
// every table's access; returns the estimated output rows. A join of more
// than 63 tables is refused. With `order_by`, an access of the outermost
// table that reads the rows in that order is preferred, and the list is
// emptied when the chosen plan delivers it. With `index_methods`, a table
// of a join of several tables may be read through one of its index methods
// where a pattern matches its WHERE terms.
Result<std::optional<double>> optimize_join_order(TableReferences& tables, std::vector<WhereTerm>& where,
                                                  std::vector<JoinOrderMember>& join_order,
                                                  const std::vector<NonFromClauseSubquery>& subqueries,
                                                  const Resolver& resolver, std::vector<OrderTerm>* order_by = nullptr,
                                                  bool index_methods = false);

// The access of every table for the given join order, which is kept.
Result<void> choose_access_paths(TableReferences& tables, std::vector<WhereTerm>& where,
                                 const std::vector<JoinOrderMember>& join_order,
                                 const std::vector<NonFromClauseSubquery>& subqueries, const Resolver& resolver);

}  // namespace quarn_core::translate
